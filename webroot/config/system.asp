<!DOCTYPE html>
<html lang=en><head><title>System</title>
<% varInclude('/header.asp'); %>
<h1>System</h1>
<%
if (varCheck('save')) {
  var result = qnvSet('internal', 'hostname', f_hostname);
  if (result == '0') { result = qnvSet('internal', 'domain', f_domain); }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/system.asp">
<input type=hidden name=save value=1>
<table id=system>
<tr><th>Model</th><td id=model><% write(qnvGet('internal', 'model')); %></td></tr>
<tr><th>Serial number</th><td id=serial><% write(qnvGet('internal', 'serial-num')); %></td></tr>
<tr><th>Release</th><td id=release><% write(qnvGet('internal', 'build', 'app')); %></td></tr>
<tr><th>Boot loader</th><td id=boot><% write(qnvGet('internal', 'build', 'boot')); %></td></tr>
<tr><th>Uptime</th><td id=uptime><% write(qnvGet('internal', 'uptime')); %></td></tr>
<tr><th>Clock</th><td id=clock><% write(qnvGet('internal', 'sys-time')); %></td></tr>
<tr><th>Self test</th><td id=post><% if (qnvGet('alarms', 'post') == '1') { write('failed'); } else { write('passed'); } %></td></tr>
<tr><th>Host name</th><td><% write(secTextbox('f_hostname', 1, qnvGet('internal', 'hostname'), 32, 32)); %></td></tr>
<tr><th>Domain</th><td><% write(secTextbox('f_domain', 1, qnvGet('internal', 'domain'), 32, 32)); %></td></tr>
</table>
<% if (qnvGet('internal', 'reboot-req') == '1') { write('<p id=reboot-req>A restart is needed for the imported configuration.</p>'); } %>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
