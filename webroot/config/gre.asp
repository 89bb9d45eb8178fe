<!DOCTYPE html>
<html lang=en><head><title>GRE tunnels</title>
<% varInclude('/header.asp'); %>
<h1>GRE tunnels</h1>
<p class=intro>Point-to-point tunnels to other routers, up to five; keepalives tell whether the far end answers.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_tunnels = '';
var e_new = '';
var max = qnvGet('gre', 'max');
var result = '0';
var a;
var i;
var tn;
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  for (i = 0; i < max; i++) {
    if (qnvGet('gre', 'configured', i) == '1') {
      tn = qnvGet('gre', 'label', i);
      if (varCheck('t' + i + '_delete')) {
        a = qnvSet('gre', 'delete', i); if (a != '0') { result = a; }
      } else if (varCheck('t' + i + '_ttl')) {
        a = qnvSet('gre', 'enabled', i, varCheck('t' + i + '_enabled')); if (a != '0') { result = a; }
        a = qnvSet('gre', 'ttl', i, varGet('t' + i + '_ttl'));
        if (a == '-125') { result = a; e_tunnels = e_tunnels + tn + ': TTL must be 0 to 255. '; } else if (a != '0') { result = a; }
        a = qnvSet('gre', 'keepaliveMaxIdleSecond', i, varGet('t' + i + '_idle')); if (a != '0') { result = a; }
        a = qnvSet('gre', 'keepaliveRetry', i, varGet('t' + i + '_retry')); if (a != '0') { result = a; }
        if (result == '-122') { e_tunnels = e_tunnels + tn + ' was deleted meanwhile. '; }
      }
    }
  }
  if (varCheck('n_label')) {
    if (n_label != '') {
      a = qnvSet('gre', 'add', n_label, varCheck('n_enabled'), n_local, n_remote, n_address, n_bits, n_peer);
      if (a == '-1') { result = 'full'; e_new = 'All ' + max + ' tunnels are in use: delete one first.'; }
      else if (a == '-123' || a == '-122') { result = a; e_new = 'The new tunnel was not added (code ' + a + ').'; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
%>
<form method=post action="/config/gre.asp">
<input type=hidden name=save value=1>
<section>
<h2>Tunnels</h2>
<div class=table><table id=tunnels class=list>
<thead><tr><th>Tunnel</th><th>State</th><th>Enabled</th><th>Local address</th><th>Remote address</th><th>Tunnel address</th><th>Peer</th><th>TTL</th><th>Keepalive every</th><th>Retries</th><th>Keepalives sent</th><th>Replies</th><th>Bad packets</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var j;
var st;
var c;
var shown = 0;
for (j = 0; j < max; j++) {
  if (qnvGet('gre', 'configured', j) == '1') {
    shown++;
    tn = qnvGet('gre', 'label', j);
    st = qnvGet('gre', 'service-state', j);
    if (st == '1') { st = '<span class="state good">Up</span>'; } else if (st == '2') { st = '<span class="state bad">Down</span>'; } else { st = '<span class=state>Disabled</span>'; }
    c = '';
    if (qnvGet('gre', 'enabled', j) == '1') { c = ' checked'; }
    write('<tr id="tunnel' + j + '"><td>' + tn + '</td><td>' + st + '</td>');
    write('<td><input type=checkbox name=t' + j + '_enabled value=1 aria-label="' + tn + ' enabled"' + c + dis + '></td>');
    write('<td>' + qnvGet('gre', 'tunnelLocalIp', j) + '</td><td>' + qnvGet('gre', 'tunnelRemoteIp', j) + '</td>');
    write('<td>' + qnvGet('gre', 'interfaceAddress', j) + '/' + qnvGet('gre', 'interfaceNetmask', j) + '</td><td>' + qnvGet('gre', 'interfacePeerIp', j) + '</td>');
    write('<td>' + secTextbox('t' + j + '_ttl', 1, qnvGet('gre', 'ttl', j), 4, 3, ' aria-label="' + tn + ': TTL" inputmode=numeric') + '</td>');
    write('<td>' + secTextbox('t' + j + '_idle', 1, qnvGet('gre', 'keepaliveMaxIdleSecond', j), 5, 5, ' aria-label="' + tn + ': keepalive every, seconds" inputmode=numeric') + ' s</td>');
    write('<td>' + secTextbox('t' + j + '_retry', 1, qnvGet('gre', 'keepaliveRetry', j), 3, 3, ' aria-label="' + tn + ': retries" inputmode=numeric') + '</td>');
    write('<td>' + qnvGet('gre', 'kaSent', j) + '</td><td>' + qnvGet('gre', 'kaReplies', j) + '</td><td>' + qnvGet('gre', 'kaBadPacketsReceived', j) + '</td>');
    if (rw) { write('<td><input type=checkbox name=t' + j + '_delete value=1 aria-label="Delete ' + tn + '"></td>'); }
    write('</tr>');
  }
}
if (shown == 0) { write('<tr><td colspan=14>No GRE tunnel is set up.</td></tr>'); }
%>
</table></div>
<% if (e_tunnels != '') { write('<span class=err>' + e_tunnels + '</span>'); } %>
<p class=help>Up: the far end answers the keepalives. TTL: 0 to 255, 0 keeps that of the inner packet. Keepalive every: seconds between keepalives, 0 for none; after the retries unanswered the tunnel counts as down. The counters show how many, and how long ago the last.</p>
</section>
<%
if (rw) {
  write('<section id=tunnel-add><h2>New tunnel</h2>');
  write('<div class=field><label for=n_label>Name</label><div>' + secTextbox('n_label', 1, '', 12, 10, ' id=n_label') + '<p class=help>Up to 10 letters, digits, dots, hyphens and underscores.</p>');
  if (e_new != '') { write('<span class=err>' + e_new + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=n_enabled>Enabled</label><div><input type=checkbox name=n_enabled id=n_enabled value=1 checked></div></div>');
  write('<div class=field><label for=n_local>Local address</label><div>' + secTextbox('n_local', 1, '', 16, 15, ' id=n_local') + '<p class=help>This unit\'s address the tunnel leaves from; empty takes the outgoing interface\'s.</p></div></div>');
  write('<div class=field><label for=n_remote>Remote address</label><div>' + secTextbox('n_remote', 1, '', 16, 15, ' id=n_remote') + '<p class=help>The far router\'s public address.</p></div></div>');
  write('<div class=field><label for=n_address>Tunnel address</label><div>' + secTextbox('n_address', 1, '', 16, 15, ' id=n_address') + '<p class=help>This end\'s address inside the tunnel.</p></div></div>');
  write('<div class=field><label for=n_bits>Prefix length</label><div>' + secSelector('n_bits', 1, '24', '8:/8 (255.0.0.0),16:/16 (255.255.0.0),24:/24 (255.255.255.0),28:/28 (255.255.255.240),29:/29 (255.255.255.248),30:/30 (255.255.255.252),32:/32 (one address)', 'id=n_bits') + '</div></div>');
  write('<div class=field><label for=n_peer>Peer address</label><div>' + secTextbox('n_peer', 1, '', 16, 15, ' id=n_peer') + '<p class=help>The far end\'s tunnel address; empty: the prefix length says which network is inside.</p></div></div>');
  write('</section>');
  write('<div class=actions><input type=submit id=save value="Save"></div>');
}
%>
</form>
<% varInclude('/footer.asp'); %>
