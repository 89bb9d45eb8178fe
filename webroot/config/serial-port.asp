<!DOCTYPE html>
<html lang=en><head><title>Serial port</title>
<% varInclude('/header.asp'); %>
<%
var c = varGet('chan');
if (c == '') { c = '0'; }
var func = serCtlGet('chan', c, 'func');
write('<h2>Serial port ' + serCtlGet('chan', c, 'name') + '</h2>');
if (varCheck('save')) {
  var result = '0';
  var a;
  if (func == '2') {
    a = serCtlSet('chan', c, 'net', 'modem', 'dial-mode', varGet('f_dial_mode')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'modem', 'connect-addr', varGet('f_connect_addr')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'modem', 'connect-port', varGet('f_connect_port')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'modem', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'modem', 'can-listen', varCheck('f_can_listen')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'serial', 'modem', 'rings', varGet('f_rings')); if (a != '0') { result = a; }
  }
  if (func == '3') {
    a = serCtlSet('chan', c, 'net', 'dnp3', 'station-type', varGet('f_station_type')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'master-addr', varGet('f_master_addr')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'master-port', varGet('f_master_port')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'tcp-conn-timeout', varGet('f_conn_timeout')); if (a != '0') { result = a; }
  }
  if (func == '5') {
    a = serCtlSet('chan', c, 'filter', 'modbus', 'resp-timeout', varGet('f_resp_timeout')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'filter', 'modbus', 'framing-timeout', varGet('f_framing_timeout')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'filter', 'modbus', 'retries', varGet('f_retries')); if (a != '0') { result = a; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = serCtlSet('chan', c, 'restart'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
if (varCheck('snap')) { qnvSet('serial', 'line-state-snap', c); }
%>
<table id=status>
<tr><th>Class</th><td id=type><% write(qnvGet('serial', 'type', c)); %></td></tr>
<tr><th>Hardware fault</th><td id=fault><% write(qnvGet('serial', 'hw-fault', c)); %></td></tr>
<tr><th>Received bytes</th><td id=rx><% write(qnvGet('serial', 'bytes', c, 'rx')); %></td></tr>
<tr><th>Sent bytes</th><td id=tx><% write(qnvGet('serial', 'bytes', c, 'tx')); %></td></tr>
<tr><th>Functions</th><td id=functions><% write(qnvGet('serial', 'enum', c, 1)); %></td></tr>
<tr><th>Lines</th><td id=lines><%
write('rts=' + qnvGet('serial', 'line-state', c, 'rts') + ' cts=' + qnvGet('serial', 'line-state', c, 'cts'));
write(' dtr=' + qnvGet('serial', 'line-state', c, 'dtr') + ' dsr=' + qnvGet('serial', 'line-state', c, 'dsr'));
write(' cd=' + qnvGet('serial', 'line-state', c, 'dcd-in') + ' ri=' + qnvGet('serial', 'line-state', c, 'ri-in'));
%></td></tr>
</table>
<form method=post action="/config/serial-port.asp">
<input type=hidden name=save value=1>
<% write('<input type=hidden name=chan value=' + c + '>'); %>
<table id=settings>
<%
if (func == '2') {
  write('<tr><th>Dial</th><td>' + secSelector('f_dial_mode', 1, serCtlGet('chan', c, 'net', 'modem', 'dial-mode'), '0:Fixed destination,1:From the dial string,2:From the phone book') + '</td></tr>');
  write('<tr><th>Destination host</th><td>' + secTextbox('f_connect_addr', 1, serCtlGet('chan', c, 'net', 'modem', 'connect-addr'), 32, 63) + '</td></tr>');
  write('<tr><th>Destination port</th><td>' + secTextbox('f_connect_port', 1, serCtlGet('chan', c, 'net', 'modem', 'connect-port'), 6, 5) + '</td></tr>');
  write('<tr><th>Accept calls</th><td>' + secCheckbox('f_can_listen', 1, 1, serCtlGet('chan', c, 'net', 'modem', 'can-listen')) + '</td></tr>');
  write('<tr><th>Listen port</th><td>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'modem', 'listen-port'), 6, 5) + '</td></tr>');
  write('<tr><th>Rings</th><td>' + secTextbox('f_rings', 1, serCtlGet('chan', c, 'serial', 'modem', 'rings'), 4, 3) + '</td></tr>');
}
if (func == '3') {
  write('<tr><th>Station</th><td>' + secSelector('f_station_type', 1, serCtlGet('chan', c, 'net', 'dnp3', 'station-type'), '0:TCP listen,1:TCP outstation,2:UDP') + '</td></tr>');
  write('<tr><th>Listen port</th><td>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'dnp3', 'listen-port'), 6, 5) + '</td></tr>');
  write('<tr><th>Master host</th><td>' + secTextbox('f_master_addr', 1, serCtlGet('chan', c, 'net', 'dnp3', 'master-addr'), 32, 63) + '</td></tr>');
  write('<tr><th>Master port</th><td>' + secTextbox('f_master_port', 1, serCtlGet('chan', c, 'net', 'dnp3', 'master-port'), 6, 5) + '</td></tr>');
  write('<tr><th>Connection time-out (s)</th><td>' + secTextbox('f_conn_timeout', 1, serCtlGet('chan', c, 'net', 'dnp3', 'tcp-conn-timeout'), 6, 5) + '</td></tr>');
}
if (func == '5') {
  write('<tr><th>Response time-out (ms)</th><td>' + secTextbox('f_resp_timeout', 1, serCtlGet('chan', c, 'filter', 'modbus', 'resp-timeout'), 6, 5) + '</td></tr>');
  write('<tr><th>Inter-frame time-out (ms)</th><td>' + secTextbox('f_framing_timeout', 1, serCtlGet('chan', c, 'filter', 'modbus', 'framing-timeout'), 6, 5) + '</td></tr>');
  write('<tr><th>Retries</th><td>' + secTextbox('f_retries', 1, serCtlGet('chan', c, 'filter', 'modbus', 'retries'), 4, 3) + '</td></tr>');
}
%>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
