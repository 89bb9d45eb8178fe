<!DOCTYPE html>
<html lang=en><head><title>IPsec</title>
<% varInclude('/header.asp'); %>
<h1>IPsec</h1>
<%
// The group the page edits: the request's g. (A script variable of that
// name would be the request's own variable and overwrite it.)
var group = 0;
if (varCheck('g')) { group = varGet('g'); }
if (qnvGet('ipsec', 'max') == '-1') {
  write('<p id=absent>IPsec is not installed on this unit.</p>');
}
if (varCheck('save')) {
  var result = '0';
  var a;
  a = qnvSet('ipsec', 'enabled', varCheck('f_enabled')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'nat-t', varCheck('f_natt')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'nat-ka', varGet('f_natka')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'mtu', varGet('f_mtu')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'debug', varCheck('f_debug')); if (a != '0') { result = a; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
if (varCheck('save_tunnel')) {
  var result = '0';
  var a;
  a = qnvSet('ipsec', 'validate', 1); if (a != '0') { result = 'basics ' + a; }
  a = qnvSet('ipsec', 'validate', 2); if (a != '0') { result = 'authentication ' + a; }
  a = qnvSet('ipsec', 'validate', 3, 0); if (a != '0') { result = 'traffic ' + a; }
  a = qnvSet('ipsec', 'validate', 3); if (a != '0') { result = 'key lifetime ' + a; }
  if (result == '0') {
    var mode = qnvGet('ipsec', 'group', group, 'redundancy-model');
    var r = qnvGet('ipsec', 'group', group, 'reconnect-timeout-seconds');
    var e = qnvGet('ipsec', 'group', group, 'primary-exclusive-timeout-seconds');
    var h = qnvGet('ipsec', 'group', group, 'secondary-hold-timeout-minutes');
    a = qnvSet('ipsec', 'group', group, 'configure', varGet('tngl'), mode, r, e, h); if (a != '0') { result = 'group label ' + a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'label', varGet('tnlbl')); if (a != '0') { result = 'label ' + a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'physical-layer', varGet('tniface'), varGet('tnlclnha'), varGet('tnremhs')); if (a != '0') { result = 'remote host ' + a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'startup', varGet('tnsu')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'local-id', varGet('tnlid')); if (a != '0') { result = 'local id ' + a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'remote-id', varGet('tnrid')); if (a != '0') { result = 'remote id ' + a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'psk', varGet('tnpsk')); if (a != '0') { result = 'pre-shared key ' + a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'ike-lt', varGet('tnilt')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'key-lt', varGet('tnklt')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'enabled', 0, varGet('tnmapen0')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'local-type', 0, varGet('tnmaplt0')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'local-addr', 0, varGet('tnmapla0')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'remote-type', 0, varGet('tnmaprt0')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'remote-addr', 0, varGet('tnmapra0')); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'validate'); if (a != '0') { result = a; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'enabled', varCheck('tnen')); if (a != '0') { result = a; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/ipsec.asp">
<input type=hidden name=save value=1>
<table id=ipsec>
<tr><th>Enabled</th><td><% write(secCheckbox('f_enabled', 1, 1, qnvGet('ipsec', 'enabled'))); %></td></tr>
<tr><th>NAT traversal</th><td><% write(secCheckbox('f_natt', 1, 1, qnvGet('ipsec', 'nat-t'))); %></td></tr>
<tr><th>NAT keepalive (s)</th><td><% write(secTextbox('f_natka', 1, qnvGet('ipsec', 'nat-ka'), 6, 5)); %></td></tr>
<tr><th>MTU</th><td><% write(secTextbox('f_mtu', 1, qnvGet('ipsec', 'mtu'), 6, 5)); %></td></tr>
<tr><th>Debug</th><td><% write(secCheckbox('f_debug', 1, 1, qnvGet('ipsec', 'debug'))); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<h3>Tunnel groups</h3>
<table id=groups>
<tr><th>Group</th><th>Label</th><th>Valid</th><th>Enabled</th><th>Uptime</th><th>Addresses</th><th>Status</th></tr>
<%
var i;
for (i = 0; i < qnvGet('ipsec', 'max'); i++) {
  write('<tr id=group' + i + '><td><a href="/config/ipsec.asp?g=' + i + '">' + i + '</a></td><td>' + qnvGet('ipsec', 'group', i, 'label') + '</td>');
  write('<td>' + qnvGet('ipsec', 'group', i, 'valid') + '</td><td>' + qnvGet('ipsec', 'group', i, 'enabled') + '</td>');
  write('<td>' + qnvGet('ipsec', 'group', i, 'uptime') + '</td><td>' + qnvGet('ipsec', 'group', i, 'ip-list') + '</td>');
  write('<td><pre>' + qnvGet('ipsec', 'group', i, 'status') + '</pre></td></tr>');
}
%>
</table>
<h3>Primary tunnel of group <% write(qnvGet('ipsec', 'group', group, 'label')); %></h3>
<form method=post action="/config/ipsec.asp">
<input type=hidden name=save_tunnel value=1>
<input type=hidden name=g value="<% write(group); %>">
<input type=hidden name=tnam value=0>
<input type=hidden name=tnpsko value=1>
<input type=hidden name=tnmapen0 value=1>
<input type=hidden name=tnmaplt0 value=3>
<input type=hidden name=tnmaprt0 value=2>
<table id=tunnel>
<tr><th>Group label</th><td><% write(secTextbox('tngl', 1, qnvGet('ipsec', 'group', group, 'label'), 32, 32)); %></td></tr>
<tr><th>Tunnel label</th><td><% write(secTextbox('tnlbl', 1, qnvGet('ipsec', 'tunnel', group, 0, 'label'), 10, 10)); %></td></tr>
<tr><th>Enabled</th><td><% write(secCheckbox('tnen', 1, 1, qnvGet('ipsec', 'tunnel', group, 0, 'enabled'))); %></td></tr>
<tr><th>Interface</th><td><% write(secSelector('tniface', 1, qnvGet('ipsec', 'tunnel', group, 0, 'physical-layer', 'local-iface'), '0:LAN,' + qnvGet('iface', 'list', 'enum', 'ext'))); %></td></tr>
<tr><th>Next hop (LAN)</th><td><% write(secTextbox('tnlclnha', 1, qnvGet('ipsec', 'tunnel', group, 0, 'physical-layer', 'nexthop-addr'), 16, 15)); %></td></tr>
<tr><th>Remote host</th><td><% write(secTextbox('tnremhs', 1, qnvGet('ipsec', 'tunnel', group, 0, 'physical-layer', 'remote-host'), 30, 64)); %></td></tr>
<tr><th>Start-up</th><td><% write(secSelector('tnsu', 1, qnvGet('ipsec', 'tunnel', group, 0, 'startup'), '0:Wait for the peer,1:Initiate')); %></td></tr>
<tr><th>Local id</th><td><% write(secTextbox('tnlid', 1, qnvGet('ipsec', 'tunnel', group, 0, 'local-id'), 30, 140)); %></td></tr>
<tr><th>Remote id</th><td><% write(secTextbox('tnrid', 1, qnvGet('ipsec', 'tunnel', group, 0, 'remote-id'), 30, 140)); %></td></tr>
<tr><th>Pre-shared key</th><td><input type=password name=tnpsk value="" size=30 maxlength=96> (leave empty to keep the stored one)</td></tr>
<tr><th>IKE lifetime (min)</th><td><% write(secTextbox('tnilt', 1, qnvGet('ipsec', 'tunnel', group, 0, 'ike-lt'), 6, 5)); %></td></tr>
<tr><th>Key lifetime (min)</th><td><% write(secTextbox('tnklt', 1, qnvGet('ipsec', 'tunnel', group, 0, 'key-lt'), 6, 5)); %></td></tr>
<tr><th>Local subnet</th><td><% write(secTextbox('tnmapla0', 1, qnvGet('ipsec', 'tunnel', group, 0, 'map', 'local-addr', 0), 20, 31)); %></td></tr>
<tr><th>Remote subnet</th><td><% write(secTextbox('tnmapra0', 1, qnvGet('ipsec', 'tunnel', group, 0, 'map', 'remote-addr', 0), 20, 31)); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save-tunnel value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
