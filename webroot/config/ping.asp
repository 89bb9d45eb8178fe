<!DOCTYPE html>
<html lang=en><head><title>Ping</title>
<% varInclude('/header.asp'); %>
<h1>Ping and traceroute</h1>
<%
if (varCheck('start')) {
  var result = qnvSet('internal', 'ping', 'start', f_mode, varCheck('f_loopback'), f_target);
  if (result != '0') { write('<p id=result>Not started: ' + result + '</p>'); }
} else if (varCheck('cancel')) {
  qnvSet('internal', 'ping', 'cancel');
}
%>
<form method=post action="/config/ping.asp">
<table id=ping>
<tr><th>Tool</th><td><% write(txtSelector('f_mode', 1, 'p', 'p:ping,t:traceroute')); %></td></tr>
<tr><th>From the Loopback</th><td><% write(secCheckbox('f_loopback', 1, 1, 0)); %></td></tr>
<tr><th>Target</th><td><% write(secTextbox('f_target', 1, '', 40, 80)); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit name=start id=start value="Start"> <input type=submit name=cancel id=cancel value="Cancel">'); } %>
</form>
<% if (qnvGet('internal', 'ping', 'inprog') == '1') { write('<p id=inprog>Running.</p>'); } %>
<pre id=output><% write(qnvGet('internal', 'ping', 'result')); %></pre>
<% varInclude('/footer.asp'); %>
