<!DOCTYPE html>
<html lang=en><head><title>Port forwarding</title>
<% varInclude('/header.asp'); %>
<h1>Port forwarding</h1>
<p class=intro>Connections that arrive at the unit on a port are passed on to a device behind it.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var ifaces = qnvGet('iface', 'list', 'enum', 'all');
var protos = '6:TCP,17:UDP';
var e_rows = '';
var e_new = '';
var sentence;
var result = '0';
var a;
var i;
var k;
var p;
var n = qnvGet('firewall', 'port-fwd', 'size');
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  for (i = 0; i < n; i++) {
    if (varCheck('f' + i + '_addr') && varCheck('f' + i + '_delete') == '0') {
      a = qnvSet('firewall', 'port-fwd', 'match', i, 'inc-iface', varGet('f' + i + '_iface'), 1);
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', i, 'proto', varGet('f' + i + '_proto'), 1); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', i, 'dest-port', varGet('f' + i + '_port'), 1); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-addr', i, varGet('f' + i + '_addr')); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-port', i, varGet('f' + i + '_to')); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'enabled', i, varCheck('f' + i + '_enabled')); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'validate', i); }
      if (a != '0') {
        sentence = 'Forward ' + (i + 1) + ' was not taken (code ' + a + ').';
        if (a == '1') { sentence = 'Forward ' + (i + 1) + ': Port must be 1 to 65535, or a range such as 1000-2000.'; }
        if (a == '2') { sentence = 'Forward ' + (i + 1) + ': the source address is not valid.'; }
        if (a == '3') { sentence = 'Forward ' + (i + 1) + ': Forward to must be an IPv4 address, for instance 192.168.1.20.'; }
        if (a == '4') { sentence = 'Forward ' + (i + 1) + ': To port must be 1 to 65535, a range as long as the outside one, or empty.'; }
        if (a == '-10') { sentence = 'Forward ' + (i + 1) + ' was deleted meanwhile: reload the page.'; }
        e_rows = e_rows + sentence + ' ';
        result = a;
      }
    }
  }
  if (result == '0') {
    for (i = n - 1; i >= 0; i--) {
      if (varCheck('f' + i + '_delete')) { a = qnvSet('firewall', 'port-fwd', 'delete', i); if (a != '0') { result = a; e_rows = 'A forward to delete was already gone.'; } }
    }
  }
  if (result == '0' && varCheck('n_addr')) {
    if (n_addr != '') {
      // Both protocols are two forwards, one for each.
      var many = 1;
      if (n_proto == 'both') { many = 2; }
      for (p = 0; p < many; p++) {
        var proto = n_proto;
        if (many == 2) { proto = varEnum(p, '0:6,1:17'); }
        if (result == '0') {
          k = qnvGet('firewall', 'port-fwd', 'add');
          a = qnvSet('firewall', 'port-fwd', 'match', k, 'inc-iface', n_iface, 1);
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', k, 'proto', proto, 1); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', k, 'dest-port', n_port, 1); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-addr', k, n_addr); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-port', k, n_to); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'enabled', k, 1); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'validate', k); }
          if (a != '0') {
            e_new = 'The new forward was not added (code ' + a + ').';
            if (a == '1') { e_new = 'Port must be 1 to 65535, or a range such as 1000-2000.'; }
            if (a == '3') { e_new = 'Forward to must be an IPv4 address, for instance 192.168.1.20.'; }
            if (a == '4') { e_new = 'To port must be 1 to 65535, a range as long as the outside one, or empty.'; }
            qnvSet('firewall', 'port-fwd', 'delete', k);
            result = a;
          }
        }
      }
    }
  }
  if (result != '0') {
    // Nothing of a refused form stays: every forward is read back as stored.
    n = qnvGet('firewall', 'port-fwd', 'size');
    for (i = 0; i < n; i++) { qnvSet('firewall', 'port-fwd', 'rollback', i); }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('firewall', 'queued-reload'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the forwards marked below.</p></div>'); }
}
%>
<form method=post action="/config/firewall.asp">
<input type=hidden name=save value=1>
<section>
<div class=table><table id=port-forwards class=list>
<thead><tr><th>From interface</th><th>Protocol</th><th>Port</th><th>Forward to</th><th>To port</th><th>Enabled</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var count = qnvGet('firewall', 'port-fwd', 'size');
var j;
var c;
var w;
var shown = 0;
for (j = 0; j < count; j++) {
  if (qnvGet('firewall', 'port-fwd', 'valid', j) == '1') {
    shown++;
    w = 'Forward ' + (j + 1);
    c = '';
    if (qnvGet('firewall', 'port-fwd', 'enabled', j) == '1') { c = ' checked'; }
    write('<tr id=fwd' + j + '><td>' + secSelector('f' + j + '_iface', 1, qnvGet('firewall', 'port-fwd', 'match', j, 'inc-iface'), ifaces, 'aria-label="' + w + ': from interface"') + '</td>');
    p = qnvGet('firewall', 'port-fwd', 'match', j, 'proto');
    if (p == '6' || p == '17') { write('<td>' + secSelector('f' + j + '_proto', 1, p, protos, 'aria-label="' + w + ': protocol"') + '</td>'); }
    else { write('<td>' + secSelector('f' + j + '_proto', 1, p, protos + ',' + p + ':IP protocol ' + p, 'aria-label="' + w + ': protocol"') + '</td>'); }
    write('<td>' + secTextbox('f' + j + '_port', 1, qnvGet('firewall', 'port-fwd', 'match', j, 'dest-port-edit'), 12, 11, ' aria-label="' + w + ': port"') + '</td>');
    write('<td>' + secTextbox('f' + j + '_addr', 1, qnvGet('firewall', 'port-fwd', 'dest-addr', j), 16, 15, ' aria-label="' + w + ': forward to"') + '</td>');
    write('<td>' + secTextbox('f' + j + '_to', 1, qnvGet('firewall', 'port-fwd', 'dest-port-edit', j), 12, 11, ' aria-label="' + w + ': to port"') + '</td>');
    write('<td><input type=checkbox name=f' + j + '_enabled value=1 aria-label="' + w + ' enabled"' + c + dis + '></td>');
    if (rw) { write('<td><input type=checkbox name=f' + j + '_delete value=1 aria-label="Delete ' + w + '"></td>'); }
    write('</tr>');
  }
}
if (shown == 0) { write('<tr><td colspan=7>No port forwards.</td></tr>'); }
if (rw) {
  write('<tr><td>' + secSelector('n_iface', 1, '5', ifaces, 'aria-label="New forward: from interface"') + '</td>');
  write('<td>' + txtSelector('n_proto', 1, '6', '6:TCP,17:UDP,both:TCP and UDP', 'aria-label="New forward: protocol"') + '</td>');
  write('<td>' + secTextbox('n_port', 1, '', 12, 11, ' aria-label="New forward: port" placeholder="New: 8080"') + '</td>');
  write('<td>' + secTextbox('n_addr', 1, '', 16, 15, ' aria-label="New forward: forward to" placeholder="192.168.1.20"') + '</td>');
  write('<td>' + secTextbox('n_to', 1, '', 12, 11, ' aria-label="New forward: to port" placeholder="same"') + '</td><td></td><td></td></tr>');
}
%>
</table></div>
<% if (e_rows != '') { write('<span class=err>' + e_rows + '</span>'); } %>
<% if (e_new != '') { write('<span class=err>' + e_new + '</span>'); } %>
<p class=help>Port: the port (or a range such as 1000-2000) the connection arrives on. Forward to: the device's address. To port: its port; empty keeps the same. Fill the last row to add a forward; TCP and UDP adds one for each.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
