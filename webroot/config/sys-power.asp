<!DOCTYPE html>
<html lang=en><head><title>Power</title>
<% varInclude('/header.asp'); %>
<h1>Scheduled power-down</h1>
<p class=intro>The power controller switches the unit off for part of a cycle, to save a battery or a solar supply.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_power = '';
var supported = qnvGet('power', 'support') == '1';
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var bad = '';
  var result = qnvSet('power', 'enabled', varCheck('f_enabled'));
  if (result == '0') { bad = 'cycle'; result = qnvSet('power', 'cycle-mins', f_cycle); }
  if (result == '0') { bad = 'on'; result = qnvSet('power', 'on-time', f_on_hours, f_on_mins); }
  if (result == '0') { bad = 'start'; result = qnvSet('power', 'start-time', f_start_hours, f_start_mins); }
  if (result == '0') { bad = ''; result = qnvSet('power', 'off-to-on-error', f_error); }
  if (result == '-1') { e_power = 'This unit has no power controller: nothing can be scheduled.'; }
  else if (result == '-11' && bad == 'cycle') { e_power = 'Cycle must be 30, 60, 120, 180, 360, 720 or 1440 minutes.'; }
  else if (result == '-11' && bad == 'on') { e_power = 'Time on must be 0 to 23 hours and 0 to 59 minutes.'; }
  else if (result == '-11' && bad == 'start') { e_power = 'First start must be 0 to 23 hours and 0 to 59 minutes.'; }
  else if (result != '0') { e_power = 'The schedule was not taken (code ' + result + ').'; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e_power + '</p></div>'); }
}
%>
<%
if (supported != '1') {
  write('<section id=power-none><h2>Not available on this unit</h2><p>This unit has no power controller, so it cannot switch itself off and on by a schedule; there is nothing to set here.</p></section>');
} else {
  var warn = qnvGet('power', 'shutdown-warn');
  if (warn == '2') { write('<p id=warn class="note bad">Powering down now.</p>'); }
  else if (warn == '1') { write('<p id=warn class="note warn">Powering down in less than five minutes.</p>'); }
  var c = '';
  if (qnvGet('power', 'enabled') == '1') { c = ' checked'; }
  write('<section><h2>Schedule</h2><table class=props><tr><th>Next power-down</th><td id=next>');
  if (c != '') { write(qnvGet('power', 'shutdown-next-tod') + ' (in ' + qnvGet('power', 'shutdown-next-elapsed') + ')'); } else { write('None: the schedule is off'); }
  write('</td></tr></table></section>');
  write('<form method=post action="/config/sys-power.asp"><input type=hidden name=save value=1><section id=power><h2>Settings</h2>');
  write('<div class=field><label for=f_enabled>Power down by schedule</label><div><input type=checkbox name=f_enabled id=f_enabled value=1' + c + dis + '></div></div>');
  write('<div class=field><label for=f_cycle>Cycle</label><div>' + secTextbox('f_cycle', 1, qnvGet('power', 'cycle-mins'), 6, 6, ' id=f_cycle inputmode=numeric pattern="[0-9]{1,6}" title="Cycle: a whole number of minutes"') + '<span class=unit>minutes</span>');
  write('<p class=help>How often the schedule repeats, for instance 1440 for once a day.</p></div></div>');
  write('<div class=field><label for=f_on_hours>Time on in each cycle</label><div>' + secSelector('f_on_hours', 1, qnvGet('power', 'on-time-hours'), qnvGet('power', 'hours-selector'), 'id=f_on_hours') + '<span class=unit>hours</span> ');
  write(secSelector('f_on_mins', 1, qnvGet('power', 'on-time-mins'), qnvGet('power', 'mins-selector'), 'id=f_on_mins aria-label="Time on: minutes"') + '<span class=unit>minutes</span>');
  write('<p class=help>How long the unit stays on before it powers down again.</p></div></div>');
  write('<div class=field><label for=f_start_hours>First start</label><div>' + secSelector('f_start_hours', 1, qnvGet('power', 'start-time-hours'), qnvGet('power', 'hours-selector'), 'id=f_start_hours') + '<span class=unit>h</span> ');
  write(secSelector('f_start_mins', 1, qnvGet('power', 'start-time-mins'), qnvGet('power', 'mins-selector'), 'id=f_start_mins aria-label="First start: minutes"') + '<span class=unit>min</span>');
  write('<p class=help>Time of day at which the cycles begin.</p></div></div>');
  write('<div class=field><label for=f_error>Allowed lateness of the switch-on</label><div>' + secTextbox('f_error', 1, qnvGet('power', 'off-to-on-error'), 4, 4, ' id=f_error inputmode=numeric pattern="[0-9]{1,4}" title="A whole number of minutes"') + '<span class=unit>minutes</span>');
  write('<p class=help>How far the switch-on may drift; ' + qnvGet('power', 'default-off-to-on-error') + ' minutes unless set.</p></div></div>');
  if (e_power != '') { write('<span class=err>' + e_power + '</span>'); }
  write('</section>');
  if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); }
  write('</form>');
}
%>
<% varInclude('/footer.asp'); %>
