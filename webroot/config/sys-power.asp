<!DOCTYPE html>
<html lang=en><head><title>Power</title>
<% varInclude('/header.asp'); %>
<h1>Scheduled power-down</h1>
<%
if (varCheck('save')) {
  var result = qnvSet('power', 'enabled', varCheck('f_enabled'));
  if (result == '0') { result = qnvSet('power', 'cycle-mins', f_cycle); }
  if (result == '0') { result = qnvSet('power', 'on-time', f_on_hours, f_on_mins); }
  if (result == '0') { result = qnvSet('power', 'start-time', f_start_hours, f_start_mins); }
  if (result == '0') { result = qnvSet('power', 'off-to-on-error', f_error); }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<% if (qnvGet('power', 'support') != '1') { write('<p id=power-none>This unit has no power controller.</p>'); } %>
<form method=post action="/config/sys-power.asp">
<input type=hidden name=save value=1>
<table id=power>
<tr><th>Enabled</th><td><% write(secCheckbox('f_enabled', 1, 1, qnvGet('power', 'enabled'))); %></td></tr>
<tr><th>Cycle (minutes)</th><td><% write(secTextbox('f_cycle', 1, qnvGet('power', 'cycle-mins'), 6, 6)); %></td></tr>
<tr><th>On time</th><td><% write(secSelector('f_on_hours', 1, qnvGet('power', 'on-time-hours'), qnvGet('power', 'hours-selector'))); write(' : '); write(secSelector('f_on_mins', 1, qnvGet('power', 'on-time-mins'), qnvGet('power', 'mins-selector'))); %></td></tr>
<tr><th>Start</th><td><% write(secSelector('f_start_hours', 1, qnvGet('power', 'start-time-hours'), qnvGet('power', 'hours-selector'))); write(' : '); write(secSelector('f_start_mins', 1, qnvGet('power', 'start-time-mins'), qnvGet('power', 'mins-selector'))); %></td></tr>
<tr><th>Off-to-on error (minutes)</th><td><% write(secTextbox('f_error', 1, qnvGet('power', 'off-to-on-error'), 4, 4)); %></td></tr>
<tr><th>Next power-down</th><td id=next><% write(qnvGet('power', 'shutdown-next-tod')); %></td></tr>
</table>
<% var warn = qnvGet('power', 'shutdown-warn'); if (warn == '2') { write('<p id=warn>Powering down now.</p>'); } else if (warn == '1') { write('<p id=warn>Powering down in less than five minutes.</p>'); } %>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
