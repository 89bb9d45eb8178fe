<!DOCTYPE html>
<html lang=en><head><title>Serial port</title>
<% varInclude('/header.asp'); %>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var c = varGet('chan');
if (c == '' || c == 'bad var') { c = '0'; }
// Only a port of this unit: anything else shows port 0.
if (serCtlGet('chan', c, 'name') == '-10') { c = '0'; }
var funcs = '0:Off,1:Raw TCP or UDP,2:Modem emulation,3:DNP3 gateway,4:Telnet (RFC 2217) server,5:Modbus gateway,100:Circuit-switched calls (modem),101:Circuit-switched calls (raw),102:PPP server,103:PPP dial-out';
var func = serCtlGet('chan', c, 'func');
var name = serCtlGet('chan', c, 'name');
var e = '';
var bad = '';
var a;
var result = '0';
var port = ' inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 0 to 65535"';
write('<h1>Serial port ' + name + '</h1>');
write('<p class=intro>Runs: ' + varEnum(func, funcs) + '. The function is chosen on the <a href="/config/serial.asp">Serial ports</a> page.</p>');
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  if (func == '1') {
    a = serCtlSet('chan', c, 'net', 'raw', 'net-type', varGet('f_net_type')); if (a != '0') { result = a; bad = 'Protocol'; }
    a = serCtlSet('chan', c, 'net', 'raw', 'net-dir', varGet('f_net_dir')); if (a != '0') { result = a; bad = 'Direction'; }
    a = serCtlSet('chan', c, 'net', 'raw', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; bad = 'Listen port'; }
    a = serCtlSet('chan', c, 'net', 'raw', 'connect-addr', varGet('f_connect_addr')); if (a != '0') { result = a; bad = 'Destination host'; }
    a = serCtlSet('chan', c, 'net', 'raw', 'connect-port', varGet('f_connect_port')); if (a != '0') { result = a; bad = 'Destination port'; }
    a = serCtlSet('chan', c, 'net', 'raw', 'conn-retry', varGet('f_retry')); if (a != '0') { result = a; bad = 'Time between attempts'; }
    a = serCtlSet('chan', c, 'net', 'raw', 'accept-new', varCheck('f_accept_new')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'net', 'raw', 'reply-to-last-source', varCheck('f_reply_last')); if (a != '0') { result = a; }
  }
  if (func == '2') {
    a = serCtlSet('chan', c, 'net', 'modem', 'dial-mode', varGet('f_dial_mode')); if (a != '0') { result = a; bad = 'Dial'; }
    a = serCtlSet('chan', c, 'net', 'modem', 'connect-addr', varGet('f_connect_addr')); if (a != '0') { result = a; bad = 'Destination host'; }
    a = serCtlSet('chan', c, 'net', 'modem', 'connect-port', varGet('f_connect_port')); if (a != '0') { result = a; bad = 'Destination port'; }
    a = serCtlSet('chan', c, 'net', 'modem', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; bad = 'Listen port'; }
    a = serCtlSet('chan', c, 'net', 'modem', 'can-listen', varCheck('f_can_listen')); if (a != '0') { result = a; }
    a = serCtlSet('chan', c, 'serial', 'modem', 'rings', varGet('f_rings')); if (a != '0') { result = a; bad = 'Rings before answering'; }
  }
  if (func == '3') {
    a = serCtlSet('chan', c, 'net', 'dnp3', 'station-type', varGet('f_station_type')); if (a != '0') { result = a; bad = 'Network side'; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; bad = 'Listen port'; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'master-addr', varGet('f_master_addr')); if (a != '0') { result = a; bad = 'Master host'; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'master-port', varGet('f_master_port')); if (a != '0') { result = a; bad = 'Master port'; }
    a = serCtlSet('chan', c, 'net', 'dnp3', 'tcp-conn-timeout', varGet('f_conn_timeout')); if (a != '0') { result = a; bad = 'Connection time-out'; }
  }
  if (func == '4') {
    if (varCheck('f_listen_port')) { a = serCtlSet('chan', c, 'net', 'telnet', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; bad = 'Listen port'; } }
    a = serCtlSet('chan', c, 'net', 'telnet', 'accept-new', varCheck('f_accept_new')); if (a != '0') { result = a; }
  }
  if (func == '5') {
    if (varCheck('f_listen_port')) { a = serCtlSet('chan', c, 'net', 'modbus', 'listen-port', varGet('f_listen_port')); if (a != '0') { result = a; bad = 'Listen port'; } }
    a = serCtlSet('chan', c, 'filter', 'modbus', 'resp-timeout', varGet('f_resp_timeout')); if (a != '0') { result = a; bad = 'Response time-out'; }
    a = serCtlSet('chan', c, 'filter', 'modbus', 'framing-timeout', varGet('f_framing_timeout')); if (a != '0') { result = a; bad = 'Time between frames'; }
    a = serCtlSet('chan', c, 'filter', 'modbus', 'retries', varGet('f_retries')); if (a != '0') { result = a; bad = 'Retries'; }
  }
  if (result == '-1') {
    if (bad == 'Destination port' || bad == 'Listen port' || bad == 'Master port') { e = bad + ' must be 0 to 65535.'; }
    else if (bad == 'Destination host' || bad == 'Master host') { e = bad + ' may not hold a semicolon, an equals sign or control characters.'; }
    else { e = bad + ' is out of range.'; }
  } else if (result != '0') { e = bad + ' was not taken (code ' + result + ').'; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = serCtlSet('chan', c, 'restart'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e + '</p></div>'); }
}
if (varCheck('snap') && rw == '1') { qnvSet('serial', 'line-state-snap', c); }
var kind = qnvGet('serial', 'type', c);
%>
<section>
<h2>Port</h2>
<table class=props id=status>
<tr><th>Wired as</th><td id=type><% if (kind == 'dte') { write('DTE (like a computer)'); } else if (kind == 'dce') { write('DCE (like a modem)'); } else { write('Unknown'); } %></td></tr>
<tr><th>Hardware</th><td id=fault><% v = qnvGet('serial', 'hw-fault', c); if (v == '0') { write('<span class="state good">No fault</span>'); } else { write('<span class="state bad">Fault</span> <span class=code>code ' + v + '</span>'); } %></td></tr>
<tr><th>Line now</th><td><% write(serCtlGet('chan', c, 'serial', 'port', 'summary')); %></td></tr>
<tr><th>Received</th><td id=rx><% write(qnvGet('serial', 'bytes', c, 'rx')); %> bytes</td></tr>
<tr><th>Sent</th><td id=tx><% write(qnvGet('serial', 'bytes', c, 'tx')); %> bytes</td></tr>
<tr><th>Control lines</th><td id=lines><%
write('rts=' + qnvGet('serial', 'line-state', c, 'rts') + ' cts=' + qnvGet('serial', 'line-state', c, 'cts'));
write(' dtr=' + qnvGet('serial', 'line-state', c, 'dtr') + ' dsr=' + qnvGet('serial', 'line-state', c, 'dsr'));
write(' cd=' + qnvGet('serial', 'line-state', c, 'dcd-in') + ' ri=' + qnvGet('serial', 'line-state', c, 'ri-in'));
%></td></tr>
</table>
<p class=help>Control lines: 1 is asserted, 0 not, as read at the last snapshot<% if (rw) { write(' (<a id=snap href="/config/serial-port.asp?chan=' + c + '&amp;snap=1">take one now</a>)'); } %>.</p>
</section>
<form method=post action="/config/serial-port.asp">
<input type=hidden name=save value=1>
<% write('<input type=hidden name=chan value=' + c + '>'); %>
<section id=settings>
<h2>Settings of the function</h2>
<%
var on;
if (func == '1') {
  write('<div class=field><label for=f_net_type>Protocol</label><div>' + secSelector('f_net_type', 1, serCtlGet('chan', c, 'net', 'raw', 'net-type'), '1:TCP,2:UDP', 'id=f_net_type') + '</div></div>');
  write('<div class=field><label for=f_net_dir>Direction (TCP)</label><div>' + secSelector('f_net_dir', 1, serCtlGet('chan', c, 'net', 'raw', 'net-dir'), '0:Connect to the destination,1:Listen for a connection,2:Both', 'id=f_net_dir') + '</div></div>');
  write('<div class=field><label for=f_listen_port>Listen port</label><div>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'raw', 'listen-port'), 6, 5, ' id=f_listen_port' + port) + '<p class=help>TCP or UDP port of the unit that takes the connection or datagrams.</p></div></div>');
  write('<div class=field><label for=f_connect_addr>Destination host</label><div>' + secTextbox('f_connect_addr', 1, serCtlGet('chan', c, 'net', 'raw', 'connect-addr'), 32, 63, ' id=f_connect_addr') + '<p class=help>Host name or address the port connects or sends to.</p></div></div>');
  write('<div class=field><label for=f_connect_port>Destination port</label><div>' + secTextbox('f_connect_port', 1, serCtlGet('chan', c, 'net', 'raw', 'connect-port'), 6, 5, ' id=f_connect_port' + port) + '</div></div>');
  write('<div class=field><label for=f_retry>Time between attempts</label><div>' + secTextbox('f_retry', 1, serCtlGet('chan', c, 'net', 'raw', 'conn-retry'), 6, 5, ' id=f_retry inputmode=numeric') + '<span class=unit>seconds</span><p class=help>At least 10.</p></div></div>');
  on = ''; if (serCtlGet('chan', c, 'net', 'raw', 'accept-new') == '1') { on = ' checked'; }
  write('<div class=field><label for=f_accept_new>A new connection replaces the current one</label><div><input type=checkbox name=f_accept_new id=f_accept_new value=1' + on + dis + '></div></div>');
  on = ''; if (serCtlGet('chan', c, 'net', 'raw', 'reply-to-last-source') == '1') { on = ' checked'; }
  write('<div class=field><label for=f_reply_last>UDP: answer the last sender</label><div><input type=checkbox name=f_reply_last id=f_reply_last value=1' + on + dis + '></div></div>');
} else if (func == '2') {
  write('<div class=field><label for=f_dial_mode>Dial</label><div>' + secSelector('f_dial_mode', 1, serCtlGet('chan', c, 'net', 'modem', 'dial-mode'), '0:Fixed destination,1:From the dial string,2:From the phone book', 'id=f_dial_mode') + '<p class=help>Where an ATD command connects to.</p></div></div>');
  write('<div class=field><label for=f_connect_addr>Destination host</label><div>' + secTextbox('f_connect_addr', 1, serCtlGet('chan', c, 'net', 'modem', 'connect-addr'), 32, 63, ' id=f_connect_addr') + '<p class=help>For a fixed destination.</p></div></div>');
  write('<div class=field><label for=f_connect_port>Destination port</label><div>' + secTextbox('f_connect_port', 1, serCtlGet('chan', c, 'net', 'modem', 'connect-port'), 6, 5, ' id=f_connect_port' + port) + '</div></div>');
  on = ''; if (serCtlGet('chan', c, 'net', 'modem', 'can-listen') == '1') { on = ' checked'; }
  write('<div class=field><label for=f_can_listen>Accept calls from the network</label><div><input type=checkbox name=f_can_listen id=f_can_listen value=1' + on + dis + '><p class=help>A connection to the listen port rings the device.</p></div></div>');
  write('<div class=field><label for=f_listen_port>Listen port</label><div>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'modem', 'listen-port'), 6, 5, ' id=f_listen_port' + port) + '</div></div>');
  write('<div class=field><label for=f_rings>Rings before answering</label><div>' + secTextbox('f_rings', 1, serCtlGet('chan', c, 'serial', 'modem', 'rings'), 4, 3, ' id=f_rings inputmode=numeric') + '</div></div>');
} else if (func == '3') {
  write('<div class=field><label for=f_station_type>Network side</label><div>' + secSelector('f_station_type', 1, serCtlGet('chan', c, 'net', 'dnp3', 'station-type'), '0:TCP: listen for the master,1:TCP: connect to the master,2:UDP', 'id=f_station_type') + '</div></div>');
  write('<div class=field><label for=f_listen_port>Listen port</label><div>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'dnp3', 'listen-port'), 6, 5, ' id=f_listen_port' + port) + '<p class=help>20000 is DNP3\'s own port.</p></div></div>');
  write('<div class=field><label for=f_master_addr>Master host</label><div>' + secTextbox('f_master_addr', 1, serCtlGet('chan', c, 'net', 'dnp3', 'master-addr'), 32, 63, ' id=f_master_addr') + '<p class=help>Host name or address of the DNP3 master; empty accepts any.</p></div></div>');
  write('<div class=field><label for=f_master_port>Master port</label><div>' + secTextbox('f_master_port', 1, serCtlGet('chan', c, 'net', 'dnp3', 'master-port'), 6, 5, ' id=f_master_port' + port) + '</div></div>');
  write('<div class=field><label for=f_conn_timeout>Connection time-out</label><div>' + secTextbox('f_conn_timeout', 1, serCtlGet('chan', c, 'net', 'dnp3', 'tcp-conn-timeout'), 6, 5, ' id=f_conn_timeout inputmode=numeric') + '<span class=unit>seconds</span><p class=help>At least 10.</p></div></div>');
} else if (func == '4') {
  write('<div class=field><label for=f_listen_port>Listen port</label><div>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'telnet', 'listen-port'), 6, 5, ' id=f_listen_port' + port) + '</div></div>');
  on = ''; if (serCtlGet('chan', c, 'net', 'telnet', 'accept-new') == '1') { on = ' checked'; }
  write('<div class=field><label for=f_accept_new>A new connection replaces the current one</label><div><input type=checkbox name=f_accept_new id=f_accept_new value=1' + on + dis + '></div></div>');
} else if (func == '5') {
  write('<div class=field><label for=f_listen_port>Listen port</label><div>' + secTextbox('f_listen_port', 1, serCtlGet('chan', c, 'net', 'modbus', 'listen-port'), 6, 5, ' id=f_listen_port' + port) + '<p class=help>502 is Modbus TCP\'s own port.</p></div></div>');
  write('<div class=field><label for=f_resp_timeout>Response time-out</label><div>' + secTextbox('f_resp_timeout', 1, serCtlGet('chan', c, 'filter', 'modbus', 'resp-timeout'), 6, 5, ' id=f_resp_timeout inputmode=numeric') + '<span class=unit>ms</span><p class=help>How long a serial device may take to answer; at least 100.</p></div></div>');
  write('<div class=field><label for=f_framing_timeout>Time between frames</label><div>' + secTextbox('f_framing_timeout', 1, serCtlGet('chan', c, 'filter', 'modbus', 'framing-timeout'), 6, 5, ' id=f_framing_timeout inputmode=numeric') + '<span class=unit>ms</span><p class=help>Silence that ends a frame on the line; at least 10.</p></div></div>');
  write('<div class=field><label for=f_retries>Retries</label><div>' + secTextbox('f_retries', 1, serCtlGet('chan', c, 'filter', 'modbus', 'retries'), 4, 3, ' id=f_retries inputmode=numeric') + '</div></div>');
} else {
  write('<p id=no-settings>This function has no settings of its own here.</p>');
}
if (e != '') { write('<span class=err>' + e + '</span>'); }
%>
</section>
<% if (rw && func != '0' && func != '100' && func != '101' && func != '102' && func != '103') { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
