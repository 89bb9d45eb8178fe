<!DOCTYPE html>
<html lang=en><head><title>Serial ports</title>
<% varInclude('/header.asp'); %>
<h1>Serial ports</h1>
<p class=intro>What each serial port does, and its line settings. A port's name leads to its function's own settings.</p>
<%
var rw = authGet('access', 'rw') == '1';
var count = serCtlGet('count');
var i;
var e_ports = '';
var fn;
var offered;
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = '0';
  var a;
  for (i = 0; i < count; i++) {
    if (varCheck('f' + i)) {
      a = serCtlSet('chan', i, 'func', varGet('f' + i));
      if (a == '0') { a = serCtlSet('chan', i, 'serial', 'port', 'baud', varGet('b' + i)); }
      if (a == '0') { a = serCtlSet('chan', i, 'serial', 'port', 'bits', varGet('d' + i)); }
      if (a == '0') { a = serCtlSet('chan', i, 'serial', 'port', 'parity', varGet('p' + i)); }
      if (a == '0') { a = serCtlSet('chan', i, 'serial', 'port', 'stop', varGet('s' + i)); }
      if (a == '0' && varCheck('h' + i)) { a = serCtlSet('chan', i, 'serial', 'port', 'flow', varGet('h' + i)); }
      if (a != '0') { result = a; e_ports = e_ports + 'Port ' + serCtlGet('chan', i, 'name') + ' was not taken (code ' + a + '). '; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') {
    for (i = 0; i < count; i++) { serCtlSet('chan', i, 'restart'); }
    write('<div class="result saved"><p id=result>Saved.</p></div>');
  } else {
    write('<div class="result failed"><p id=result>Not saved: correct the ports marked below.</p></div>');
  }
}
%>
<form method=post action="/config/serial.asp">
<input type=hidden name=save value=1>
<section>
<div class=table><table id=ports class=list>
<thead><tr><th>Port</th><th>Function</th><th>Connection</th><th>Line</th><th>Speed</th><th>Data bits</th><th>Parity</th><th>Stop bits</th><th>Flow control</th></tr></thead>
<%
var name;
var st;
for (i = 0; i < count; i++) {
  name = serCtlGet('chan', i, 'name');
  fn = serCtlGet('chan', i, 'func');
  // The functions this port can run, by what the port offers.
  var kinds = qnvGet('serial', 'enum', i, 1);
  offered = '0:Off';
  if (varLib('strstr', kinds, ':Raw TCP') == 1) { offered = offered + ',1:Raw TCP or UDP'; }
  if (varLib('strstr', kinds, ':Modem Emulator') == 1) { offered = offered + ',2:Modem emulation'; }
  if (varLib('strstr', kinds, ':DNP3') == 1) { offered = offered + ',3:DNP3 gateway'; }
  if (varLib('strstr', kinds, ':Telnet') == 1) { offered = offered + ',4:Telnet (RFC 2217) server'; }
  if (varLib('strstr', kinds, ':Modbus') == 1) { offered = offered + ',5:Modbus gateway'; }
  if (varLib('strstr', kinds, ':PPP Server') == 1) { offered = offered + ',102:PPP server'; }
  if (varLib('strstr', kinds, ':PPP Dialout') == 1) { offered = offered + ',103:PPP dial-out'; }
  if (fn == '100' || fn == '101') { offered = offered + ',' + fn + ':Circuit-switched calls'; }
  st = serCtlGet('chan', i, 'net', 'data', 'state');
  if (st == '2') { st = '<span class="state good">Connected</span> <span class=code>' + serCtlGet('chan', i, 'net', 'data', 'remote-addr') + ', for ' + serCtlGet('chan', i, 'net', 'data', 'uptime') + '</span>'; }
  else if (st == '1') { st = '<span class="state warn">Connecting</span>'; }
  else { st = '<span class=state>None</span>'; }
  write('<tr id=chan' + i + '><td><a href="/config/serial-port.asp?chan=' + i + '">' + name + '</a></td>');
  write('<td>' + secSelector('f' + i, 1, fn, offered, 'aria-label="Port ' + name + ': function"') + '<p class="help summary">' + serCtlGet('chan', i, 'net', 'summary') + '</p></td>');
  write('<td>' + st + '</td>');
  write('<td class=line>' + serCtlGet('chan', i, 'serial', 'port', 'summary') + '</td>');
  if (rw) { write('<td><label><span class=sr-only>Port ' + name + ': speed in bit/s</span>' + serCtlGet('chan', i, 'serial', 'port', 'baud-selector', 'b' + i, 300, 230400) + '</label></td>'); }
  else { write('<td>' + serCtlGet('chan', i, 'serial', 'port', 'baud') + ' bit/s</td>'); }
  write('<td>' + secSelector('d' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'bits'), '5:5,6:6,7:7,8:8', 'aria-label="Port ' + name + ': data bits"') + '</td>');
  write('<td>' + secSelector('p' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'parity'), '0:None,1:Odd,2:Even', 'aria-label="Port ' + name + ': parity"') + '</td>');
  write('<td>' + secSelector('s' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'stop'), '1:1,2:2', 'aria-label="Port ' + name + ': stop bits"') + '</td>');
  write('<td>' + secSelector('h' + i, 1, serCtlGet('chan', i, 'serial', 'port', 'flow'), '0:None,1:Hardware (RTS/CTS),2:Software (XON/XOFF),3:Both', 'aria-label="Port ' + name + ': flow control"') + '</td></tr>');
}
if (count == '0') { write('<tr><td colspan=9>This unit has no serial ports.</td></tr>'); }
%>
</table></div>
<% if (e_ports != '') { write('<span class=err>' + e_ports + '</span>'); } %>
<p class=help>Line: the settings the port runs with now. A port restarts with new settings when they are saved.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
