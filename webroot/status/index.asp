<!DOCTYPE html>
<html lang=en><head><title>Status</title>
<% varInclude('/header.asp'); %>
<h1>Status</h1>
<p class=intro>The unit at a glance; the page brings itself up to date every few seconds. <span id=live-state></span></p>
<%
var v;
var st;
var i;
var n;
var c;
var shown;
var funcs = '0:Off,1:Raw TCP or UDP,2:Modem emulation,3:DNP3 gateway,4:Telnet,5:Modbus gateway,100:Circuit-switched calls (modem),101:Circuit-switched calls (raw),102:PPP server,103:PPP dial-out';
var simstates = '0:No SIM,1:Ready,2:PIN needed,3:Ready,4:PUK needed,5:PIN2 needed,6:PUK2 needed';
var pppstates = '0:Idle,1:Off,2:Starting: checking the module, SIM and signal,3:Connecting,4:Connecting: waiting for the link,5:Connected,6:Starting dial on demand,7:Starting dial on demand,8:Waiting for traffic to dial,9:Connected on demand,10:Restarting,11:Using circuit-switched calls instead';
var ppperrors = '0:none,1:the radio module is not healthy,2:the link settings could not be written,3:no SIM,4:the SIM is not ready (PIN),5:no network signal';
var vpnstates = '0:Off,1:Starting,2:Settings incomplete,3:Connecting,4:Waiting for the server,5:Authenticating,6:Getting its settings,7:Getting an address,8:Adding routes,9:Connected,10:Reconnecting,11:Stopping';
%>
<div class=grid>
<section id=system-state data-live>
<h2>System</h2>
<table class=props id=status>
<tr><th>Product</th><td id=status-product><% write(qnvGet('product-fullname')); %></td></tr>
<tr><th>Host name</th><td id=status-hostname><% write(qnvGet('internal', 'hostname')); %></td></tr>
<tr><th>Brand</th><td id=status-brand><% write(qnvGet('brand')); %></td></tr>
<tr><th>Firmware release</th><td id=status-release><% v = qnvGet('internal', 'build', 'app'); if (v == '-1') { v = 'not available'; } write(v); %></td></tr>
<tr><th>Running for</th><td id=status-uptime><% v = qnvGet('internal', 'uptime'); if (v == '-1') { v = 'not available'; } write(v); %></td></tr>
<tr><th>Time</th><td id=status-time><% write(qnvGet('internal', 'sys-time') + ' <span class=code>from ' + varEnum(qnvGet('time-controller', 'source'), '0:the manual setting,1:NTP,2:the cellular network') + '</span>'); %></td></tr>
<tr><th>Temperature</th><td id=status-temp><% if (qnvGet('internal', 'temp', 'can') != '1') { write('No sensor'); } else if (qnvGet('internal', 'temp', 'valid') != '1') { write('Not read yet'); } else { write(qnvGet('internal', 'temp', 'current') + ' <span class=code>lowest ' + qnvGet('internal', 'temp', 'min') + ', highest ' + qnvGet('internal', 'temp', 'max') + '</span>'); } %></td></tr>
<tr><th>Connection to this page</th><td id=status-secure><% if (qnvGet('is-secure') == '1') { write('HTTPS'); } else { write('HTTP (not encrypted)'); } %></td></tr>
</table>
</section>
<section id=lan-state data-live>
<h2>LAN</h2>
<table class=props id=lan>
<%
st = qnvGet('iface', 'status', 'LAN');
if (st == '1') { st = '<span class="state good">Link up</span>'; } else if (st == '2') { st = '<span class="state bad">Link down</span>'; } else { st = '<span class=state>Inactive</span>'; }
write('<tr><th>Link</th><td id=status-lan-link>' + st + '</td></tr>');
v = qnvGet('iface', 'curr-ip', 'LAN'); if (v == '-1' || v == '-2') { v = 'not available'; }
write('<tr><th>Address</th><td id=status-lan>' + v + '</td></tr>');
write('<tr><th>Netmask</th><td>' + qnvGet('iface', 'curr-nm', 'LAN') + '</td></tr>');
write('<tr><th>Hardware address</th><td>' + qnvGet('iface', 'hw-addr', 'LAN') + '</td></tr>');
write('<tr><th>Traffic</th><td>' + qnvGet('iface', 'rx-bytes', 'LAN') + ' received, ' + qnvGet('iface', 'tx-bytes', 'LAN') + ' sent</td></tr>');
v = qnvGet('services', 'dhcpd', 'enabled');
if (v == '1') { write('<tr><th>DHCP server</th><td>On</td></tr>'); } else if (v == '0') { write('<tr><th>DHCP server</th><td>Off</td></tr>'); }
%>
</table>
</section>
<section id=cellular-state data-live>
<h2>Cellular</h2>
<%
if (qnvGet('wls-3g', 'label') != 'Wireless') {
  write('<p id=cellular-none>This unit has no cellular module.</p>');
} else {
  write('<table class=props id=cellular>');
  var mode = qnvGet('wls-3g', 'operating-mode');
  var answering = 1;
  if (mode == '2') {
    write('<tr><th>Module</th><td id=cell-module><span class=state>Switched off</span> <span class=code>by the operating mode</span></td></tr>');
    answering = 0;
  } else if (qnvGet('wls-3g', 'hw-fail') != '0' || qnvGet('wls-3g', 'restarting') != '0') {
    write('<tr><th>Module</th><td id=cell-module><span class="state bad">Not answering</span> <span class=code>the unit is restarting it</span></td></tr>');
    answering = 0;
  } else {
    write('<tr><th>Module</th><td id=cell-module><span class="state good">Answering</span> <span class=code>type ' + qnvGet('wls-3g', 'module-id') + ', software ' + qnvGet('wls-3g', 'sw-ver') + ', IMEI ' + qnvGet('wls-3g', 'imei') + '</span></td></tr>');
  }
  if (answering == 1) {
    v = qnvGet('wls-3g', 'sim-pin-state');
    c = 'bad';
    if (v == '1' || v == '3') { c = 'good'; }
    write('<tr><th>SIM</th><td id=cell-sim><span class="state ' + c + '">' + varEnum(v, simstates) + '</span> <span class=code>' + qnvGet('wls-3g', 'active-sim-port-name') + ', IMSI ' + qnvGet('wls-3g', 'imsi') + '</span></td></tr>');
    var rf = qnvGet('wls-3g', 'rf-string');
    var rssi = 99;
    var width;
    for (n = 0; n < 32; n++) {
      width = 5;
      if (n < 10) { width = 4; }
      if (varLib('strncmp', rf, n + ' / ', width) == 0) { rssi = n; }
    }
    var top = 31;
    if (varLib('strstr', rf, '/ 30 ') == 1) { top = 30; }
    write('<tr><th>Signal</th><td id=cell-signal>');
    if (rssi == 99) {
      write('Unknown');
    } else {
      var bars = (rssi * 5 + top - 1) / top;
      write('<span class=bars role=img aria-label="' + bars + ' of 5 bars">');
      for (n = 1; n < 6; n++) { if (n <= bars) { write('<i class=on></i>'); } else { write('<i></i>'); } }
      write('</span>' + rf);
    }
    write('</td></tr>');
    write('<tr><th>Provider</th><td id=cell-provider>' + qnvGet('wls-3g', 'provider') + ' <span class=code>' + qnvGet('wls-3g', 'pkt-types') + ', band ' + qnvGet('wls-3g', 'current-band') + '</span></td></tr>');
    write('<tr><th>Registration</th><td id=cell-reg>');
    if (qnvGet('wls-3g', 'packet-net-reg') == '1') { write('<span class="state good">Packet data</span> '); } else { write('<span class="state bad">No packet data</span> '); }
    if (qnvGet('wls-3g', 'circuit-net-reg') == '1') { write('<span class="state good">Calls</span>'); } else { write('<span class="state bad">No calls</span>'); }
    write('</td></tr>');
  }
  st = qnvGet('wls-3g', 'ppp', 'state');
  c = '';
  if (st == '5' || st == '9') { c = ' good'; } else if (st == '2' || st == '10') { c = ' bad'; } else if (st == '3' || st == '4' || st == '8') { c = ' warn'; }
  write('<tr><th>Packet data link</th><td id=cell-packet><span class="state' + c + '">' + varEnum(st, pppstates) + '</span> <span class=code>state ' + st);
  if (st == '2') { write(', ' + varEnum(qnvGet('wls-3g', 'ppp', 'error'), ppperrors)); }
  write('</span></td></tr>');
  v = qnvGet('wls-3g', 'ppp', 'curr-uptime');
  if (v != '') { write('<tr><th>Connected for</th><td id=cell-uptime>' + v + '</td></tr>'); }
  write('<tr><th>Address</th><td id=cell-address>');
  v = qnvGet('iface', 'curr-ip', 1);
  if (c == ' good' && v != '0.0.0.0') { write(v); } else { write('none'); }
  write('</td></tr></table>');
}
%>
</section>
<section id=vpn-state data-live>
<h2>VPN and GRE tunnels</h2>
<div class=table><table class=list id=tunnels>
<thead><tr><th>Tunnel</th><th>Kind</th><th>State</th></tr></thead>
<%
shown = 0;
n = qnvGet('ipsec', 'max');
if (n != '-1') {
  for (i = 0; i < n; i++) {
    if (qnvGet('ipsec', 'group', i, 'valid') == '1') {
      shown++;
      v = qnvGet('ipsec', 'group', i, 'uptime');
      if (qnvGet('ipsec', 'enabled') != '1' || qnvGet('ipsec', 'group', i, 'enabled') != '1') { st = '<span class=state>Off</span>'; }
      else if (v != '') { st = '<span class="state good">Connected</span> <span class=code>for ' + v + ', ' + qnvGet('ipsec', 'group', i, 'ip-list') + '</span>'; }
      else { st = '<span class="state warn">Not connected</span>'; }
      write('<tr id=vpn-ipsec' + i + '><td><a href="/config/ipsec.asp?g=' + i + '">' + qnvGet('ipsec', 'group', i, 'label') + '</a></td><td>IPsec</td><td>' + st + '</td></tr>');
    }
  }
}
v = qnvGet('vpn', 'state');
if (v != '-1' && qnvGet('vpn', 'enabled') == '1') {
  shown++;
  c = ' warn';
  if (v == '9') { c = ' good'; } else if (v == '2') { c = ' bad'; }
  st = '<span class="state' + c + '">' + varEnum(v, vpnstates) + '</span> <span class=code>state ' + v;
  if (v == '9') { st = st + ', for ' + qnvGet('vpn', 'uptime'); }
  write('<tr id=vpn-ssl><td><a href="/config/vpn.asp">SSL VPN</a></td><td>SSL VPN</td><td>' + st + '</span></td></tr>');
}
n = qnvGet('pptp', 'count');
if (n != '-1') {
  for (i = 0; i < n; i++) {
    if (qnvGet('pptp', 'valid', i) == '1') {
      shown++;
      if (qnvGet('pptp', 'enabled', i) != '1') { st = '<span class=state>Off</span>'; }
      else if (qnvGet('pptp', 'connected', i) == '1') { st = '<span class="state good">Connected</span> <span class=code>for ' + qnvGet('pptp', 'uptime', i) + '</span>'; }
      else { st = '<span class="state warn">Not connected</span>'; }
      write('<tr id=vpn-pptp' + i + '><td><a href="/config/pptp.asp">' + qnvGet('pptp', 'label', i) + '</a></td><td>' + varEnum(qnvGet('pptp', 'type', i), '0:PPTP,1:L2TP') + '</td><td>' + st + '</td></tr>');
    }
  }
}
n = qnvGet('gre', 'max');
if (n != '-1') {
  for (i = 0; i < n; i++) {
    if (qnvGet('gre', 'configured', i) == '1') {
      shown++;
      v = qnvGet('gre', 'service-state', i);
      if (v == '1') { st = '<span class="state good">Up</span>'; } else if (v == '2') { st = '<span class="state bad">Down</span> <span class=code>no keepalive reply</span>'; } else { st = '<span class=state>Off</span>'; }
      write('<tr id=vpn-gre' + i + '><td><a href="/config/gre.asp">' + qnvGet('gre', 'label', i) + '</a></td><td>GRE</td><td>' + st + '</td></tr>');
    }
  }
}
if (shown == 0) { write('<tr><td colspan=3 id=vpn-none>No VPN or GRE tunnel is set up.</td></tr>'); }
%>
</table></div>
</section>
<section id=serial-state data-live>
<h2>Serial ports</h2>
<div class=table><table class=list id=serial>
<thead><tr><th>Port</th><th>Function</th><th>Connection</th></tr></thead>
<%
n = serCtlGet('count');
for (i = 0; i < n; i++) {
  v = serCtlGet('chan', i, 'net', 'data', 'state');
  if (v == '2') { st = '<span class="state good">Connected</span> <span class=code>' + serCtlGet('chan', i, 'net', 'data', 'remote-addr') + ', for ' + serCtlGet('chan', i, 'net', 'data', 'uptime') + '</span>'; }
  else if (v == '1') { st = '<span class="state warn">Connecting</span> <span class=code>' + serCtlGet('chan', i, 'net', 'data', 'remote-addr') + '</span>'; }
  else { st = '<span class=state>No connection</span>'; }
  write('<tr id=serial' + i + '><td><a href="/config/serial-port.asp?chan=' + i + '">' + serCtlGet('chan', i, 'name') + '</a></td><td>' + varEnum(serCtlGet('chan', i, 'func'), funcs) + ' <span class=code>' + serCtlGet('chan', i, 'net', 'summary') + '</span></td><td>' + st + '</td></tr>');
}
if (n == '0') { write('<tr><td colspan=3>This unit has no serial ports.</td></tr>'); }
%>
</table></div>
</section>
</div>
<section id=log>
<h2>System log</h2>
<% if (authGet('access', 'rw') == '1') { write('<pre id=log-tail class=log data-src="/cgi/syslog.txt" data-lines=12>Reading the system log...</pre><p class=help>Its last lines; the whole log is on the <a href="/config/backup.asp">Backup and upgrade</a> page.</p>'); } else { write('<p>The system log is shown to logins that may change settings.</p>'); } %>
</section>
<% varInclude('/footer.asp'); %>
