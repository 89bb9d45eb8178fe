<!DOCTYPE html>
<html lang=en><head><title>SSL VPN</title>
<% varInclude('/header.asp'); %>
<h1>SSL VPN</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var k;
  a = qnvSet('vpn', 'mode', varGet('mode')); if (a != '0') { result = 'mode: ' + a; }
  a = qnvSet('vpn', 'protocol', varGet('protocol')); if (a != '0') { result = 'protocol: ' + a; }
  a = qnvSet('vpn', 'layer', varGet('layer')); if (a != '0') { result = 'layer: ' + a; }
  a = qnvSet('vpn', 'ping-int', varGet('ping-int')); if (a != '0') { result = 'ping-int: ' + a; }
  a = qnvSet('vpn', 'ping-timeout', varGet('ping-timeout')); if (a != '0') { result = 'ping-timeout: ' + a; }
  a = qnvSet('vpn', 'comp', varGet('comp')); if (a != '0') { result = 'comp: ' + a; }
  a = qnvSet('vpn', 'crypto', varGet('crypto')); if (a != '0') { result = 'crypto: ' + a; }
  a = qnvSet('vpn', 'tun-mtu', varGet('tun-mtu')); if (a != '0') { result = 'tun-mtu: ' + a; }
  a = qnvSet('vpn', 'fragment', varGet('fragment')); if (a != '0') { result = 'fragment: ' + a; }
  a = qnvSet('vpn', 'reneg-secs', varGet('reneg-secs')); if (a != '0') { result = 'reneg-secs: ' + a; }
  a = qnvSet('vpn', 'enabled', varCheck('enabled')); if (a != '0') { result = 'enabled: ' + a; }
  a = qnvSet('vpn', 'bridge-to-lan', varCheck('bridge-to-lan')); if (a != '0') { result = 'bridge-to-lan: ' + a; }
  a = qnvSet('vpn', 'user-auth', varCheck('user-auth')); if (a != '0') { result = 'user-auth: ' + a; }
  a = qnvSet('vpn', 'loopback', varCheck('loopback')); if (a != '0') { result = 'loopback: ' + a; }
  a = qnvSet('vpn', 'remoteCertIsNSCertTypeServer', varCheck('remoteCertIsNSCertTypeServer')); if (a != '0') { result = 'remoteCertIsNSCertTypeServer: ' + a; }
  for (k = 0; k < 2; k++) {
    a = qnvSet('vpn', 'remote-addr', k, varGet('remote' + k)); if (a != '0') { result = 'remote ' + k + ': ' + a; }
    a = qnvSet('vpn', 'remote-port', k, varGet('port' + k)); if (a != '0') { result = 'port ' + k + ': ' + a; }
  }
  a = qnvSet('vpn', 'cert', varGet('cert')); if (a != '0') { result = 'certificate: ' + a; }
  a = qnvSet('vpn', 'user', varGet('user')); if (a != '0') { result = 'user: ' + a; }
  a = qnvSet('vpn', 'pass', varGet('pass')); if (a != '0') { result = 'password: ' + a; }
  if (varGet('static-address') != '') {
    a = qnvSet('vpn', 'use-static-address', varGet('static-address'), varGet('static-netmask'));
  } else {
    a = qnvSet('vpn', 'disable-static-address');
  }
  if (a != '0') { result = 'static address: ' + a; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { qnvSet('vpn', 'restart'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
var state = qnvGet('vpn', 'state');
var shown = 'Not running';
if (state == '9') { shown = 'Connected ' + qnvGet('vpn', 'uptime'); } else if (state == '2') { shown = 'Settings incomplete (' + qnvGet('vpn', 'error') + ')'; } else if (state != '0') { shown = 'Connecting (' + state + ')'; }
%>
<p id=state>State: <% write(shown); %></p>
<form method=post action="/config/vpn.asp">
<input type=hidden name=save value=1>
<table id=settings>
<%
var k2;
write('<tr><th>enabled</th><td>' + secCheckbox('enabled', 1, 1, qnvGet('vpn', 'enabled')) + '</td></tr>');
write('<tr><th>bridge-to-lan</th><td>' + secCheckbox('bridge-to-lan', 1, 1, qnvGet('vpn', 'bridge-to-lan')) + '</td></tr>');
write('<tr><th>user-auth</th><td>' + secCheckbox('user-auth', 1, 1, qnvGet('vpn', 'user-auth')) + '</td></tr>');
write('<tr><th>loopback</th><td>' + secCheckbox('loopback', 1, 1, qnvGet('vpn', 'loopback')) + '</td></tr>');
write('<tr><th>remoteCertIsNSCertTypeServer</th><td>' + secCheckbox('remoteCertIsNSCertTypeServer', 1, 1, qnvGet('vpn', 'remoteCertIsNSCertTypeServer')) + '</td></tr>');
for (k2 = 0; k2 < 2; k2++) {
  write('<tr><th>Remote ' + (k2 + 1) + '</th><td>' + secTextbox('remote' + k2, 1, qnvGet('vpn', 'remote-addr', k2), 20, 80) + ' port ' + secTextbox('port' + k2, 1, qnvGet('vpn', 'remote-port', k2), 6, 5) + '</td></tr>');
}
write('<tr><th>mode</th><td>' + secTextbox('mode', 1, qnvGet('vpn', 'mode'), 6, 6) + '</td></tr>');
write('<tr><th>protocol</th><td>' + secTextbox('protocol', 1, qnvGet('vpn', 'protocol'), 6, 6) + '</td></tr>');
write('<tr><th>layer</th><td>' + secTextbox('layer', 1, qnvGet('vpn', 'layer'), 6, 6) + '</td></tr>');
write('<tr><th>ping-int</th><td>' + secTextbox('ping-int', 1, qnvGet('vpn', 'ping-int'), 6, 6) + '</td></tr>');
write('<tr><th>ping-timeout</th><td>' + secTextbox('ping-timeout', 1, qnvGet('vpn', 'ping-timeout'), 6, 6) + '</td></tr>');
write('<tr><th>comp</th><td>' + secTextbox('comp', 1, qnvGet('vpn', 'comp'), 6, 6) + '</td></tr>');
write('<tr><th>crypto</th><td>' + secTextbox('crypto', 1, qnvGet('vpn', 'crypto'), 6, 6) + '</td></tr>');
write('<tr><th>tun-mtu</th><td>' + secTextbox('tun-mtu', 1, qnvGet('vpn', 'tun-mtu'), 6, 6) + '</td></tr>');
write('<tr><th>fragment</th><td>' + secTextbox('fragment', 1, qnvGet('vpn', 'fragment'), 6, 6) + '</td></tr>');
write('<tr><th>reneg-secs</th><td>' + secTextbox('reneg-secs', 1, qnvGet('vpn', 'reneg-secs'), 6, 6) + '</td></tr>');
write('<tr><th>Certificate</th><td>' + secTextbox('cert', 1, qnvGet('vpn', 'cert'), 20, 64) + '</td></tr>');
write('<tr><th>User</th><td>' + secTextbox('user', 1, qnvGet('vpn', 'user'), 20, 50) + '</td></tr>');
write('<tr><th>Password</th><td><input type=password name=pass value="" size=20 maxlength=50> (empty keeps the stored one)</td></tr>');
var sa = '';
var sm = '';
if (qnvGet('vpn', 'use-static-address') == '1') { sa = qnvGet('vpn', 'static-address'); sm = qnvGet('vpn', 'static-netmask'); }
write('<tr><th>Static address</th><td>' + secTextbox('static-address', 1, sa, 16, 15) + ' netmask ' + secTextbox('static-netmask', 1, sm, 16, 15) + '</td></tr>');
%>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
