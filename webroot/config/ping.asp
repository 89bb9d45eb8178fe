<!DOCTYPE html>
<html lang=en><head><title>Ping</title>
<% varInclude('/header.asp'); %>
<h1>Ping and traceroute</h1>
<p class=intro>Check from the unit whether a host answers, or which way the packets take to it.</p>
<%
var rw = authGet('access', 'rw') == '1';
var e_target = '';
var asked = 0;
if (varCheck('start')) { asked = 1; }
if (varCheck('cancel')) { asked = 1; }
if (asked == 1 && rw != '1') {
  write('<div class="result failed"><p id=result>Not started: Access denied. This login may look but not run a command.</p></div>');
} else if (varCheck('start')) {
  var result = qnvSet('internal', 'ping', 'start', f_mode, varCheck('f_loopback'), f_target);
  if (result == '-10') { e_target = 'Target must be a host name or an address (letters, digits, dots and hyphens).'; }
  else if (result != '0') { e_target = 'Not started (code ' + result + ').'; }
  if (result != '0') { write('<div class="result failed"><p id=result>Not started: ' + e_target + '</p></div>'); }
} else if (varCheck('cancel')) {
  qnvSet('internal', 'ping', 'cancel');
}
%>
<form method=post action="/config/ping.asp">
<section id=ping>
<div class=field><label for=f_mode>Command</label><div><% write(txtSelector('f_mode', 1, 'p', 'p:Ping (10 packets),t:Traceroute', 'id=f_mode')); %></div></div>
<div class=field><label for=f_target>Target</label><div><% write(secTextbox('f_target', 1, '', 40, 80, ' id=f_target placeholder="host name or address" required')); %>
<% if (e_target != '') { write('<span class=err>' + e_target + '</span>'); } %></div></div>
<div class=field><label for=f_loopback>Send from the Loopback address</label><div><input type=checkbox name=f_loopback id=f_loopback value=1<% if (rw != '1') { write(' disabled'); } %>>
<p class=help>Test a path that only the Loopback interface's address may take, for instance through a VPN.</p></div></div>
<% if (rw) { write('<div class=actions><input type=submit name=start id=start value="Start"> <input type=submit name=cancel id=cancel class=secondary value="Stop" formnovalidate></div>'); } %>
</section>
</form>
<section>
<h2>Output</h2>
<% var running = qnvGet('internal', 'ping', 'inprog'); %>
<p id=inprog role=status><% if (running == '1') { write('<span class="state warn">Running</span> the lines appear as they come.'); } else { write('<span class=state>Not running</span>'); } %></p>
<pre id=output class=log data-running=<% write(running); %>><% write(qnvGet('internal', 'ping', 'result')); %></pre>
</section>
<% varInclude('/footer.asp'); %>
