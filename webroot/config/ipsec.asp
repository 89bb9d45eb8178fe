<!DOCTYPE html>
<html lang=en><head><title>IPsec</title>
<% varInclude('/header.asp'); %>
<h1>IPsec</h1>
<p class=intro>IPsec tunnels to other sites, in groups of a primary and a backup tunnel; a group's name leads to its primary tunnel's settings.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
// The group the page edits, the request's g (a script variable named g
// would be the request's own and overwrite it).
var group = 0;
if (varCheck('g')) { group = varGet('g'); }
var max = qnvGet('ipsec', 'max');
if (max != '-1') {
  // Only a group of this unit: anything else shows group 0.
  if (qnvGet('ipsec', 'group', group, 'valid') != '0' && qnvGet('ipsec', 'group', group, 'valid') != '1') { group = 0; }
}
var e_global = '';
var e_tunnel = '';
var result = '0';
var a;
var asked = 0;
if (varCheck('save')) { asked = 1; }
if (varCheck('save_tunnel')) { asked = 1; }
if (max == '-1') {
  write('<section id=absent><h2>Not available on this unit</h2><p>IPsec is not installed on this unit.</p></section>');
} else if (asked == 1 && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  a = qnvSet('ipsec', 'enabled', varCheck('f_enabled')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'nat-t', varCheck('f_natt')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'nat-ka', varGet('f_natka')); if (a != '0') { result = a; }
  a = qnvSet('ipsec', 'debug', varCheck('f_debug')); if (a != '0') { result = a; }
  if (result != '0') { e_global = 'The settings were not taken (code ' + result + ').'; }
  a = qnvSet('ipsec', 'mtu', varGet('f_mtu')); if (a != '0') { result = a; e_global = 'MTU must be 68 to 65535 bytes, or 0 or empty to keep the interface MTU.'; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e_global + '</p></div>'); }
} else if (varCheck('save_tunnel')) {
  a = qnvSet('ipsec', 'validate', 1);
  if (a == '1') { e_tunnel = 'Tunnel name is needed.'; }
  else if (a == '2') { e_tunnel = 'Tunnel name must begin with a letter and hold only letters, digits, dots, hyphens and underscores.'; }
  else if (a == '3') { e_tunnel = 'Next hop must be an IPv4 address.'; }
  else if (a == '4') { e_tunnel = 'Remote host is needed when this unit starts the tunnel.'; }
  if (e_tunnel == '') {
    a = qnvSet('ipsec', 'validate', 2);
    if (a == '1') { e_tunnel = 'Pre-shared key is needed: none is stored yet.'; }
    else if (a == '2') { e_tunnel = 'A certificate is needed: install one on the Certificates page.'; }
    else if (a == '3') { e_tunnel = 'IKE lifetime is needed.'; }
  }
  if (e_tunnel == '') {
    a = qnvSet('ipsec', 'validate', 3, 0);
    if (a == '1') { e_tunnel = 'Local network must be an IPv4 address.'; }
    else if (a == '2') { e_tunnel = 'Local network must be an address with its prefix, for instance 192.168.1.0/24.'; }
    else if (a == '3') { e_tunnel = 'Remote network must be an address with its prefix, for instance 192.168.50.0/24.'; }
  }
  if (e_tunnel == '') {
    a = qnvSet('ipsec', 'validate', 3);
    if (a == '1') { e_tunnel = 'Key lifetime is needed.'; }
  }
  if (e_tunnel == '' && a != '0') { e_tunnel = 'The tunnel was not taken (code ' + a + ').'; }
  if (e_tunnel == '') {
    var mode = qnvGet('ipsec', 'group', group, 'redundancy-model');
    var r = qnvGet('ipsec', 'group', group, 'reconnect-timeout-seconds');
    var e = qnvGet('ipsec', 'group', group, 'primary-exclusive-timeout-seconds');
    var h = qnvGet('ipsec', 'group', group, 'secondary-hold-timeout-minutes');
    a = qnvSet('ipsec', 'group', group, 'configure', varGet('tngl'), mode, r, e, h); if (a != '0') { e_tunnel = 'Group name may not hold control characters.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'label', varGet('tnlbl')); if (a != '0') { e_tunnel = 'Tunnel name may not hold control characters.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'physical-layer', varGet('tniface'), varGet('tnlclnha'), varGet('tnremhs')); if (a != '0') { e_tunnel = 'Remote host was not taken (code ' + a + ').'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'startup', varGet('tnsu')); if (a != '0') { e_tunnel = 'Start-up was not taken (code ' + a + ').'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'local-id', varGet('tnlid')); if (a != '0') { e_tunnel = 'Local identity may not hold double quotes or control characters.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'remote-id', varGet('tnrid')); if (a != '0') { e_tunnel = 'Remote identity may not hold double quotes or control characters.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'psk', varGet('tnpsk')); if (a != '0') { e_tunnel = 'Pre-shared key may not hold single quotes or control characters.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'ike-lt', varGet('tnilt')); if (a != '0') { e_tunnel = 'IKE lifetime must be 1 to 1440 minutes.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'key-lt', varGet('tnklt')); if (a != '0') { e_tunnel = 'Key lifetime must be 1 to 1440 minutes.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'enabled', 0, varGet('tnmapen0')); if (a != '0') { e_tunnel = 'The networks were not taken (code ' + a + ').'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'local-type', 0, varGet('tnmaplt0')); if (a != '0') { e_tunnel = 'The networks were not taken (code ' + a + ').'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'local-addr', 0, varGet('tnmapla0')); if (a != '0') { e_tunnel = 'Local network must be an address with its prefix, for instance 192.168.1.0/24.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'remote-type', 0, varGet('tnmaprt0')); if (a != '0') { e_tunnel = 'The networks were not taken (code ' + a + ').'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'map', 'remote-addr', 0, varGet('tnmapra0')); if (a != '0') { e_tunnel = 'Remote network must be an address with its prefix, for instance 192.168.50.0/24.'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'validate'); if (a != '0') { e_tunnel = 'The tunnel was not taken (code ' + a + ').'; }
    a = qnvSet('ipsec', 'tunnel', group, 0, 'enabled', varCheck('tnen')); if (a != '0') { e_tunnel = 'The tunnel was not taken (code ' + a + ').'; }
  }
  if (e_tunnel == '') { result = qnvSet('commit'); if (result != '0') { e_tunnel = 'Not stored (code ' + result + ').'; } }
  if (e_tunnel == '') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e_tunnel + '</p></div>'); }
}
if (max != '-1') {
  var c;
  write('<form method=post action="/config/ipsec.asp"><input type=hidden name=save value=1><section id=ipsec><h2>All tunnels</h2>');
  c = ''; if (qnvGet('ipsec', 'enabled') == '1') { c = ' checked'; }
  write('<div class=field><label for=f_enabled>IPsec on</label><div><input type=checkbox name=f_enabled id=f_enabled value=1' + c + dis + '></div></div>');
  c = ''; if (qnvGet('ipsec', 'nat-t') == '1') { c = ' checked'; }
  write('<div class=field><label for=f_natt>NAT traversal</label><div><input type=checkbox name=f_natt id=f_natt value=1' + c + dis + '><p class=help>Carry the tunnels in UDP when a NAT router sits on the way.</p></div></div>');
  write('<div class=field><label for=f_natka>NAT keepalive every</label><div>' + secTextbox('f_natka', 1, qnvGet('ipsec', 'nat-ka'), 6, 5, ' id=f_natka inputmode=numeric') + '<span class=unit>seconds</span><p class=help>Keeps the NAT router\'s mapping open.</p></div></div>');
  write('<div class=field><label for=f_mtu>MTU</label><div>' + secTextbox('f_mtu', 1, qnvGet('ipsec', 'mtu'), 6, 5, ' id=f_mtu inputmode=numeric') + '<span class=unit>bytes</span><p class=help>Largest packet through the tunnels.</p></div></div>');
  c = ''; if (qnvGet('ipsec', 'debug') == '1') { c = ' checked'; }
  write('<div class=field><label for=f_debug>Debug output</label><div><input type=checkbox name=f_debug id=f_debug value=1' + c + dis + '><p class=help>The IKE daemon\'s details go to the system log.</p></div></div>');
  if (e_global != '') { write('<span class=err>' + e_global + '</span>'); }
  if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); }
  write('</section></form>');
  write('<section data-live id=groups-state><h2>Tunnel groups</h2><div class=table><table id=groups class=list><thead><tr><th>Group</th><th>State</th><th>Connected for</th><th>Addresses</th><th>Details</th></tr></thead>');
  var i;
  var st;
  var up;
  var name;
  for (i = 0; i < max; i++) {
    name = qnvGet('ipsec', 'group', i, 'label');
    if (name == '') { name = 'Group ' + (i + 1); }
    up = qnvGet('ipsec', 'group', i, 'uptime');
    if (qnvGet('ipsec', 'group', i, 'valid') != '1') { st = '<span class=state>Not set up</span>'; }
    else if (qnvGet('ipsec', 'group', i, 'enabled') != '1') { st = '<span class=state>Disabled</span>'; }
    else if (up != '') { st = '<span class="state good">Connected</span>'; }
    else { st = '<span class="state warn">Not connected</span>'; }
    write('<tr id=group' + i + '><td><a href="/config/ipsec.asp?g=' + i + '">' + name + '</a></td><td>' + st + '</td>');
    write('<td>' + up + '</td><td>' + qnvGet('ipsec', 'group', i, 'ip-list') + '</td>');
    write('<td><details><summary>Status</summary><pre class=log>' + qnvGet('ipsec', 'group', i, 'status') + '</pre></details></td></tr>');
  }
  write('</table></div></section>');
  write('<form method=post action="/config/ipsec.asp"><input type=hidden name=save_tunnel value=1><input type=hidden name=g value="' + group + '">');
  write('<input type=hidden name=tnam value=0><input type=hidden name=tnpsko value=1><input type=hidden name=tnmapen0 value=1><input type=hidden name=tnmaplt0 value=3><input type=hidden name=tnmaprt0 value=2>');
  write('<section id=tunnel><h2>Primary tunnel of ' + qnvGet('ipsec', 'group', group, 'label') + ' <span class=code>group ' + (group + 1) + '</span></h2>');
  if (e_tunnel != '') { write('<span class=err>' + e_tunnel + '</span>'); }
  write('<div class=field><label for=tngl>Group name</label><div>' + secTextbox('tngl', 1, qnvGet('ipsec', 'group', group, 'label'), 32, 32, ' id=tngl') + '</div></div>');
  write('<div class=field><label for=tnlbl>Tunnel name</label><div>' + secTextbox('tnlbl', 1, qnvGet('ipsec', 'tunnel', group, 0, 'label'), 10, 10, ' id=tnlbl') + '<p class=help>Up to 10 characters, beginning with a letter.</p></div></div>');
  c = ''; if (qnvGet('ipsec', 'tunnel', group, 0, 'enabled') == '1') { c = ' checked'; }
  write('<div class=field><label for=tnen>Enabled</label><div><input type=checkbox name=tnen id=tnen value=1' + c + dis + '></div></div>');
  var ifaces = qnvGet('iface', 'list', 'enum', 'int-physical') + ',' + qnvGet('iface', 'list', 'enum', 'ext', 'no-agg');
  write('<div class=field><label for=tniface>Leaves through</label><div>' + secSelector('tniface', 1, qnvGet('ipsec', 'tunnel', group, 0, 'physical-layer', 'local-iface'), ifaces, 'id=tniface') + '</div></div>');
  write('<div class=field><label for=tnlclnha>Next hop</label><div>' + secTextbox('tnlclnha', 1, qnvGet('ipsec', 'tunnel', group, 0, 'physical-layer', 'nexthop-addr'), 16, 15, ' id=tnlclnha') + '<p class=help>The router on that interface towards the remote host, for a LAN interface.</p></div></div>');
  write('<div class=field><label for=tnremhs>Remote host</label><div>' + secTextbox('tnremhs', 1, qnvGet('ipsec', 'tunnel', group, 0, 'physical-layer', 'remote-host'), 30, 64, ' id=tnremhs') + '<p class=help>Host name or address of the far IPsec router.</p></div></div>');
  write('<div class=field><label for=tnsu>Start-up</label><div>' + secSelector('tnsu', 1, qnvGet('ipsec', 'tunnel', group, 0, 'startup'), '0:Wait for the peer,1:Initiate', 'id=tnsu') + '</div></div>');
  write('<div class=field><label for=tnlid>Local identity</label><div>' + secTextbox('tnlid', 1, qnvGet('ipsec', 'tunnel', group, 0, 'local-id'), 30, 140, ' id=tnlid') + '<p class=help>How this end names itself, for instance @unit7 or its address.</p></div></div>');
  write('<div class=field><label for=tnrid>Remote identity</label><div>' + secTextbox('tnrid', 1, qnvGet('ipsec', 'tunnel', group, 0, 'remote-id'), 30, 140, ' id=tnrid') + '</div></div>');
  if (rw) { write('<div class=field><label for=tnpsk>Pre-shared key</label><div><input type=password name=tnpsk id=tnpsk value="" size=30 maxlength=96 autocomplete=new-password><p class=help>Leave it empty to keep the stored key.</p></div></div>'); }
  write('<div class=field><label for=tnilt>IKE lifetime</label><div>' + secTextbox('tnilt', 1, qnvGet('ipsec', 'tunnel', group, 0, 'ike-lt'), 6, 5, ' id=tnilt inputmode=numeric') + '<span class=unit>minutes</span></div></div>');
  write('<div class=field><label for=tnklt>Key lifetime</label><div>' + secTextbox('tnklt', 1, qnvGet('ipsec', 'tunnel', group, 0, 'key-lt'), 6, 5, ' id=tnklt inputmode=numeric') + '<span class=unit>minutes</span></div></div>');
  write('<div class=field><label for=tnmapla0>Local network</label><div>' + secTextbox('tnmapla0', 1, qnvGet('ipsec', 'tunnel', group, 0, 'map', 'local-addr', 0), 20, 31, ' id=tnmapla0 placeholder="192.168.1.0/24"') + '<p class=help>This side\'s network the tunnel carries, with its prefix.</p></div></div>');
  write('<div class=field><label for=tnmapra0>Remote network</label><div>' + secTextbox('tnmapra0', 1, qnvGet('ipsec', 'tunnel', group, 0, 'map', 'remote-addr', 0), 20, 31, ' id=tnmapra0 placeholder="192.168.50.0/24"') + '</div></div>');
  write('</section>');
  if (rw) { write('<div class=actions><input type=submit id=save-tunnel value="Save"></div>'); }
  write('</form>');
}
%>
<% varInclude('/footer.asp'); %>
