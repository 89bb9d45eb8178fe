<!DOCTYPE html>
<html lang=en><head><title>Digital I/O</title>
<% varInclude('/header.asp'); %>
<h1>Digital inputs and outputs</h1>
<p class=intro>The contacts of the unit, their state, and the alarms a contact raises when it closes or opens.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_points = '';
var e_sms = '';
var kinds = 'snmp:SNMP trap,sms:SMS,dnp3:DNP3 event,email:E-mail';
var k;
var kind;
var t;
var i;
var types;
var count;
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = '0';
  var a;
  a = qnvSet('gpio', 'sms-predefined-string', f_sms_text); if (a != '0') { result = a; e_sms = 'The SMS text was not taken (code ' + a + ').'; }
  a = qnvSet('gpio', 'sms-include-hostname', varCheck('f_sms_host')); if (a != '0') { result = a; }
  a = qnvSet('gpio', 'sms-include-string', varCheck('f_sms_string')); if (a != '0') { result = a; }
  a = qnvSet('gpio', 'email-include-string', varCheck('f_email_string')); if (a != '0') { result = a; }
  if (varCheck('f_email_text')) { a = qnvSet('gpio', 'email-predefined-string', f_email_text); if (a != '0') { result = a; } }
  types = 'in';
  for (t = 0; t < 2; t++) {
    if (t == 1) { types = 'out'; }
    count = qnvGet('gpio', 'count', types);
    for (i = 0; i < count; i++) {
      if (varCheck(types + i + '_label')) {
        a = qnvSet('gpio', 'label', types, i, varGet(types + i + '_label'));
        if (a == '0') { a = qnvSet('gpio', 'enabled', types, i, varCheck(types + i + '_enabled')); }
        if (a == '0') { a = qnvSet('gpio', 'default-state', types, i, varCheck(types + i + '_default')); }
        for (k = 0; k < 4; k++) {
          kind = varEnum(k, '0:snmp,1:sms,2:dnp3,3:email');
          if (a == '0') { a = qnvSet('gpio', kind, types, i, varCheck(types + i + '_' + kind + '_close'), varCheck(types + i + '_' + kind + '_open')); }
        }
        if (a == '-100') { result = a; e_points = 'A contact of the list no longer exists: reload the page.'; }
        else if (a != '0') { result = a; e_points = 'The contacts were not taken (code ' + a + ').'; }
      }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
if (qnvGet('gpio', 'has') != '1') {
  write('<section id=gpio-none><h2>Not available on this unit</h2><p>This unit has no digital inputs or outputs.</p></section>');
} else {
  write('<form method=post action="/config/gpio.asp"><input type=hidden name=save value=1>');
  types = 'in';
  var c;
  var name;
  for (t = 0; t < 2; t++) {
    if (t == 1) { types = 'out'; }
    count = qnvGet('gpio', 'count', types);
    if (count != '0') {
      if (t == 0) { write('<section><h2>Inputs</h2>'); } else { write('<section><h2>Outputs</h2>'); }
      write('<div class=table><table id=points-' + types + ' class=list><thead><tr><th>Contact</th><th>Label</th><th>Enabled</th><th>Now</th><th>Normal state</th><th>Changes</th><th>Closed for</th><th>Alarm when it closes</th><th>Alarm when it opens</th></tr></thead>');
      for (i = 0; i < count; i++) {
        if (t == 0) { name = 'Input ' + (i + 1); } else { name = 'Output ' + (i + 1); }
        write('<tr id=' + types + i + '><td>' + name + '</td>');
        write('<td>' + secTextbox(types + i + '_label', 1, qnvGet('gpio', 'label', types, i), 16, 25, ' aria-label="' + name + ': label"') + '</td>');
        c = ''; if (qnvGet('gpio', 'enabled', types, i) == '1') { c = ' checked'; }
        write('<td><input type=checkbox name=' + types + i + '_enabled value=1 aria-label="' + name + ' enabled"' + c + dis + '></td>');
        if (qnvGet('gpio', 'closed', types, i) == '1') { write('<td><span class="state good">Closed</span></td>'); } else { write('<td><span class=state>Open</span></td>'); }
        c = ''; if (qnvGet('gpio', 'default-state', types, i) == '1') { c = ' checked'; }
        write('<td><label><input type=checkbox name=' + types + i + '_default value=1' + c + dis + '> closed</label></td>');
        write('<td class=num>' + qnvGet('gpio', 'toggles', types, i) + '</td><td>' + qnvGet('gpio', 'closed-time', types, i) + '</td>');
        write('<td class=choices>');
        for (k = 0; k < 4; k++) {
          kind = varEnum(k, '0:snmp,1:sms,2:dnp3,3:email');
          c = ''; if (qnvGet('gpio', kind, types, i, 'close') == '1') { c = ' checked'; }
          write('<label><input type=checkbox name=' + types + i + '_' + kind + '_close value=1' + c + dis + '> ' + varEnum(k, '0:SNMP,1:SMS,2:DNP3,3:E-mail') + '</label> ');
        }
        write('</td><td class=choices>');
        for (k = 0; k < 4; k++) {
          kind = varEnum(k, '0:snmp,1:sms,2:dnp3,3:email');
          c = ''; if (qnvGet('gpio', kind, types, i, 'open') == '1') { c = ' checked'; }
          write('<label><input type=checkbox name=' + types + i + '_' + kind + '_open value=1' + c + dis + '> ' + varEnum(k, '0:SNMP,1:SMS,2:DNP3,3:E-mail') + '</label> ');
        }
        write('</td></tr>');
      }
      write('</table></div>');
      if (e_points != '') { write('<span class=err>' + e_points + '</span>'); }
      write('<p class=help>Labels are up to 25 characters. Normal state: how the contact rests; Closed for: how long it has been closed.</p></section>');
    }
  }
  write('<section id=gpio-sms><h2>Alarm messages</h2>');
  write('<div class=field><label for=f_sms_text>SMS text</label><div>' + secTextbox('f_sms_text', 1, qnvGet('gpio', 'sms-predefined-string'), 50, 50, ' id=f_sms_text') + '<p class=help>Up to 50 characters, sent with the contact\'s alarm when included below.</p>');
  if (e_sms != '') { write('<span class=err>' + e_sms + '</span>'); }
  write('</div></div>');
  c = ''; if (qnvGet('gpio', 'sms-include-string') == '1') { c = ' checked'; }
  write('<div class=field><label for=f_sms_string>Include the text in the SMS</label><div><input type=checkbox name=f_sms_string id=f_sms_string value=1' + c + dis + '></div></div>');
  c = ''; if (qnvGet('gpio', 'sms-include-hostname') == '1') { c = ' checked'; }
  write('<div class=field><label for=f_sms_host>Include the host name in the SMS</label><div><input type=checkbox name=f_sms_host id=f_sms_host value=1' + c + dis + '></div></div>');
  write('<div class=field><label for=f_email_text>E-mail text</label><div>' + secTextarea('f_email_text', 1, qnvGet('gpio', 'email-predefined-string'), 50, 3, 'id=f_email_text') + '</div></div>');
  c = ''; if (qnvGet('gpio', 'email-include-string') == '1') { c = ' checked'; }
  write('<div class=field><label for=f_email_string>Include the text in the e-mail</label><div><input type=checkbox name=f_email_string id=f_email_string value=1' + c + dis + '></div></div>');
  write('</section>');
  if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); }
  write('</form>');
}
%>
<% varInclude('/footer.asp'); %>
