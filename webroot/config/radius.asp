<!DOCTYPE html>
<html lang=en><head><title>RADIUS logins</title>
<% varInclude('/header.asp'); %>
<h1>RADIUS logins</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  a = qnvSet('sec', 'enabled', varCheck('f_enabled')); if (a != '0') { result = a; }
  a = qnvSet('sec', 'server', f_server, f_port); if (a != '0') { result = a; }
  a = qnvSet('sec', 'shared-sec', f_secret); if (a != '0') { result = a; }
  a = qnvSet('sec', 'def-group', f_group); if (a != '0') { result = a; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/radius.asp">
<input type=hidden name=save value=1>
<table id=radius>
<tr><th>Enabled</th><td><% write(secCheckbox('f_enabled', 1, 1, qnvGet('sec', 'enabled'))); %></td></tr>
<tr><th>Server</th><td><% write(secTextbox('f_server', 1, qnvGet('sec', 'server'), 30, 50)); %></td></tr>
<tr><th>Port</th><td><% write(secTextbox('f_port', 1, qnvGet('sec', 'server-port'), 6, 5)); %></td></tr>
<tr><th>Shared secret</th><td><input type=password name=f_secret value="" size=30 maxlength=50> (leave empty to keep the stored one)</td></tr>
<tr><th>Group of RADIUS users</th><td><% write(secSelector('f_group', 1, qnvGet('sec', 'def-group'), '200:Guest,201:Administrator')); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
