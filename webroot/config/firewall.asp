<!DOCTYPE html>
<html lang=en><head><title>Firewall</title>
<% varInclude('/header.asp'); %>
<h1>Firewall</h1>
<p class=intro>Port forwards pass connections that arrive at the unit on to a device behind it; custom filters and NAT entries add rules of their own; the packet filters and the service access say what reaches the unit.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var ifaces = qnvGet('iface', 'list', 'enum', 'all');
// A forward may come only from an interface the unit has now: one from any
// other is taken out when the configuration is saved.
var known = ',' + ifaces + ',';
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
      if (a == '0' && varLib('strstr', known, ',' + varGet('f' + i + '_iface') + ':') != '1') { a = 'iface'; }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', i, 'proto', varGet('f' + i + '_proto'), 1); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', i, 'dest-port', varGet('f' + i + '_port'), 1); }
      if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-addr', i, varGet('f' + i + '_addr')); if (a == '-12') { a = '3'; } }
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
        if (a == 'iface') { sentence = 'Forward ' + (i + 1) + ': From interface must be one of this unit\'s.'; }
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
          if (a == '0' && varLib('strstr', known, ',' + n_iface + ':') != '1') { a = 'iface'; }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', k, 'proto', proto, 1); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'match', k, 'dest-port', n_port, 1); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-addr', k, n_addr); if (a == '-12') { a = '3'; } }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'dest-port', k, n_to); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'enabled', k, 1); }
          if (a == '0') { a = qnvSet('firewall', 'port-fwd', 'validate', k); }
          if (a != '0') {
            e_new = 'The new forward was not added (code ' + a + ').';
            if (a == '1') { e_new = 'Port must be 1 to 65535, or a range such as 1000-2000.'; }
            if (a == '3') { e_new = 'Forward to must be an IPv4 address, for instance 192.168.1.20.'; }
            if (a == '4') { e_new = 'To port must be 1 to 65535, a range as long as the outside one, or empty.'; }
            if (a == 'iface') { e_new = 'From interface must be one of this unit\'s.'; }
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
<%
// The other lists of the firewall: each has a form of its own.
var asked = '';
if (varCheck('save_filters')) { asked = 'cust-filters'; }
if (varCheck('save_nat')) { asked = 'cust-nat'; }
if (varCheck('save_pf')) { asked = 'pkt-filter'; }
if (varCheck('save_sa')) { asked = 'service-access'; }
var e_list = '';
var e_add = '';
var lst;
var px;
var m;
var v;
var on;
var key;
var rows;
var made;
if (asked != '' && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (asked == 'cust-filters' || asked == 'cust-nat') {
  lst = asked;
  rows = qnvGet('firewall', lst, 'size');
  // Each row of the form, then the new one (prefix "n"), in the list's own
  // keys; the match criteria are the same for both lists.
  for (i = 0; i <= rows; i++) {
    px = 'x' + i;
    if (i == rows) { px = 'xn'; }
    k = i;
    made = 0;
    a = '0';
    if (i == rows && varCheck(px + '_proto')) {
      // A new row counts once any criterion is given.
      if (varGet(px + '_in') != '-1' || varGet(px + '_out') != '-1' || varGet(px + '_proto') != '-1' || varGet(px + '_src') != '' || varGet(px + '_sport') != '' || varGet(px + '_dst') != '' || varGet(px + '_dport') != '') {
        k = qnvGet('firewall', lst, 'add');
        made = 1;
      }
    }
    if ((i < rows && varCheck(px + '_proto') && varCheck(px + '_delete') == '0') || made == 1) {
      for (m = 0; m < 7; m++) {
        key = varEnum(m, '0:inc-iface,1:out-iface,2:proto,3:src-addr,4:src-port,5:dest-addr,6:dest-port');
        v = varGet(px + varEnum(m, '0:_in,1:_out,2:_proto,3:_src,4:_sport,5:_dst,6:_dport'));
        on = 1;
        if (m < 3 && v == '-1') { on = 0; }
        if (m >= 3 && v == '') { on = 0; }
        if (a == '0') {
          a = qnvSet('firewall', lst, 'match', k, key, v, on);
          if (a == '-10' && (m == 3 || m == 5) && qnvGet('firewall', lst, 'valid', k) != '-10') {
            if (lst == 'cust-filters') { a = varEnum(m, '3:1,5:3'); } else { a = varEnum(m, '3:2,5:4'); }
          }
        }
      }
      if (lst == 'cust-filters') {
        if (a == '0') { a = qnvSet('firewall', lst, 'chain', k, varGet(px + '_chain')); }
        if (a == '0') { a = qnvSet('firewall', lst, 'action', k, varGet(px + '_action')); }
      } else {
        if (a == '0') { a = qnvSet('firewall', lst, 'nat-action', k, varGet(px + '_type')); }
        if (a == '0') { a = qnvSet('firewall', lst, 'chain', k, varGet(px + '_dir')); }
        if (a == '0') { a = qnvSet('firewall', lst, 'target-iface', k, varGet(px + '_tiface')); }
        if (a == '0') { a = qnvSet('firewall', lst, 'target-addr', k, varGet(px + '_taddr')); }
        if (a == '0') { a = qnvSet('firewall', lst, 'target-port', k, varGet(px + '_tport')); }
        if (a == '0') { a = qnvSet('firewall', lst, 'drop-original', k, varCheck(px + '_drop')); }
      }
      if (a == '0') {
        v = 1;
        if (made == 0) { v = varCheck(px + '_enabled'); }
        a = qnvSet('firewall', lst, 'enabled', k, v);
      }
      if (a == '0') { a = qnvSet('firewall', lst, 'validate', k); }
      if (a != '0') {
        sentence = 'Entry ' + (k + 1) + ' was not taken (code ' + a + ').';
        if (lst == 'cust-filters') {
          if (a == '1') { sentence = 'Entry ' + (k + 1) + ': Source must be an IPv4 address or network, for instance 192.168.1.0/24.'; }
          if (a == '2') { sentence = 'Entry ' + (k + 1) + ': Source port must be 1 to 65535 or a range, with TCP or UDP.'; }
          if (a == '3') { sentence = 'Entry ' + (k + 1) + ': Destination must be an IPv4 address or network.'; }
          if (a == '4') { sentence = 'Entry ' + (k + 1) + ': Destination port must be 1 to 65535 or a range, with TCP or UDP.'; }
          if (a == '5') { sentence = 'Entry ' + (k + 1) + ': give at least one thing the packets must match.'; }
        } else {
          if (a == '1') { sentence = 'Entry ' + (k + 1) + ': destination NAT applies to traffic that arrives or that the unit sends.'; }
          if (a == '2') { sentence = 'Entry ' + (k + 1) + ': Source must be an IPv4 address or network, for instance 192.168.1.0/24.'; }
          if (a == '3') { sentence = 'Entry ' + (k + 1) + ': Source port must be 1 to 65535 or a range, with TCP or UDP.'; }
          if (a == '4') { sentence = 'Entry ' + (k + 1) + ': Destination must be an IPv4 address or network.'; }
          if (a == '5') { sentence = 'Entry ' + (k + 1) + ': Destination port must be 1 to 65535 or a range, with TCP or UDP.'; }
          if (a == '6') { sentence = 'Entry ' + (k + 1) + ': Translate to needs an interface or an address.'; }
          if (a == '7') { sentence = 'Entry ' + (k + 1) + ': give at least one thing the packets must match.'; }
          if (a == '-12') { sentence = 'Entry ' + (k + 1) + ': Or to address must be an IPv4 address or a range, for instance 10.0.0.5 - 10.0.0.9.'; }
        }
        if (a == '-10') { sentence = 'Entry ' + (k + 1) + ' was deleted meanwhile: reload the page.'; }
        if (made == 1) { e_add = 'The new entry was not added: ' + sentence; qnvSet('firewall', lst, 'delete', k); }
        else { e_list = e_list + sentence + ' '; }
        result = a;
      }
    }
  }
  if (result == '0') {
    for (i = rows - 1; i >= 0; i--) {
      if (varCheck('x' + i + '_delete')) { a = qnvSet('firewall', lst, 'delete', i); if (a != '0') { result = a; e_list = 'An entry to delete was already gone.'; } }
    }
  }
  if (result != '0') {
    // A refused form leaves every entry as stored.
    rows = qnvGet('firewall', lst, 'size');
    for (i = 0; i < rows; i++) { qnvSet('firewall', lst, 'rollback', i); }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('firewall', 'queued-reload'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the entries marked below.</p></div>'); }
} else if (asked == 'pkt-filter') {
  rows = varGet('pf_rows');
  for (i = 0; i < rows; i++) {
    px = 'pf' + i;
    if (varCheck(px + '_id')) {
      for (m = 0; m < 16; m++) {
        key = varEnum(m, '0:def-policy,1:syn-flood,2:tcp-flags,3:icmp-limit,4:icmp-types,5:qnv-web,6:web-port,7:qnv-web-sec,8:web-sec-port,9:qnv-telnet,10:telnet-port,11:qnv-ssh,12:ssh-port,13:qnv-snmp,14:snmp-port,15:qnv-icmp');
        if (m == 0 || m == 6 || m == 8 || m == 10 || m == 12 || m == 14) { v = varGet(px + '_' + m); } else { v = varCheck(px + '_' + m); }
        a = qnvSet('firewall', 'pkt-filter', key, varGet(px + '_cls'), varGet(px + '_id'), v);
        if (a != '0') { result = a; e_list = 'The filter of ' + varGet(px + '_name') + ' was not taken (code ' + a + ').'; }
      }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('firewall', 'queued-reload'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e_list + '</p></div>'); }
} else if (asked == 'service-access') {
  rows = qnvGet('firewall', 'service-access', 'count');
  var wans = qnvGet('iface', 'list', 'count', 'ext');
  var wmap = qnvGet('iface', 'list', 'map', 'ext');
  for (i = 0; i < rows; i++) {
    if (varCheck('sa' + i + '_shown')) {
      for (m = 0; m < wans; m++) {
        v = varEnum(m, wmap);
        qnvSet('firewall', 'service-access', i, 0, v, varCheck('sa' + i + '_w' + v));
      }
      for (m = 0; m < 5; m++) { qnvSet('firewall', 'service-access', i, 1, m, varCheck('sa' + i + '_c' + m)); }
    }
  }
  result = qnvSet('commit');
  if (result == '0') { result = qnvSet('firewall', 'queued-reload'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved (code ' + result + ').</p></div>'); }
}
%>
<form method=post action="/config/firewall.asp">
<input type=hidden name=save value=1>
<section id=forwards>
<h2>Port forwards</h2>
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
  // A new forward arrives by default on the unit's first wide-area
  // interface.
  var wide = ',' + qnvGet('iface', 'list', 'enum', 'ext') + ',';
  var fromIface = 0;
  var id;
  for (id = 49; id >= 0; id--) {
    if (varLib('strstr', wide, ',' + id + ':') == '1') { fromIface = id; }
  }
  write('<tr><td>' + secSelector('n_iface', 1, fromIface, ifaces, 'aria-label="New forward: from interface"') + '</td>');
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
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save the forwards"></div>'); } %>
</form>
<form method=post action="/config/firewall.asp">
<input type=hidden name=save_filters value=1>
<section id=custom-filters>
<h2>Custom filters</h2>
<div class=table><table id=filters class=list>
<thead><tr><th>Traffic</th><th>From interface</th><th>To interface</th><th>Protocol</th><th>Source</th><th>Source port</th><th>Destination</th><th>Destination port</th><th>Action</th><th>Enabled</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var chains = '0:Passing through,1:To the unit,2:From the unit';
var anyiface = '-1:Any,' + ifaces;
var anyproto = '-1:Any,6:TCP,17:UDP,1:ICMP';
var lname = 'cust-filters';
var lsize = qnvGet('firewall', lname, 'size');
var q;
var what;
var show;
shown = 0;
for (j = 0; j <= lsize; j++) {
  px = 'x' + j;
  w = 'Filter ' + (j + 1);
  if (j == lsize) { px = 'xn'; w = 'New filter'; }
  show = 1;
  if (j < lsize) { if (qnvGet('firewall', lname, 'valid', j) != '1') { show = 0; } }
  if (j == lsize) {
    if (shown == 0) { write('<tr><td colspan=11>No custom filters.</td></tr>'); }
    if (rw != '1') { show = 0; }
  }
  if (show == 1) {
  if (j < lsize) { shown++; }
  write('<tr id=' + px + '>');
  v = '0';
  if (j < lsize) { v = qnvGet('firewall', lname, 'chain', j); }
  write('<td>' + secSelector(px + '_chain', 1, v, chains, 'aria-label="' + w + ': traffic"') + '</td>');
  for (m = 0; m < 7; m++) {
    key = varEnum(m, '0:inc-iface,1:out-iface,2:proto,3:src-addr-edit,4:src-port-edit,5:dest-addr-edit,6:dest-port-edit');
    q = varEnum(m, '0:_in,1:_out,2:_proto,3:_src,4:_sport,5:_dst,6:_dport');
    what = varEnum(m, '0:from interface,1:to interface,2:protocol,3:source,4:source port,5:destination,6:destination port');
    v = '';
    if (m < 3) { v = '-1'; }
    if (j < lsize) { v = qnvGet('firewall', lname, 'match', j, key); }
    if (m < 2) { write('<td>' + secSelector(px + q, 1, v, anyiface, 'aria-label="' + w + ': ' + what + '"') + '</td>'); }
    else if (m == 2) {
      if (v == '-1' || v == '6' || v == '17' || v == '1') { write('<td>' + secSelector(px + q, 1, v, anyproto, 'aria-label="' + w + ': protocol"') + '</td>'); }
      else { write('<td>' + secSelector(px + q, 1, v, anyproto + ',' + v + ':IP protocol ' + v, 'aria-label="' + w + ': protocol"') + '</td>'); }
    }
    else { write('<td>' + secTextbox(px + q, 1, v, 18, 31, ' aria-label="' + w + ': ' + what + '"') + '</td>'); }
  }
  v = '1';
  if (j < lsize) { v = qnvGet('firewall', lname, 'action', j); }
  write('<td>' + secSelector(px + '_action', 1, v, '0:Accept,1:Drop', 'aria-label="' + w + ': action"') + '</td>');
  if (j < lsize) {
    c = '';
    if (qnvGet('firewall', lname, 'enabled', j) == '1') { c = ' checked'; }
    write('<td><input type=checkbox name=' + px + '_enabled value=1 aria-label="' + w + ' enabled"' + c + dis + '></td>');
    if (rw) { write('<td><input type=checkbox name=' + px + '_delete value=1 aria-label="Delete ' + w + '"></td>'); }
  } else { write('<td></td><td></td>'); }
  write('</tr>');
  }
}
%>
</table></div>
<% if (asked == 'cust-filters' && e_list != '') { write('<span class=err>' + e_list + '</span>'); } %>
<% if (asked == 'cust-filters' && e_add != '') { write('<span class=err>' + e_add + '</span>'); } %>
<p class=help>Packets that match every criterion given are accepted or dropped before the unit's own rules. Addresses may be networks, for instance 10.1.0.0/16; ports apply to TCP and UDP, and may be ranges such as 1000-2000. Fill the last row to add a filter.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save-filters value="Save the filters"></div>'); } %>
</form>

<form method=post action="/config/firewall.asp">
<input type=hidden name=save_nat value=1>
<section id=custom-nat>
<h2>Custom NAT</h2>
<div class=table><table id=nat class=list>
<thead><tr><th>Translation</th><th>Traffic</th><th>From interface</th><th>To interface</th><th>Protocol</th><th>Source</th><th>Source port</th><th>Destination</th><th>Destination port</th><th>Translate to interface</th><th>Or to address</th><th>Port</th><th>Drop the original</th><th>Enabled</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
lname = 'cust-nat';
lsize = qnvGet('firewall', lname, 'size');
shown = 0;
for (j = 0; j <= lsize; j++) {
  px = 'x' + j;
  w = 'NAT entry ' + (j + 1);
  if (j == lsize) { px = 'xn'; w = 'New NAT entry'; }
  show = 1;
  if (j < lsize) { if (qnvGet('firewall', lname, 'valid', j) != '1') { show = 0; } }
  if (j == lsize) {
    if (shown == 0) { write('<tr><td colspan=15>No custom NAT entries.</td></tr>'); }
    if (rw != '1') { show = 0; }
  }
  if (show == 1) {
  if (j < lsize) { shown++; }
  write('<tr id=nat-' + px + '>');
  v = '0';
  if (j < lsize) { v = qnvGet('firewall', lname, 'nat-action', j); }
  write('<td>' + secSelector(px + '_type', 1, v, '0:Source,1:Destination,2:One to one', 'aria-label="' + w + ': translation"') + '</td>');
  v = '0';
  if (j < lsize) { v = qnvGet('firewall', lname, 'chain', j); }
  if (v != '2') { v = '0'; }
  write('<td>' + secSelector(px + '_dir', 1, v, '0:Arriving,2:From the unit', 'aria-label="' + w + ': traffic"') + '</td>');
  for (m = 0; m < 7; m++) {
    key = varEnum(m, '0:inc-iface,1:out-iface,2:proto,3:src-addr-edit,4:src-port-edit,5:dest-addr-edit,6:dest-port-edit');
    q = varEnum(m, '0:_in,1:_out,2:_proto,3:_src,4:_sport,5:_dst,6:_dport');
    what = varEnum(m, '0:from interface,1:to interface,2:protocol,3:source,4:source port,5:destination,6:destination port');
    v = '';
    if (m < 3) { v = '-1'; }
    if (j < lsize) { v = qnvGet('firewall', lname, 'match', j, key); }
    if (m < 2) { write('<td>' + secSelector(px + q, 1, v, anyiface, 'aria-label="' + w + ': ' + what + '"') + '</td>'); }
    else if (m == 2) {
      if (v == '-1' || v == '6' || v == '17' || v == '1') { write('<td>' + secSelector(px + q, 1, v, anyproto, 'aria-label="' + w + ': protocol"') + '</td>'); }
      else { write('<td>' + secSelector(px + q, 1, v, anyproto + ',' + v + ':IP protocol ' + v, 'aria-label="' + w + ': protocol"') + '</td>'); }
    }
    else { write('<td>' + secTextbox(px + q, 1, v, 18, 31, ' aria-label="' + w + ': ' + what + '"') + '</td>'); }
  }
  v = '50';
  if (j < lsize) { v = qnvGet('firewall', lname, 'target-iface', j); }
  write('<td>' + secSelector(px + '_tiface', 1, v, '50:None (the address),' + ifaces, 'aria-label="' + w + ': translate to interface"') + '</td>');
  v = '';
  if (j < lsize) { v = qnvGet('firewall', lname, 'target-addr', j); }
  if (v == '0.0.0.0 ') { v = ''; }
  write('<td>' + secTextbox(px + '_taddr', 1, v, 24, 40, ' aria-label="' + w + ': translate to address" placeholder="10.0.0.5 - 10.0.0.9"') + '</td>');
  v = '';
  if (j < lsize) { v = qnvGet('firewall', lname, 'target-port', j); }
  write('<td>' + secTextbox(px + '_tport', 1, v, 12, 11, ' aria-label="' + w + ': translate to port"') + '</td>');
  c = '';
  if (j < lsize) { if (qnvGet('firewall', lname, 'drop-original', j) == '1') { c = ' checked'; } }
  write('<td><input type=checkbox name=' + px + '_drop value=1 aria-label="' + w + ': drop the original"' + c + dis + '></td>');
  if (j < lsize) {
    c = '';
    if (qnvGet('firewall', lname, 'enabled', j) == '1') { c = ' checked'; }
    write('<td><input type=checkbox name=' + px + '_enabled value=1 aria-label="' + w + ' enabled"' + c + dis + '></td>');
    if (rw) { write('<td><input type=checkbox name=' + px + '_delete value=1 aria-label="Delete ' + w + '"></td>'); }
  } else { write('<td></td><td></td>'); }
  write('</tr>');
  }
}
%>
</table></div>
<% if (asked == 'cust-nat' && e_list != '') { write('<span class=err>' + e_list + '</span>'); } %>
<% if (asked == 'cust-nat' && e_add != '') { write('<span class=err>' + e_add + '</span>'); } %>
<p class=help>Source NAT gives matching packets another source address, destination NAT another destination (for traffic that arrives, or that the unit sends), one to one both ways. Translate to: an interface's own address, or an address or range such as 10.0.0.5 - 10.0.0.9, with a port or range when wanted. Drop the original: the packets addressed to the translated destination itself are dropped.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save-nat value="Save the NAT entries"></div>'); } %>
</form>

<form method=post action="/config/firewall.asp">
<input type=hidden name=save_pf value=1>
<section id=packet-filters>
<h2>Packet filters</h2>
<div class=table><table id=pkt-filters class=list>
<thead><tr><th>Interface</th><th>What no rule lets in</th><th>SYN flood limit</th><th>TCP flag check</th><th>ICMP rate limit</th><th>ICMP type check</th><th>Web (HTTP)</th><th>Port</th><th>Secure web</th><th>Port</th><th>Telnet</th><th>Port</th><th>SSH</th><th>Port</th><th>SNMP</th><th>Port</th><th>Answers ping</th></tr></thead>
<%
var pfrows = 0;
var pcls;
var pid;
var pname;
var n_int = qnvGet('iface', 'list', 'count', 'int');
var n_ext = qnvGet('iface', 'list', 'count', 'ext');
var allnames = ifaces;
// Comparisons bind before sums here: the bounds are summed first.
var ext_end = n_int + n_ext;
var total = ext_end + 3;
for (j = 0; j < total; j++) {
  pcls = '0';
  if (j < n_int) { pid = varEnum(j, qnvGet('iface', 'list', 'map', 'int')); pname = varEnum(pid, allnames); }
  else if (j < ext_end) { pid = varEnum(j - n_int, qnvGet('iface', 'list', 'map', 'ext')); pname = varEnum(pid, allnames); }
  else { pcls = '1'; pid = j - n_int - n_ext + 2; pname = varEnum(pid, '2:VPN tunnels,3:Dial-up links,4:GRE tunnels'); }
  px = 'pf' + pfrows;
  pfrows++;
  write('<tr id=' + px + '><td>' + pname + '<input type=hidden name=' + px + '_cls value=' + pcls + '><input type=hidden name=' + px + '_id value=' + pid + '><input type=hidden name=' + px + '_name value="' + pname + '"></td>');
  for (m = 0; m < 16; m++) {
    key = varEnum(m, '0:def-policy,1:syn-flood,2:tcp-flags,3:icmp-limit,4:icmp-types,5:qnv-web,6:web-port,7:qnv-web-sec,8:web-sec-port,9:qnv-telnet,10:telnet-port,11:qnv-ssh,12:ssh-port,13:qnv-snmp,14:snmp-port,15:qnv-icmp');
    what = varEnum(m, '0:what no rule lets in,1:SYN flood limit,2:TCP flag check,3:ICMP rate limit,4:ICMP type check,5:web,6:web port,7:secure web,8:secure web port,9:telnet,10:telnet port,11:SSH,12:SSH port,13:SNMP,14:SNMP port,15:answers ping');
    v = qnvGet('firewall', 'pkt-filter', key, pcls, pid);
    if (m == 0) { write('<td>' + secSelector(px + '_0', 1, v, '0:Accepted,1:Dropped', 'aria-label="' + pname + ': ' + what + '"') + '</td>'); }
    else if (m == 6 || m == 8 || m == 10 || m == 12 || m == 14) { write('<td>' + secTextbox(px + '_' + m, 1, v, 6, 5, ' aria-label="' + pname + ': ' + what + '" inputmode=numeric') + '</td>'); }
    else {
      c = '';
      if (v == '1') { c = ' checked'; }
      write('<td><input type=checkbox name=' + px + '_' + m + ' value=1 aria-label="' + pname + ': ' + what + '"' + c + dis + '></td>');
    }
  }
  write('</tr>');
}
%>
</table></div>
<% write('<input type=hidden name=pf_rows value=' + pfrows + '>'); %>
<% if (asked == 'pkt-filter' && e_list != '') { write('<span class=err>' + e_list + '</span>'); } %>
<p class=help>For each interface, and for the VPN, dial-up and GRE interfaces as classes: what happens to traffic no rule lets in, the flood limits and checks, and which of the unit's own services answer there, on which port.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save-pf value="Save the packet filters"></div>'); } %>
</form>

<form method=post action="/config/firewall.asp">
<input type=hidden name=save_sa value=1>
<section id=service-access>
<h2>Service access</h2>
<div class=table><table id=services-access class=list>
<%
var sacount = qnvGet('firewall', 'service-access', 'count');
var wcount = qnvGet('iface', 'list', 'count', 'ext');
var wmapped = qnvGet('iface', 'list', 'map', 'ext');
write('<thead><tr><th>Service</th>');
for (m = 0; m < wcount; m++) { write('<th>From ' + varEnum(varEnum(m, wmapped), allnames) + '</th>'); }
write('<th>From the LAN</th><th>From the WAN class</th><th>From VPN tunnels</th><th>From dial-up links</th><th>From GRE tunnels</th></tr></thead>');
for (j = 0; j < sacount; j++) {
  pname = qnvGet('firewall', 'service-access', 'name', j);
  write('<tr id=sa' + j + '><td>' + pname + '<input type=hidden name=sa' + j + '_shown value=1></td>');
  for (m = 0; m < wcount; m++) {
    pid = varEnum(m, wmapped);
    v = qnvGet('firewall', 'service-access', 'allowed', j, 0, pid);
    c = '';
    if (v == '1') { c = ' checked'; }
    write('<td><input type=checkbox name=sa' + j + '_w' + pid + ' value=1 aria-label="' + pname + ' from ' + varEnum(pid, allnames) + '"' + c + dis + '></td>');
  }
  for (m = 0; m < 5; m++) {
    v = qnvGet('firewall', 'service-access', 'allowed', j, 1, m);
    c = '';
    if (v == '1') { c = ' checked'; }
    write('<td><input type=checkbox name=sa' + j + '_c' + m + ' value=1 aria-label="' + pname + ' from ' + varEnum(m, '0:the LAN,1:the WAN class,2:VPN tunnels,3:dial-up links,4:GRE tunnels') + '"' + c + dis + '></td>');
  }
  write('</tr>');
}
if (sacount == '0') { write('<tr><td>No service asks for access.</td></tr>'); }
%>
</table></div>
<p class=help>The unit's services that listen on the outside (IPsec, the SSL VPN, GRE, DNP3 and others): from which WAN interfaces, and from which classes of interface, they may be reached.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save-sa value="Save the service access"></div>'); } %>
</form>
<% if (qnvGet('is-alvora') != '1') { write('<p class=help>The MAC address filters of the LAN are on their own page: <a href="/config/firewall-macfilter.asp">MAC filters</a>.</p>'); } %>
<% varInclude('/footer.asp'); %>
