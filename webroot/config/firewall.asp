<!DOCTYPE html>
<html lang=en><head><title>Port forwarding</title>
<% varInclude('/header.asp'); %>
<h1>Port forwarding</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  var n = qnvGet('firewall', 'port-fwd', 'size');
  for (i = 0; i < n; i++) {
    if (varCheck('f' + i + '_addr')) {
      a = qnvSet('firewall', 'port-fwd', 'match', i, 'proto', varGet('f' + i + '_proto'), 1); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'match', i, 'dest-port', varGet('f' + i + '_port'), 1); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'dest-addr', i, varGet('f' + i + '_addr')); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'dest-port', i, varGet('f' + i + '_to')); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'enabled', i, varCheck('f' + i + '_enabled')); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'validate', i); if (a != '0') { result = 'forward ' + i + ': ' + a; }
    }
  }
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('f' + i + '_delete')) { a = qnvSet('firewall', 'port-fwd', 'delete', i); if (a != '0') { result = a; } }
  }
  if (varCheck('n_addr')) {
    if (n_addr != '' && varLib('strstr', ',' + qnvGet('iface', 'list', 'enum', 'all') + ',', ',' + varGet('n_iface') + ':') != '1') {
      result = 'new forward: this unit has no interface ' + varGet('n_iface');
    } else if (n_addr != '') {
      var k = qnvGet('firewall', 'port-fwd', 'add');
      a = qnvSet('firewall', 'port-fwd', 'match', k, 'inc-iface', varGet('n_iface'), 1); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'match', k, 'proto', n_proto, 1); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'match', k, 'dest-port', n_port, 1); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'dest-addr', k, n_addr); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'dest-port', k, n_to); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'enabled', k, 1); if (a != '0') { result = a; }
      a = qnvSet('firewall', 'port-fwd', 'validate', k); if (a != '0') { result = 'new forward: ' + a; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('firewall', 'queued-reload'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/firewall.asp">
<input type=hidden name=save value=1>
<table id=port-forwards>
<tr><th>Protocol</th><th>Port</th><th>Forward to</th><th>To port</th><th>Enabled</th><th>Delete</th></tr>
<%
var count = qnvGet('firewall', 'port-fwd', 'size');
var j;
for (j = 0; j < count; j++) {
  if (qnvGet('firewall', 'port-fwd', 'valid', j) == '1') {
    write('<tr><td>' + secTextbox('f' + j + '_proto', 1, qnvGet('firewall', 'port-fwd', 'match', j, 'proto'), 4, 3) + '</td>');
    write('<td>' + secTextbox('f' + j + '_port', 1, qnvGet('firewall', 'port-fwd', 'match', j, 'dest-port-edit'), 12, 11) + '</td>');
    write('<td>' + secTextbox('f' + j + '_addr', 1, qnvGet('firewall', 'port-fwd', 'dest-addr', j), 16, 15) + '</td>');
    write('<td>' + secTextbox('f' + j + '_to', 1, qnvGet('firewall', 'port-fwd', 'dest-port-edit', j), 6, 5) + '</td>');
    write('<td>' + secCheckbox('f' + j + '_enabled', 1, 1, qnvGet('firewall', 'port-fwd', 'enabled', j)) + '</td>');
    write('<td>' + secCheckbox('f' + j + '_delete', 1, 1, 0) + '</td></tr>');
  }
}
%>
<%
// A new forward arrives on one of the unit's own interfaces, by default its
// first wide-area one.
var wide = ',' + qnvGet('iface', 'list', 'enum', 'ext') + ',';
var fromIface = 0;
var id;
for (id = 49; id >= 0; id--) {
  if (varLib('strstr', wide, ',' + id + ':') == '1') { fromIface = id; }
}
%>
<tr><td><% write(secTextbox('n_proto', 1, '6', 4, 3)); %></td><td><% write(secTextbox('n_port', 1, '', 12, 11)); %></td><td><% write(secTextbox('n_addr', 1, '', 16, 15)); %></td><td><% write(secTextbox('n_to', 1, '', 6, 5)); %></td><td>(new, from <% write(secSelector('n_iface', 1, fromIface, qnvGet('iface', 'list', 'enum', 'all'))); %>)</td><td></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
