<!DOCTYPE html>
<html lang=en><head><title>Network services</title>
<% varInclude('/header.asp'); %>
<h1>Network services</h1>
<p class=intro>The LAN's DHCP server, RIP routing, the dynamic DNS name of the unit and its VRRP router.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_dhcp = '';
var e_new = '';
var e_dyn = '';
var e_vrrp = '';
var result = '0';
var a;
var i;
if ((varCheck('save') || varCheck('vrrp_save')) && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('vrrp_save')) {
  // The router and its link tester change together.
  a = qnvSet('services', 'vrrpd', 'configure', varCheck('v_enabled'), varGet('v_id'), varGet('v_prio'), varGet('v_interval'),
             varGet('v_ip'), varGet('v_iface'), varGet('v_op'), varGet('v_poll'), varGet('v_retry'), varGet('v_fails'),
             varGet('v_proto'), varGet('v_addr'));
  if (a == '-22') { e_vrrp = 'The monitored interface is no longer on the unit: choose another.'; }
  else if (a != '0') { e_vrrp = 'The VRRP settings were not taken (code ' + a + ').'; }
  if (a == '0') { a = qnvSet('services', 'vrrpd', 'debug', varCheck('v_debug')); }
  if (a == '0') { a = qnvSet('commit'); }
  if (a == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
} else if (varCheck('save')) {
  a = qnvSet('services', 'dhcpd', 'enabled', varCheck('enabled')); if (a != '0') { result = a; }
  if (result != '0') { e_dhcp = 'The DHCP server\'s settings were not taken (code ' + result + ').'; }
  a = qnvSet('services', 'dhcpd', 'start', varGet('start')); if (a != '0') { result = a; e_dhcp = 'First address must be an IPv4 address, for instance 192.168.1.100.'; }
  a = qnvSet('services', 'dhcpd', 'end', varGet('end')); if (a != '0') { result = a; e_dhcp = 'Last address must be an IPv4 address, for instance 192.168.1.150.'; }
  a = qnvSet('services', 'dhcpd', 'def-lease', varGet('def_lease')); if (a != '0') { result = a; e_dhcp = 'Lease must be 1 to 35791394 minutes.'; }
  a = qnvSet('services', 'dhcpd', 'max-lease', varGet('max_lease')); if (a != '0') { result = a; e_dhcp = 'Longest lease must be 1 to 35791394 minutes.'; }
  var n = qnvGet('services', 'dhcpd', 'static', 'size');
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('l' + i + '_delete')) { a = qnvSet('services', 'dhcpd', 'static', 'delete', i); if (a != '0') { result = a; e_new = 'A fixed address to delete was already gone.'; } }
  }
  if (varCheck('n_mac')) {
    if (n_mac != '') {
      var k = qnvGet('services', 'dhcpd', 'static', 'add');
      a = qnvSet('services', 'dhcpd', 'static', 'label', k, n_label);
      if (a == '0') {
        a = qnvSet('services', 'dhcpd', 'static', 'mac', k, n_mac);
        // A MAC that is not one is refused as it is set.
        if (a != '0') { a = '2'; }
      }
      if (a == '0') {
        a = qnvSet('services', 'dhcpd', 'static', 'ip', k, n_ip);
        // An address that is not one is refused as it is set.
        if (a != '0') { a = '1'; }
      }
      if (a == '0') { a = qnvSet('services', 'dhcpd', 'static', 'enabled', k, 1); }
      if (a == '0') { a = qnvSet('services', 'dhcpd', 'static', 'validate', k); }
      if (a == '1') { e_new = 'new lease: Address must be an IPv4 address, for instance 192.168.1.77.'; }
      else if (a == '2') { e_new = 'new lease: MAC address must be six pairs of hexadecimal digits, for instance 02:5a:54:00:20:01.'; }
      else if (a != '0') { e_new = 'new lease: not added (code ' + a + ').'; }
      if (a != '0') { result = a; qnvSet('services', 'dhcpd', 'static', 'delete', k); }
    }
  }
  a = qnvSet('services', 'zebra', 'enabled', varCheck('rip')); if (a != '0') { result = a; }
  a = qnvSet('services', 'zebra', 'rip-version', varGet('rip_version')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dyndns', 'enabled', varCheck('dyndns')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dyndns', 'domain', varGet('dyn_domain')); if (a != '0') { result = a; e_dyn = 'The host name was not taken (code ' + a + ').'; }
  a = qnvSet('services', 'dyndns', 'user', varGet('dyn_user')); if (a != '0') { result = a; e_dyn = 'User may not hold a semicolon or control characters.'; }
  a = qnvSet('services', 'dyndns', 'passwd', varGet('dyn_pass')); if (a != '0') { result = a; e_dyn = 'Password may not hold control characters.'; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('services', 'dhcpd', 'restart'); }
  if (result == '0') { result = qnvSet('services', 'zebra', 'restart'); }
  if (result == '0') { result = qnvSet('services', 'dyndns', 'restart'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
var c;
var st;
%>
<form method=post action="/config/services.asp">
<input type=hidden name=save value=1>
<section id=server>
<h2>DHCP server</h2>
<% st = qnvGet('services', 'dhcpd', 'state'); %>
<p>State: <span id=state><% if (st == '3') { write('<span class="state good">Running</span>'); } else if (st == '2') { write('<span class="state bad">Not running</span>'); } else if (st == '1') { write('<span class="state bad">Settings not valid</span>'); } else { write('<span class=state>Off</span>'); } write(' <span class=code>state ' + st + '</span>'); %></span></p>
<% c = ''; if (qnvGet('services', 'dhcpd', 'enabled') == '1') { c = ' checked'; } %>
<div class=field><label for=enabled>Give LAN devices their addresses</label><div><input type=checkbox name=enabled id=enabled value=1<% write(c + dis); %>></div></div>
<div class=field><label for=start>First address</label><div><% write(secTextbox('start', 1, qnvGet('services', 'dhcpd', 'start'), 16, 15, ' id=start')); %><p class=help>The range handed out, on the LAN's network.</p></div></div>
<div class=field><label for=end>Last address</label><div><% write(secTextbox('end', 1, qnvGet('services', 'dhcpd', 'end'), 16, 15, ' id=end')); %></div></div>
<div class=field><label for=def_lease>Lease</label><div><% write(secTextbox('def_lease', 1, qnvGet('services', 'dhcpd', 'def-lease'), 6, 5, ' id=def_lease inputmode=numeric')); %><span class=unit>minutes</span><p class=help>How long an address is lent when the device asks for no time of its own.</p></div></div>
<div class=field><label for=max_lease>Longest lease</label><div><% write(secTextbox('max_lease', 1, qnvGet('services', 'dhcpd', 'max-lease'), 6, 5, ' id=max_lease inputmode=numeric')); %><span class=unit>minutes</span>
<% if (e_dhcp != '') { write('<span class=err>' + e_dhcp + '</span>'); } %></div></div>
<h3>Fixed addresses</h3>
<div class=table><table id=fixed-leases class=list>
<thead><tr><th>Name</th><th>MAC address</th><th>Address</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var count = qnvGet('services', 'dhcpd', 'static', 'size');
var j;
var shown = 0;
for (j = 0; j < count; j++) {
  if (qnvGet('services', 'dhcpd', 'static', 'valid', j) == '1') {
    shown++;
    write('<tr><td>' + qnvGet('services', 'dhcpd', 'static', 'label', j) + '</td><td>' + qnvGet('services', 'dhcpd', 'static', 'mac', j) + '</td><td>' + qnvGet('services', 'dhcpd', 'static', 'ip', j) + '</td>');
    if (rw) { write('<td><input type=checkbox name=l' + j + '_delete value=1 aria-label="Delete fixed address ' + (j + 1) + '"></td>'); }
    write('</tr>');
  }
}
if (shown == 0) { write('<tr><td colspan=4>No fixed addresses.</td></tr>'); }
if (rw) {
  write('<tr><td>' + secTextbox('n_label', 1, '', 31, 30, ' aria-label="New fixed address: name" placeholder="New: name"') + '</td><td>' + secTextbox('n_mac', 1, '', 18, 17, ' aria-label="New fixed address: MAC address" placeholder="02:5a:54:00:20:01"') + '</td>');
  write('<td>' + secTextbox('n_ip', 1, '', 16, 15, ' aria-label="New fixed address: address" placeholder="192.168.1.77"') + '</td><td></td></tr>');
}
%>
</table></div>
<% if (e_new != '') { write('<span class=err>' + e_new + '</span>'); } %>
<p class=help>A device with this MAC address always gets the same address. Fill the last row to add one.</p>
<h3>Addresses lent now</h3>
<div class=table><table id=leases class=list>
<thead><tr><th>Address</th><th>MAC address</th><th>Host</th><th>Until</th></tr></thead>
<% write(qnvGet('services', 'dhcpd', 'leases', 'class=lease')); %>
</table></div>
</section>
<section id=routing>
<h2>RIP routing</h2>
<% c = ''; if (qnvGet('services', 'zebra', 'enabled') == '1') { c = ' checked'; } %>
<div class=field><label for=rip>Exchange routes by RIP</label><div><input type=checkbox name=rip id=rip value=1<% write(c + dis); %>></div></div>
<div class=field><label for=rip_version>RIP version</label><div><% write(secSelector('rip_version', 1, qnvGet('services', 'zebra', 'rip-version'), '1:Version 1,2:Version 2', 'id=rip_version')); %></div></div>
</section>
<section id=dyndns>
<h2>Dynamic DNS</h2>
<% c = ''; if (qnvGet('services', 'dyndns', 'enabled') == '1') { c = ' checked'; } %>
<div class=field><label for=dyndns-on>Keep a DNS name on the unit's address</label><div><input type=checkbox name=dyndns id=dyndns-on value=1<% write(c + dis); %>></div></div>
<div class=field><label for=dyn_domain>Host name</label><div><% write(secTextbox('dyn_domain', 1, qnvGet('services', 'dyndns', 'domain'), 40, 124, ' id=dyn_domain')); %><p class=help>The name at the dynamic DNS provider, for instance unit7.example.org.</p></div></div>
<div class=field><label for=dyn_user>User</label><div><% write(secTextbox('dyn_user', 1, qnvGet('services', 'dyndns', 'user'), 30, 64, ' id=dyn_user autocomplete=off')); %></div></div>
<% if (rw) { write('<div class=field><label for=dyn_pass>Password</label><div><input type=password name=dyn_pass id=dyn_pass value="" size=30 maxlength=64 autocomplete=new-password><p class=help>Leave it empty to keep the stored password.</p>'); if (e_dyn != '') { write('<span class=err>' + e_dyn + '</span>'); } write('</div></div>'); } %>
</section>
<section id=vrrp-section>
<h2>VRRP</h2>
<table class=props id=vrrp>
<% st = qnvGet('services', 'vrrpd', 'service-state'); %>
<tr><th>State</th><td id=vrrp-state><% if (st == '3') { write('<span class="state good">Master</span>'); } else if (st == '2') { write('<span class="state warn">Backup</span>'); } else if (st == '1') { write('<span class="state bad">Enabled, not running</span>'); } else { write('<span class=state>Off</span>'); } write(' <span class=code>state ' + st + '</span>'); %></td></tr>
<tr><th>Virtual router</th><td id=vrrp-id><% write(qnvGet('services', 'vrrpd', 'id')); %></td></tr>
<tr><th>Priority</th><td id=vrrp-prio><% write(qnvGet('services', 'vrrpd', 'prio')); %></td></tr>
<tr><th>Virtual address</th><td id=vrrp-ip><% write(qnvGet('services', 'vrrpd', 'virtual-ip')); %></td></tr>
</table>
<p class=help>Master: this unit answers for the virtual address; backup: another router does, and this one takes over when it stops.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<form method=post action="/config/services.asp">
<input type=hidden name=vrrp_save value=1>
<section id=vrrp-configure>
<h2>VRRP router and its link test</h2>
<%
c = '';
if (qnvGet('services', 'vrrpd', 'enabled') == '1') { c = ' checked'; }
write('<div class=field><label for=v_enabled>Take part in VRRP</label><div><input type=checkbox name=v_enabled id=v_enabled value=1' + c + dis + '></div></div>');
write('<div class=field><label for=v_id>Virtual router</label><div>' + secTextbox('v_id', 1, qnvGet('services', 'vrrpd', 'id'), 4, 3, ' id=v_id inputmode=numeric') + '<p class=help>1 to 255, the same on every router of the group.</p></div></div>');
write('<div class=field><label for=v_prio>Priority</label><div>' + secTextbox('v_prio', 1, qnvGet('services', 'vrrpd', 'prio'), 4, 3, ' id=v_prio inputmode=numeric') + '<p class=help>1 to 255; the router with the highest is master.</p></div></div>');
write('<div class=field><label for=v_interval>Advertisements every</label><div>' + secTextbox('v_interval', 1, qnvGet('services', 'vrrpd', 'interval'), 4, 3, ' id=v_interval inputmode=numeric') + '<span class=unit>seconds</span></div></div>');
write('<div class=field><label for=v_ip>Virtual address</label><div>' + secTextbox('v_ip', 1, qnvGet('services', 'vrrpd', 'virtual-ip'), 16, 15, ' id=v_ip') + '<p class=help>The address the group answers for, on the LAN.</p></div></div>');
var mon = qnvGet('services', 'vrrpd', 'monitored-interface', 'key');
if (mon == '-22') { mon = '0'; }
write('<div class=field><label for=v_iface>Monitored interface</label><div>' + secSelector('v_iface', 1, mon, '0:None,' + qnvGet('iface', 'list', 'enum', 'all'), 'id=v_iface') + '<p class=help>While it is down the unit leaves the master\'s part to another router.</p>');
if (e_vrrp != '') { write('<span class=err>' + e_vrrp + '</span>'); }
write('</div></div>');
write('<div class=field><label for=v_op>Link test</label><div>' + secSelector('v_op', 1, qnvGet('services', 'vrrpd', 'keepalives', 'operating-mode'), '0:Off,1:At a fixed interval,2:When the link is idle,3:When idle, restarting the link', 'id=v_op') + '</div></div>');
write('<div class=field><label for=v_proto>Test by</label><div>' + secSelector('v_proto', 1, qnvGet('services', 'vrrpd', 'keepalives', 'poller', 'protocol'), '0:Nothing,1:ICMP echo (ping),2:TCP connection', 'id=v_proto') + '</div></div>');
write('<div class=field><label for=v_addr>Remote host</label><div>' + secTextbox('v_addr', 1, qnvGet('services', 'vrrpd', 'keepalives', 'poller', 'address'), 30, 64, ' id=v_addr') + '<p class=help>The host the test reaches, with :port for TCP, for instance 192.0.2.1:80.</p></div></div>');
write('<div class=field><label for=v_poll>Test every</label><div>' + secTextbox('v_poll', 1, qnvGet('services', 'vrrpd', 'keepalives', 'poll-period'), 6, 5, ' id=v_poll inputmode=numeric') + '<span class=unit>seconds</span></div></div>');
write('<div class=field><label for=v_retry>After a failure, again after</label><div>' + secTextbox('v_retry', 1, qnvGet('services', 'vrrpd', 'keepalives', 'retry'), 6, 5, ' id=v_retry inputmode=numeric') + '<span class=unit>seconds</span></div></div>');
write('<div class=field><label for=v_fails>Failures before the link counts as down</label><div>' + secTextbox('v_fails', 1, qnvGet('services', 'vrrpd', 'keepalives', 'max-fail-count'), 4, 3, ' id=v_fails inputmode=numeric') + '<p class=help>With the link test off the three test times stay as they are.</p></div></div>');
c = '';
if (qnvGet('services', 'vrrpd', 'debug') == '1') { c = ' checked'; }
write('<div class=field><label for=v_debug>Debug output</label><div><input type=checkbox name=v_debug id=v_debug value=1' + c + dis + '><p class=help>The VRRP daemon\'s details go to the system log.</p></div></div>');
%>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=vrrp-save value="Save VRRP"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
