<!DOCTYPE html>
<html lang=en><head><title>Time</title>
<% varInclude('/header.asp'); %>
<h1>Time</h1>
<%
if (varCheck('save')) {
  var result = qnvSet('time-controller', 'configure', f_source, varCheck('f_zone_set'), f_zone, f_server);
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/time.asp">
<input type=hidden name=save value=1>
<table id=time>
<tr><th>Clock</th><td id=clock><% qnvGet('time-controller', 'prepare-time-read'); write(qnvGet('time-controller', 'year') + '-' + (qnvGet('time-controller', 'month') + 1) + '-' + qnvGet('time-controller', 'day') + ' ' + qnvGet('time-controller', 'hour') + ':' + qnvGet('time-controller', 'min')); %></td></tr>
<tr><th>Source</th><td><% write(secSelector('f_source', 1, qnvGet('time-controller', 'source'), qnvGet('time-controller', 'source-enum'))); %></td></tr>
<tr><th>NTP server</th><td><% write(secTextbox('f_server', 1, qnvGet('time-controller', 'ntp-server'), 40, 60)); %></td></tr>
<tr><th>Time zone given</th><td><% write(secCheckbox('f_zone_set', 1, 1, qnvGet('time-controller', 'is-timezone-set'))); %></td></tr>
<tr><th>Time zone</th><td><% write(txtSelector('f_zone', 1, qnvGet('time-controller', 'timezone'), qnvGet('time-controller', 'tz-select'))); %></td></tr>
<tr><th>Real-time clock</th><td><% if (qnvGet('time-controller', 'has-real-time-clock') == '1') { write('yes'); } else { write('no'); } %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
