<!DOCTYPE html>
<html lang=en><head><title>Digital I/O</title>
<% varInclude('/header.asp'); %>
<h1>Digital inputs and outputs</h1>
<%
if (varCheck('save')) {
  var result = qnvSet('gpio', 'sms-predefined-string', f_sms_text);
  if (result == '0') { result = qnvSet('gpio', 'sms-include-hostname', varCheck('f_sms_host')); }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
if (qnvGet('gpio', 'has') != '1') { write('<p id=gpio-none>This unit has no digital inputs or outputs.</p>'); }
%>
<table id=points>
<tr><th>Point</th><th>Label</th><th>Enabled</th><th>Closed</th><th>Toggles</th><th>Closed for</th></tr>
<%
var types = 'in';
var t = 0;
var i = 0;
var count = 0;
for (t = 0; t < 2; t = t + 1) {
  if (t == 1) { types = 'out'; }
  count = qnvGet('gpio', 'count', types);
  for (i = 0; i < count; i = i + 1) {
    write('<tr id=' + types + i + '><td>' + types + ' ' + i + '</td><td>' + qnvGet('gpio', 'label', types, i) + '</td><td>' + qnvGet('gpio', 'enabled', types, i) + '</td><td>' + qnvGet('gpio', 'closed', types, i) + '</td><td>' + qnvGet('gpio', 'toggles', types, i) + '</td><td>' + qnvGet('gpio', 'closed-time', types, i) + '</td></tr>');
  }
}
%>
</table>
<form method=post action="/config/gpio.asp">
<input type=hidden name=save value=1>
<table id=gpio-sms>
<tr><th>SMS text</th><td><% write(secTextbox('f_sms_text', 1, qnvGet('gpio', 'sms-predefined-string'), 50, 50)); %></td></tr>
<tr><th>Host name in SMS</th><td><% write(secCheckbox('f_sms_host', 1, 1, qnvGet('gpio', 'sms-include-hostname'))); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
