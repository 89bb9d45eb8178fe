<!DOCTYPE html>
<html lang=en><head><title>Time</title>
<% varInclude('/header.asp'); %>
<h1>Time</h1>
<p class=intro>Where the unit takes its clock from, and the time zone its logs and schedules use.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_source = '';
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = qnvSet('time-controller', 'configure', f_source, varCheck('f_zone_set'), f_zone, f_server);
  if (result == '-10') { e_source = 'Source must be one of the choices offered.'; }
  else if (result != '0') { e_source = 'The settings were not taken (code ' + result + ').'; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
qnvGet('time-controller', 'prepare-time-read');
var months = '0:January,1:February,2:March,3:April,4:May,5:June,6:July,7:August,8:September,9:October,10:November,11:December';
%>
<section>
<h2>Clock</h2>
<table class=props id=time>
<tr><th>Date and time</th><td id=clock><% write(qnvGet('time-controller', 'day') + ' ' + varEnum(qnvGet('time-controller', 'month'), months) + ' ' + qnvGet('time-controller', 'year') + ', ' + qnvGet('time-controller', 'hour') + ':' + qnvGet('time-controller', 'min')); %></td></tr>
<tr><th>Taken from</th><td id=source><% write(varEnum(qnvGet('time-controller', 'source'), qnvGet('time-controller', 'source-enum'))); %></td></tr>
<tr><th>Battery-backed clock</th><td id=rtc><% if (qnvGet('time-controller', 'has-real-time-clock') == '1') { write('Yes: the time survives a power cut'); } else { write('No: the time is lost at power-off until a source sets it'); } %></td></tr>
</table>
</section>
<form method=post action="/config/time.asp">
<input type=hidden name=save value=1>
<section>
<h2>Settings</h2>
<div class=field><label for=f_source>Time source</label><div><% write(secSelector('f_source', 1, qnvGet('time-controller', 'source'), qnvGet('time-controller', 'source-enum'), 'id=f_source')); %>
<p class=help>Manual keeps the clock as it is set; NTP asks a time server; the wireless network takes the cellular network's time.</p>
<% if (e_source != '') { write('<span class=err>' + e_source + '</span>'); } %></div></div>
<div class=field><label for=f_server>NTP server</label><div><% write(secTextbox('f_server', 1, qnvGet('time-controller', 'ntp-server'), 40, 60, ' id=f_server')); %>
<p class=help>Host name or address of the time server, up to 60 characters; used when the source is NTP.</p></div></div>
<div class=field><label for=f_zone_set>Set a time zone</label><div><input type=checkbox name=f_zone_set id=f_zone_set value=1<% if (qnvGet('time-controller', 'is-timezone-set') == '1') { write(' checked'); } write(dis); %>>
<p class=help>Without it the unit keeps UTC.</p></div></div>
<div class=field><label for=f_zone>Time zone</label><div><% write(txtSelector('f_zone', 1, qnvGet('time-controller', 'timezone'), qnvGet('time-controller', 'tz-select'), 'id=f_zone')); %>
<p class=help>Offset from UTC in hours and minutes.</p></div></div>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
