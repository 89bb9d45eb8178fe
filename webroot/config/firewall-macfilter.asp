<!DOCTYPE html>
<html lang=en><head><title>MAC filters</title>
<% varInclude('/header.asp'); %>
<h1>MAC filters</h1>
<p class=intro>What the devices of the LAN may do, by their MAC address: pass traffic through the unit, and reach the unit itself.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var actions = '0:Allowed,1:Blocked';
var e_rows = '';
var e_new = '';
var sentence;
var result = '0';
var a;
var i;
var k;
var n = qnvGet('firewall', 'mac-filters', 'size');
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  a = qnvSet('firewall', 'mac-filters', 'passthrough-default', varGet('d_pass'));
  if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'local-default', varGet('d_local')); }
  if (a != '0') { result = a; e_rows = 'The defaults were not taken (code ' + a + '). '; }
  for (i = 0; i < n; i++) {
    if (varCheck('m' + i + '_mac') && varCheck('m' + i + '_delete') == '0') {
      a = qnvSet('firewall', 'mac-filters', 'match', i, 'src-mac', varGet('m' + i + '_mac'), 1);
      // The match refuses what is no MAC address with the code of a missing entry.
      if (a == '-10') { if (qnvGet('firewall', 'mac-filters', 'valid', i) != '-10') { a = '1'; } }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'passthrough-action', i, varGet('m' + i + '_pass')); }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'local-action', i, varGet('m' + i + '_local')); }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'enabled', i, varCheck('m' + i + '_enabled')); }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'validate', i); }
      if (a != '0') {
        sentence = 'Filter ' + (i + 1) + ' was not taken (code ' + a + ').';
        if (a == '1') { sentence = 'Filter ' + (i + 1) + ': MAC address must be six pairs of hexadecimal digits, for instance 02:5a:54:00:20:01.'; }
        if (a == '-10') { sentence = 'Filter ' + (i + 1) + ' was deleted meanwhile: reload the page.'; }
        e_rows = e_rows + sentence + ' ';
        result = a;
      }
    }
  }
  if (result == '0') {
    for (i = n - 1; i >= 0; i--) {
      if (varCheck('m' + i + '_delete')) { a = qnvSet('firewall', 'mac-filters', 'delete', i); if (a != '0') { result = a; e_rows = 'A filter to delete was already gone.'; } }
    }
  }
  if (result == '0' && varCheck('n_mac')) {
    if (n_mac != '') {
      k = qnvGet('firewall', 'mac-filters', 'add');
      a = qnvSet('firewall', 'mac-filters', 'match', k, 'src-mac', n_mac, 1);
      if (a == '-10') { a = '1'; }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'passthrough-action', k, varGet('n_pass')); }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'local-action', k, varGet('n_local')); }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'enabled', k, 1); }
      if (a == '0') { a = qnvSet('firewall', 'mac-filters', 'validate', k); }
      if (a != '0') {
        e_new = 'The new filter was not added (code ' + a + ').';
        if (a == '1') { e_new = 'MAC address must be six pairs of hexadecimal digits, for instance 02:5a:54:00:20:01.'; }
        qnvSet('firewall', 'mac-filters', 'delete', k);
        result = a;
      }
    }
  }
  if (result != '0') {
    // Nothing of a refused form stays: every filter is read back as stored.
    n = qnvGet('firewall', 'mac-filters', 'size');
    for (i = 0; i < n; i++) { qnvSet('firewall', 'mac-filters', 'rollback', i); }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('firewall', 'queued-reload'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the filters marked below.</p></div>'); }
}
%>
<form method=post action="/config/firewall-macfilter.asp">
<input type=hidden name=save value=1>
<section id=defaults>
<h2>Devices not listed</h2>
<div class=field><label for=d_pass>Traffic through the unit</label><div><% write(secSelector('d_pass', 1, qnvGet('firewall', 'mac-filters', 'passthrough-default'), actions, 'id=d_pass')); %></div></div>
<div class=field><label for=d_local>Access to the unit itself</label><div><% write(secSelector('d_local', 1, qnvGet('firewall', 'mac-filters', 'local-default'), actions, 'id=d_local')); %><p class=help>Blocking devices not listed keeps out every device the list does not name: list your own first.</p></div></div>
</section>
<section id=filters>
<h2>Devices</h2>
<div class=table><table id=mac-filters class=list>
<thead><tr><th>MAC address</th><th>Traffic through the unit</th><th>Access to the unit</th><th>Enabled</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var count = qnvGet('firewall', 'mac-filters', 'size');
var j;
var c;
var w;
var shown = 0;
for (j = 0; j < count; j++) {
  if (qnvGet('firewall', 'mac-filters', 'valid', j) == '1') {
    shown++;
    w = 'Filter ' + (j + 1);
    c = '';
    if (qnvGet('firewall', 'mac-filters', 'enabled', j) == '1') { c = ' checked'; }
    write('<tr id=mac' + j + '><td>' + secTextbox('m' + j + '_mac', 1, qnvGet('firewall', 'mac-filters', 'match', j, 'src-mac'), 18, 17, ' aria-label="' + w + ': MAC address"') + '</td>');
    write('<td>' + secSelector('m' + j + '_pass', 1, qnvGet('firewall', 'mac-filters', 'passthrough-action', j), actions, 'aria-label="' + w + ': traffic through the unit"') + '</td>');
    write('<td>' + secSelector('m' + j + '_local', 1, qnvGet('firewall', 'mac-filters', 'local-action', j), actions, 'aria-label="' + w + ': access to the unit"') + '</td>');
    write('<td><input type=checkbox name=m' + j + '_enabled value=1 aria-label="' + w + ' enabled"' + c + dis + '></td>');
    if (rw) { write('<td><input type=checkbox name=m' + j + '_delete value=1 aria-label="Delete ' + w + '"></td>'); }
    write('</tr>');
  }
}
if (shown == 0) { write('<tr><td colspan=5>No device is listed.</td></tr>'); }
if (rw) {
  write('<tr><td>' + secTextbox('n_mac', 1, '', 18, 17, ' aria-label="New filter: MAC address" placeholder="02:5a:54:00:20:01"') + '</td>');
  write('<td>' + secSelector('n_pass', 1, '0', actions, 'aria-label="New filter: traffic through the unit"') + '</td>');
  write('<td>' + secSelector('n_local', 1, '0', actions, 'aria-label="New filter: access to the unit"') + '</td><td></td><td></td></tr>');
}
%>
</table></div>
<% if (e_rows != '') { write('<span class=err>' + e_rows + '</span>'); } %>
<% if (e_new != '') { write('<span class=err>' + e_new + '</span>'); } %>
<p class=help>Each device that arrives on the LAN with this MAC address is allowed or blocked as its row says, whatever the defaults above. Fill the last row to add a device.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
