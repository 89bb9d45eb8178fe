<!DOCTYPE html>
<html lang=en><head><title>PPTP and L2TP tunnels</title>
<% varInclude('/header.asp'); %>
<h1>PPTP and L2TP tunnels</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  a = qnvSet('pptp', 'l2tp-use-loopback', varCheck('loopback')); if (a != '0') { result = a; }
  for (i = 0; i < qnvGet('pptp', 'count'); i++) {
    if (varCheck('t' + i + '_delete')) {
      a = qnvSet('pptp', 'delete', i); if (a != '0') { result = a; }
    } else if (varCheck('t' + i + '_label') && varGet('t' + i + '_label') != '') {
      a = qnvSet('pptp', 'label', i, varGet('t' + i + '_label')); if (a != '0') { result = 'tunnel ' + i + ' label: ' + a; }
      a = qnvSet('pptp', 'remote-host', i, varGet('t' + i + '_remote-host')); if (a != '0') { result = 'tunnel ' + i + ' remote-host: ' + a; }
      a = qnvSet('pptp', 'domain', i, varGet('t' + i + '_domain')); if (a != '0') { result = 'tunnel ' + i + ' domain: ' + a; }
      a = qnvSet('pptp', 'username', i, varGet('t' + i + '_username')); if (a != '0') { result = 'tunnel ' + i + ' username: ' + a; }
      a = qnvSet('pptp', 'password', i, varGet('t' + i + '_password')); if (a != '0') { result = 'tunnel ' + i + ' password: ' + a; }
      a = qnvSet('pptp', 'mtu', i, varGet('t' + i + '_mtu')); if (a != '0') { result = 'tunnel ' + i + ' mtu: ' + a; }
      a = qnvSet('pptp', 'type', i, varGet('t' + i + '_type')); if (a != '0') { result = 'tunnel ' + i + ' type: ' + a; }
      a = qnvSet('pptp', 'enabled', i, varCheck('t' + i + '_enabled')); if (a != '0') { result = a; }
      a = qnvSet('pptp', 'auth-windows-server', i, varCheck('t' + i + '_windows')); if (a != '0') { result = a; }
      a = qnvSet('pptp', 'validate', i);
      if (a != '0') {
        result = 'tunnel ' + i + ' incomplete (' + a + ')';
        qnvSet('pptp', 'rollback', i);
      } else {
        qnvSet('pptp', 'restart', i);
      }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/pptp.asp">
<input type=hidden name=save value=1>
<p>L2TP listens on the Loopback address: <% write(secCheckbox('loopback', 1, 1, qnvGet('pptp', 'l2tp-use-loopback'))); %></p>
<table id=tunnels>
<tr><th>Tunnel</th><th>State</th><th>Enabled</th><th>Name</th><th>Type</th><th>Server</th><th>Domain</th><th>User</th><th>Password</th><th>MTU</th><th>Windows server</th><th>Delete</th></tr>
<%
var j;
var st;
var ty;
for (j = 0; j < qnvGet('pptp', 'count'); j++) {
  st = 'Not configured';
  if (qnvGet('pptp', 'valid', j) == '1') {
    if (qnvGet('pptp', 'enabled', j) != '1') { st = 'Disabled'; } else if (qnvGet('pptp', 'connected', j) == '1') { st = 'Up ' + qnvGet('pptp', 'uptime', j); } else { st = 'Down'; }
  }
  ty = qnvGet('pptp', 'type', j);
  write('<tr id="tunnel' + j + '"><td>ppp' + qnvGet('pptp', 'if-key', j) + '</td><td>' + st + '</td>');
  write('<td>' + secCheckbox('t' + j + '_enabled', 1, 1, qnvGet('pptp', 'enabled', j)) + '</td>');
  write('<td>' + secTextbox('t' + j + '_label', 1, qnvGet('pptp', 'label', j), 12, 10) + '</td>');
  if (ty == '1') { ty = '<option value=0>PPTP</option><option value=1 selected>L2TP</option>'; } else { ty = '<option value=0 selected>PPTP</option><option value=1>L2TP</option>'; }
  write('<td><select name="t' + j + '_type">' + ty + '</select></td>');
  write('<td>' + secTextbox('t' + j + '_remote-host', 1, qnvGet('pptp', 'remote-host', j), 20, 80) + '</td>');
  write('<td>' + secTextbox('t' + j + '_domain', 1, qnvGet('pptp', 'domain', j), 12, 80) + '</td>');
  write('<td>' + secTextbox('t' + j + '_username', 1, qnvGet('pptp', 'username', j), 12, 80) + '</td>');
  write('<td><input type=password name="t' + j + '_password" value="" size=12 maxlength=80></td>');
  write('<td>' + secTextbox('t' + j + '_mtu', 1, qnvGet('pptp', 'mtu', j), 5, 4) + '</td>');
  write('<td>' + secCheckbox('t' + j + '_windows', 1, 1, qnvGet('pptp', 'auth-windows-server', j)) + '</td>');
  write('<td>' + secCheckbox('t' + j + '_delete', 1, 1, 0) + '</td></tr>');
}
%>
</table>
<p>A password left empty keeps the stored one.</p>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
