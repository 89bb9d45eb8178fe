<!DOCTYPE html>
<html lang=en><head><title>Network services</title>
<% varInclude('/header.asp'); %>
<h1>Network services</h1>
<h3>DHCP server</h3>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  a = qnvSet('services', 'dhcpd', 'enabled', varCheck('enabled')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dhcpd', 'start', varGet('start')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dhcpd', 'end', varGet('end')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dhcpd', 'def-lease', varGet('def_lease')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dhcpd', 'max-lease', varGet('max_lease')); if (a != '0') { result = a; }
  var n = qnvGet('services', 'dhcpd', 'static', 'size');
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('l' + i + '_delete')) { a = qnvSet('services', 'dhcpd', 'static', 'delete', i); if (a != '0') { result = a; } }
  }
  if (varCheck('n_mac')) {
    if (n_mac != '') {
      var k = qnvGet('services', 'dhcpd', 'static', 'add');
      a = qnvSet('services', 'dhcpd', 'static', 'label', k, n_label); if (a != '0') { result = a; }
      a = qnvSet('services', 'dhcpd', 'static', 'mac', k, n_mac); if (a != '0') { result = 'new lease MAC: ' + a; }
      a = qnvSet('services', 'dhcpd', 'static', 'ip', k, n_ip); if (a != '0') { result = a; }
      a = qnvSet('services', 'dhcpd', 'static', 'enabled', k, 1); if (a != '0') { result = a; }
      a = qnvSet('services', 'dhcpd', 'static', 'validate', k); if (a != '0') { result = 'new lease: ' + a; }
    }
  }
  a = qnvSet('services', 'zebra', 'enabled', varCheck('rip')); if (a != '0') { result = a; }
  a = qnvSet('services', 'zebra', 'rip-version', varGet('rip_version')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dyndns', 'enabled', varCheck('dyndns')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dyndns', 'domain', varGet('dyn_domain')); if (a != '0') { result = a; }
  a = qnvSet('services', 'dyndns', 'user', varGet('dyn_user')); if (a != '0') { result = 'dynamic DNS user: ' + a; }
  a = qnvSet('services', 'dyndns', 'passwd', varGet('dyn_pass')); if (a != '0') { result = 'dynamic DNS password: ' + a; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('services', 'dhcpd', 'restart'); }
  if (result == '0') { result = qnvSet('services', 'zebra', 'restart'); }
  if (result == '0') { result = qnvSet('services', 'dyndns', 'restart'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/services.asp">
<input type=hidden name=save value=1>
<p>State: <span id=state><% write(qnvGet('services', 'dhcpd', 'state')); %></span></p>
<table id=server>
<tr><td>Enabled</td><td><% write(secCheckbox('enabled', 1, 1, qnvGet('services', 'dhcpd', 'enabled'))); %></td></tr>
<tr><td>First address</td><td><% write(secTextbox('start', 1, qnvGet('services', 'dhcpd', 'start'), 16, 15)); %></td></tr>
<tr><td>Last address</td><td><% write(secTextbox('end', 1, qnvGet('services', 'dhcpd', 'end'), 16, 15)); %></td></tr>
<tr><td>Default lease (minutes)</td><td><% write(secTextbox('def_lease', 1, qnvGet('services', 'dhcpd', 'def-lease'), 6, 5)); %></td></tr>
<tr><td>Maximum lease (minutes)</td><td><% write(secTextbox('max_lease', 1, qnvGet('services', 'dhcpd', 'max-lease'), 6, 5)); %></td></tr>
</table>
<h3>Fixed addresses</h3>
<table id=fixed-leases>
<tr><th>Label</th><th>MAC</th><th>Address</th><th>Delete</th></tr>
<%
var count = qnvGet('services', 'dhcpd', 'static', 'size');
var j;
for (j = 0; j < count; j++) {
  if (qnvGet('services', 'dhcpd', 'static', 'valid', j) == '1') {
    write('<tr><td>' + qnvGet('services', 'dhcpd', 'static', 'label', j) + '</td><td>' + qnvGet('services', 'dhcpd', 'static', 'mac', j) + '</td><td>' + qnvGet('services', 'dhcpd', 'static', 'ip', j) + '</td>');
    write('<td>' + secCheckbox('l' + j + '_delete', 1, 1, 0) + '</td></tr>');
  }
}
%>
<tr><td><% write(secTextbox('n_label', 1, '', 31, 30)); %></td><td><% write(secTextbox('n_mac', 1, '', 18, 17)); %></td><td><% write(secTextbox('n_ip', 1, '', 16, 15)); %></td><td>(new)</td></tr>
</table>
<h3>Leases</h3>
<table id=leases>
<tr><th>Address</th><th>MAC</th><th>Host</th><th>Ends</th></tr>
<% write(qnvGet('services', 'dhcpd', 'leases', 'class=lease')); %>
</table>
<h3>Routing</h3>
<table id=routing>
<tr><td>RIP</td><td><% write(secCheckbox('rip', 1, 1, qnvGet('services', 'zebra', 'enabled'))); %></td></tr>
<tr><td>RIP version</td><td><% write(secTextbox('rip_version', 1, qnvGet('services', 'zebra', 'rip-version'), 2, 1)); %></td></tr>
</table>
<h3>Dynamic DNS</h3>
<table id=dyndns>
<tr><td>Enabled</td><td><% write(secCheckbox('dyndns', 1, 1, qnvGet('services', 'dyndns', 'enabled'))); %></td></tr>
<tr><td>Host name</td><td><% write(secTextbox('dyn_domain', 1, qnvGet('services', 'dyndns', 'domain'), 40, 124)); %></td></tr>
<tr><td>User</td><td><% write(secTextbox('dyn_user', 1, qnvGet('services', 'dyndns', 'user'), 30, 64)); %></td></tr>
<tr><td>Password</td><td><input type=password name=dyn_pass value="" size=30 maxlength=64> (leave empty to keep the stored one)</td></tr>
</table>
<h3>VRRP</h3>
<table id=vrrp>
<tr><td>State</td><td id=vrrp-state><% write(qnvGet('services', 'vrrpd', 'service-state')); %></td></tr>
<tr><td>Virtual router</td><td id=vrrp-id><% write(qnvGet('services', 'vrrpd', 'id')); %></td></tr>
<tr><td>Priority</td><td id=vrrp-prio><% write(qnvGet('services', 'vrrpd', 'prio')); %></td></tr>
<tr><td>Virtual address</td><td id=vrrp-ip><% write(qnvGet('services', 'vrrpd', 'virtual-ip')); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
