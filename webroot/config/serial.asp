<!DOCTYPE html>
<html lang=en><head><title>Serial ports</title>
<% varInclude('/header.asp'); %>
<h1>Serial ports</h1>
<%
var count = serCtlGet('count');
var i;
if (varCheck('save')) {
  var result = '0';
  var a;
  for (i = 0; i < count; i++) {
    if (varCheck('f' + i)) {
      a = serCtlSet('chan', i, 'func', varGet('f' + i)); if (a != '0') { result = a; }
      a = serCtlSet('chan', i, 'serial', 'port', 'baud', varGet('b' + i)); if (a != '0') { result = a; }
      a = serCtlSet('chan', i, 'serial', 'port', 'bits', varGet('d' + i)); if (a != '0') { result = a; }
      a = serCtlSet('chan', i, 'serial', 'port', 'parity', varGet('p' + i)); if (a != '0') { result = a; }
      a = serCtlSet('chan', i, 'serial', 'port', 'stop', varGet('s' + i)); if (a != '0') { result = a; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') {
    for (i = 0; i < count; i++) { serCtlSet('chan', i, 'restart'); }
    write('<p id=result>Saved.</p>');
  } else {
    write('<p id=result>Not saved: ' + result + '</p>');
  }
}
%>
<form method=post action="/config/serial.asp">
<input type=hidden name=save value=1>
<table id=ports>
<tr><th>Port</th><th>Function</th><th>Network</th><th>State</th><th>Peer</th><th>Up</th><th>Line</th><th>Speed</th><th>Data bits</th><th>Parity</th><th>Stop bits</th></tr>
<%
for (i = 0; i < count; i++) {
  write('<tr id=chan' + i + '><td><a href="/config/serial-port.asp?chan=' + i + '">' + serCtlGet('chan', i, 'name') + '</a></td>');
  write('<td>' + secTextbox('f' + i, 1, serCtlGet('chan', i, 'func'), 4, 3) + '</td>');
  write('<td class=summary>' + serCtlGet('chan', i, 'net', 'summary') + '</td>');
  write('<td>' + serCtlGet('chan', i, 'net', 'data', 'state') + '</td>');
  write('<td>' + serCtlGet('chan', i, 'net', 'data', 'remote-addr') + '</td>');
  write('<td>' + serCtlGet('chan', i, 'net', 'data', 'uptime') + '</td>');
  write('<td class=line>' + serCtlGet('chan', i, 'serial', 'port', 'summary') + '</td>');
  write('<td>' + serCtlGet('chan', i, 'serial', 'port', 'baud-selector', 'b' + i, 300, 230400) + '</td>');
  write('<td>' + secTextbox('d' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'bits'), 2, 1) + '</td>');
  write('<td>' + secSelector('p' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'parity'), '0:None,1:Odd,2:Even') + '</td>');
  write('<td>' + secTextbox('s' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'stop'), 2, 1) + '</td></tr>');
}
%>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
