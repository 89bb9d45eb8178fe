<!DOCTYPE html>
<html lang=en><head><title>GRE tunnels</title>
<% varInclude('/header.asp'); %>
<h1>GRE tunnels</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  for (i = 0; i < qnvGet('gre', 'max'); i++) {
    if (qnvGet('gre', 'configured', i) == '1') {
      if (varCheck('t' + i + '_delete')) {
        a = qnvSet('gre', 'delete', i); if (a != '0') { result = a; }
      } else {
        a = qnvSet('gre', 'enabled', i, varCheck('t' + i + '_enabled')); if (a != '0') { result = a; }
        a = qnvSet('gre', 'ttl', i, varGet('t' + i + '_ttl')); if (a != '0') { result = a; }
        a = qnvSet('gre', 'keepaliveMaxIdleSecond', i, varGet('t' + i + '_idle')); if (a != '0') { result = a; }
        a = qnvSet('gre', 'keepaliveRetry', i, varGet('t' + i + '_retry')); if (a != '0') { result = a; }
      }
    }
  }
  if (varCheck('n_label')) {
    if (n_label != '') {
      a = qnvSet('gre', 'add', n_label, varCheck('n_enabled'), n_local, n_remote, n_address, n_bits, n_peer);
      if (a == '-1') { result = 'no free tunnel'; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/gre.asp">
<input type=hidden name=save value=1>
<table id=tunnels>
<tr><th>Tunnel</th><th>State</th><th>Enabled</th><th>Local</th><th>Remote</th><th>Address</th><th>Peer</th><th>TTL</th><th>Keepalive (s)</th><th>Retries</th><th>Replies</th><th>Sent</th><th>Bad packets</th><th>Delete</th></tr>
<%
var j;
var st;
for (j = 0; j < qnvGet('gre', 'max'); j++) {
  if (qnvGet('gre', 'configured', j) == '1') {
  st = qnvGet('gre', 'service-state', j);
  if (st == '1') { st = 'Up'; } else if (st == '2') { st = 'Down'; } else { st = 'Disabled'; }
  write('<tr id="tunnel' + j + '"><td>' + qnvGet('gre', 'label', j) + '</td><td>' + st + '</td>');
  write('<td>' + secCheckbox('t' + j + '_enabled', 1, 1, qnvGet('gre', 'enabled', j)) + '</td>');
  write('<td>' + qnvGet('gre', 'tunnelLocalIp', j) + '</td><td>' + qnvGet('gre', 'tunnelRemoteIp', j) + '</td>');
  write('<td>' + qnvGet('gre', 'interfaceAddress', j) + '/' + qnvGet('gre', 'interfaceNetmask', j) + '</td><td>' + qnvGet('gre', 'interfacePeerIp', j) + '</td>');
  write('<td>' + secTextbox('t' + j + '_ttl', 1, qnvGet('gre', 'ttl', j), 4, 3) + '</td>');
  write('<td>' + secTextbox('t' + j + '_idle', 1, qnvGet('gre', 'keepaliveMaxIdleSecond', j), 5, 5) + '</td>');
  write('<td>' + secTextbox('t' + j + '_retry', 1, qnvGet('gre', 'keepaliveRetry', j), 3, 3) + '</td>');
  write('<td>' + qnvGet('gre', 'kaReplies', j) + '</td><td>' + qnvGet('gre', 'kaSent', j) + '</td><td>' + qnvGet('gre', 'kaBadPacketsReceived', j) + '</td>');
  write('<td>' + secCheckbox('t' + j + '_delete', 1, 1, 0) + '</td></tr>');
  }
}
%>
</table>
<h3>New tunnel</h3>
<table id=tunnel-add>
<tr><th>Name</th><td><% write(secTextbox('n_label', 1, '', 12, 10)); %></td></tr>
<tr><th>Enabled</th><td><% write(secCheckbox('n_enabled', 1, 1, 1)); %></td></tr>
<tr><th>Local address</th><td><% write(secTextbox('n_local', 1, '', 16, 15)); %></td></tr>
<tr><th>Remote address</th><td><% write(secTextbox('n_remote', 1, '', 16, 15)); %></td></tr>
<tr><th>Interface address</th><td><% write(secTextbox('n_address', 1, '', 16, 15)); %></td></tr>
<tr><th>Prefix length</th><td><% write(secTextbox('n_bits', 1, '24', 3, 2)); %></td></tr>
<tr><th>Peer address</th><td><% write(secTextbox('n_peer', 1, '', 16, 15)); %> (empty: the prefix length applies)</td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
