<!DOCTYPE html>
<html lang=en><head><title>DNP3</title>
<% varInclude('/header.asp'); %>
<h1>DNP3 outstation</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  a = qnvSet('dnp3', 'mode', f_mode); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'address', f_address); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'def-master', f_def_master); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'listen-port', f_port); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'keepalive', f_keepalive); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'confirm-timeout', f_confirm_timeout); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'confirm-resends', f_confirm_resends); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'use-loopback', varCheck('f_loopback')); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'limit-master', varCheck('f_limit')); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'unsol-default', varCheck('f_unsol')); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'use-local-time', varCheck('f_local_time')); if (a != '0') { result = a; }
  for (i = 0; i < 4; i++) {
    if (varCheck('m' + i + '_delete') || varGet('m' + i + '_ip') == '') {
      a = qnvSet('dnp3', 'master', 'delete', i); if (a != '0') { result = a; }
    } else {
      a = qnvSet('dnp3', 'master', 'ip-addr', i, varGet('m' + i + '_ip')); if (a != '0') { result = a; }
      if (varGet('m' + i + '_port') != '') {
        a = qnvSet('dnp3', 'master', 'ip-port', i, varGet('m' + i + '_port')); if (a != '0') { result = a; }
      }
      a = qnvSet('dnp3', 'master', 'dnp-addr', i, varGet('m' + i + '_dnp')); if (a != '0') { result = a; }
      a = qnvSet('dnp3', 'master', 'unsol', i, varCheck('m' + i + '_unsol')); if (a != '0') { result = a; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('dnp3', 'restart'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/dnp3.asp">
<input type=hidden name=save value=1>
<table id=outstation>
<tr><th>Mode</th><td><% write(secSelector('f_mode', 1, qnvGet('dnp3', 'mode'), '0:Off,1:TCP,2:TCP with dial-out,3:UDP')); %></td></tr>
<tr><th>Outstation address</th><td><% write(secTextbox('f_address', 1, qnvGet('dnp3', 'address'), 6, 5)); %></td></tr>
<tr><th>Default master address</th><td><% write(secTextbox('f_def_master', 1, qnvGet('dnp3', 'def-master'), 6, 5)); %></td></tr>
<tr><th>Port</th><td><% write(secTextbox('f_port', 1, qnvGet('dnp3', 'listen-port'), 6, 5)); %></td></tr>
<tr><th>Keep-alive (s)</th><td><% write(secTextbox('f_keepalive', 1, qnvGet('dnp3', 'keepalive'), 6, 5)); %></td></tr>
<tr><th>Confirm time-out (s)</th><td><% write(secTextbox('f_confirm_timeout', 1, qnvGet('dnp3', 'confirm-timeout'), 6, 5)); %></td></tr>
<tr><th>Confirm resends</th><td><% write(secTextbox('f_confirm_resends', 1, qnvGet('dnp3', 'confirm-resends'), 4, 3)); %></td></tr>
<tr><th>Use the Loopback address</th><td><% write(secCheckbox('f_loopback', 1, 1, qnvGet('dnp3', 'use-loopback'))); %></td></tr>
<tr><th>Only the masters below</th><td><% write(secCheckbox('f_limit', 1, 1, qnvGet('dnp3', 'limit-master'))); %></td></tr>
<tr><th>Unsolicited responses from the start</th><td><% write(secCheckbox('f_unsol', 1, 1, qnvGet('dnp3', 'unsol-default'))); %></td></tr>
<tr><th>Local time</th><td><% write(secCheckbox('f_local_time', 1, 1, qnvGet('dnp3', 'use-local-time'))); %></td></tr>
</table>
<h3>Masters</h3>
<table id=masters>
<tr><th>IP address</th><th>Port</th><th>DNP3 address</th><th>Unsolicited</th><th>Delete</th></tr>
<%
var j;
for (j = 0; j < 4; j++) {
  write('<tr id=m' + j + '><td>' + secTextbox('m' + j + '_ip', 1, qnvGet('dnp3', 'master', 'ip-addr', j), 16, 15) + '</td>');
  write('<td>' + secTextbox('m' + j + '_port', 1, qnvGet('dnp3', 'master', 'ip-port', j), 6, 5) + '</td>');
  write('<td>' + secTextbox('m' + j + '_dnp', 1, qnvGet('dnp3', 'master', 'dnp-addr', j), 6, 5) + '</td>');
  write('<td>' + secCheckbox('m' + j + '_unsol', 1, 1, qnvGet('dnp3', 'master', 'unsol', j)) + '</td>');
  write('<td>' + secCheckbox('m' + j + '_delete', 1, 1, 0) + '</td></tr>');
}
%>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
