<!DOCTYPE html>
<html lang=en><head><title>SSL VPN</title>
<% varInclude('/header.asp'); %>
<h1>SSL VPN</h1>
<p class=intro>An OpenVPN tunnel to a server (or from clients to this unit), with a certificate from the certificate stores.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var vpnstates = '0:Off,1:Starting,2:Settings incomplete,3:Connecting,4:Waiting for the server,5:Authenticating,6:Getting its settings,7:Getting an address,8:Adding routes,9:Connected,10:Reconnecting,11:Stopping';
var vpnerrors = '0:,1:no server is given,4:no certificate is installed (Certificates page),5:the user name or password is missing';
var e_remote = '';
var e_static = '';
var e_other = '';
var e_mtu = '';
var e_user = '';
var installed = qnvGet('vpn', 'state') != '-1';
var result = '0';
var a;
var k;
if (installed != '1') {
  write('<section id=absent><h2>Not available on this unit</h2><p>The SSL VPN program is not installed on this unit.</p></section>');
} else if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  a = qnvSet('vpn', 'mode', varGet('mode')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'protocol', varGet('protocol')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'layer', varGet('layer')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'ping-int', varGet('ping-int')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'ping-timeout', varGet('ping-timeout')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'comp', varGet('comp')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'crypto', varGet('crypto')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'fragment', varGet('fragment')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'reneg-secs', varGet('reneg-secs')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'enabled', varCheck('enabled')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'bridge-to-lan', varCheck('bridge-to-lan')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'user-auth', varCheck('user-auth')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'loopback', varCheck('loopback')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'remoteCertIsNSCertTypeServer', varCheck('remoteCertIsNSCertTypeServer')); if (a != '0') { result = a; }
  if (result != '0') { e_other = 'The settings were not taken (code ' + result + ').'; }
  a = qnvSet('vpn', 'tun-mtu', varGet('tun-mtu')); if (a != '0') { result = a; e_mtu = 'Tunnel MTU must be 0 or 100 to 65535 bytes.'; }
  for (k = 0; k < 2; k++) {
    a = qnvSet('vpn', 'remote-addr', k, varGet('remote' + k)); if (a != '0') { result = a; e_remote = 'Server ' + (k + 1) + ' was not taken (code ' + a + ').'; }
    a = qnvSet('vpn', 'remote-port', k, varGet('port' + k)); if (a != '0') { result = a; e_remote = 'Server ' + (k + 1) + ': Port must be 1 to 65535.'; }
  }
  a = qnvSet('vpn', 'cert', varGet('cert')); if (a != '0') { result = a; }
  a = qnvSet('vpn', 'user', varGet('user')); if (a != '0') { result = a; e_user = 'User may not hold a semicolon, an equals sign or control characters.'; }
  a = qnvSet('vpn', 'pass', varGet('pass')); if (a != '0') { result = a; }
  if (varGet('static-address') != '') {
    a = qnvSet('vpn', 'use-static-address', varGet('static-address'), varGet('static-netmask'));
  } else {
    a = qnvSet('vpn', 'disable-static-address');
  }
  if (a != '0') { result = a; e_static = 'Address and netmask must be IPv4 addresses, for instance 10.8.0.2 and 255.255.255.0.'; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { qnvSet('vpn', 'restart'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
if (installed == '1') {
  var state = qnvGet('vpn', 'state');
  var cls = ' warn';
  if (state == '9') { cls = ' good'; } else if (state == '2') { cls = ' bad'; } else if (state == '0') { cls = ''; }
  var shown = '<span class="state' + cls + '">' + varEnum(state, vpnstates) + '</span> <span class=code>state ' + state + '</span>';
  if (state == '9') { shown = shown + ' for ' + qnvGet('vpn', 'uptime'); }
  if (state == '2') { shown = shown + ': ' + varEnum(qnvGet('vpn', 'error'), vpnerrors); }
  write('<section data-live id=vpn-state><p id=state>State: ' + shown + '</p></section>');
  var c;
  var certs = qnvGet('cert', 'enum');
  write('<form method=post action="/config/vpn.asp"><input type=hidden name=save value=1>');
  write('<section id=settings><h2>Connection</h2>');
  c = ''; if (qnvGet('vpn', 'enabled') == '1') { c = ' checked'; }
  write('<div class=field><label for=enabled>Enabled</label><div><input type=checkbox name=enabled id=enabled value=1' + c + dis + '></div></div>');
  write('<div class=field><label for=mode>This unit is</label><div>' + secSelector('mode', 1, qnvGet('vpn', 'mode'), '1:A client of a VPN server,2:The server: clients connect to it', 'id=mode') + '</div></div>');
  write('<div class=field><label for=protocol>Protocol</label><div>' + secSelector('protocol', 1, qnvGet('vpn', 'protocol'), '0:UDP,1:TCP', 'id=protocol') + '</div></div>');
  for (k = 0; k < 2; k++) {
    write('<div class=field><label for=remote' + k + '>Server ' + (k + 1) + '</label><div>' + secTextbox('remote' + k, 1, qnvGet('vpn', 'remote-addr', k), 30, 80, ' id=remote' + k) + ' <label class=unit for=port' + k + '>port</label> ' + secTextbox('port' + k, 1, qnvGet('vpn', 'remote-port', k), 6, 5, ' id=port' + k + ' inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 1 to 65535"'));
    if (k == 0) { write('<p class=help>Host name or address of the VPN server, and its port (OpenVPN\'s own is 1194).</p>'); } else { write('<p class=help>A second server, tried when the first does not answer; empty for none.</p>'); }
    if (k == 1 && e_remote != '') { write('<span class=err>' + e_remote + '</span>'); }
    write('</div></div>');
  }
  c = ''; if (qnvGet('vpn', 'loopback') == '1') { c = ' checked'; }
  write('<div class=field><label for=loopback>From the Loopback address</label><div><input type=checkbox name=loopback id=loopback value=1' + c + dis + '><p class=help>The tunnel leaves from the unit\'s Loopback interface address.</p></div></div>');
  write('</section><section><h2>Security</h2>');
  write('<div class=field><label for=cert>Certificate</label><div>' + txtSelector('cert', 1, qnvGet('vpn', 'cert'), ':(the first installed),' + certs, 'id=cert') + '<p class=help>A certificate store of the Certificates page, by its common name.</p></div></div>');
  c = ''; if (qnvGet('vpn', 'remoteCertIsNSCertTypeServer') == '1') { c = ' checked'; }
  write('<div class=field><label for=remoteCertIsNSCertTypeServer>Require a server certificate</label><div><input type=checkbox name=remoteCertIsNSCertTypeServer id=remoteCertIsNSCertTypeServer value=1' + c + dis + '><p class=help>Refuse a peer whose certificate is not marked for a server, so that another client cannot pose as the server.</p></div></div>');
  write('<div class=field><label for=crypto>Cipher</label><div>' + secSelector('crypto', 1, qnvGet('vpn', 'crypto'), '5:AES-256-CBC,4:AES-192-CBC,3:AES-128-CBC,2:Blowfish (BF-CBC),1:Triple DES (DES-EDE3-CBC),0:DES (DES-CBC)', 'id=crypto') + '<p class=help>Must be the server\'s; AES is the strongest offered.</p></div></div>');
  c = ''; if (qnvGet('vpn', 'user-auth') == '1') { c = ' checked'; }
  write('<div class=field><label for=user-auth>Log in with a user name</label><div><input type=checkbox name=user-auth id=user-auth value=1' + c + dis + '><p class=help>The server asks for a user name and password as well as the certificate.</p></div></div>');
  write('<div class=field><label for=vpn-user>User</label><div>' + secTextbox('user', 1, qnvGet('vpn', 'user'), 20, 50, ' id=vpn-user autocomplete=off'));
  if (e_user != '') { write('<span class=err>' + e_user + '</span>'); }
  write('</div></div>');
  if (rw) { write('<div class=field><label for=pass>Password</label><div><input type=password name=pass id=pass value="" size=20 maxlength=50 autocomplete=new-password><p class=help>Leave it empty to keep the stored password.</p></div></div>'); }
  write('</section><section><h2>Tunnel</h2>');
  write('<div class=field><label for=layer>Tunnel kind</label><div>' + secSelector('layer', 1, qnvGet('vpn', 'layer'), '1:Routed (tun): IP packets,0:Bridged (tap): Ethernet frames', 'id=layer') + '</div></div>');
  c = ''; if (qnvGet('vpn', 'bridge-to-lan') == '1') { c = ' checked'; }
  write('<div class=field><label for=bridge-to-lan>Bridge to the LAN</label><div><input type=checkbox name=bridge-to-lan id=bridge-to-lan value=1' + c + dis + '><p class=help>Bridged tunnels only: the far network shares the LAN.</p></div></div>');
  var sa = '';
  var sm = '';
  if (qnvGet('vpn', 'use-static-address') == '1') { sa = qnvGet('vpn', 'static-address'); sm = qnvGet('vpn', 'static-netmask'); }
  write('<div class=field><label for=static-address>Fixed tunnel address</label><div>' + secTextbox('static-address', 1, sa, 16, 15, ' id=static-address') + ' <label class=unit for=static-netmask>netmask</label> ' + secTextbox('static-netmask', 1, sm, 16, 15, ' id=static-netmask') + '<p class=help>Bridged tunnels only: this end\'s address instead of one from the server; empty takes the server\'s.</p>');
  if (e_static != '') { write('<span class=err>' + e_static + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=comp>Compression</label><div>' + secSelector('comp', 1, qnvGet('vpn', 'comp'), '0:None,1:LZO when it helps,2:LZO always', 'id=comp') + '</div></div>');
  write('<div class=field><label for=ping-int>Keepalive every</label><div>' + secTextbox('ping-int', 1, qnvGet('vpn', 'ping-int'), 6, 6, ' id=ping-int inputmode=numeric') + '<span class=unit>seconds</span></div></div>');
  write('<div class=field><label for=ping-timeout>Restart after silence of</label><div>' + secTextbox('ping-timeout', 1, qnvGet('vpn', 'ping-timeout'), 6, 6, ' id=ping-timeout inputmode=numeric') + '<span class=unit>seconds</span><p class=help>At least twice the keepalive; a smaller value is raised when saved.</p></div></div>');
  write('<div class=field><label for=tun-mtu>Tunnel MTU</label><div>' + secTextbox('tun-mtu', 1, qnvGet('vpn', 'tun-mtu'), 6, 6, ' id=tun-mtu inputmode=numeric') + '<span class=unit>bytes</span><p class=help>0 leaves it to OpenVPN.</p>');
  if (e_mtu != '') { write('<span class=err>' + e_mtu + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=fragment>Fragment above</label><div>' + secTextbox('fragment', 1, qnvGet('vpn', 'fragment'), 6, 6, ' id=fragment inputmode=numeric') + '<span class=unit>bytes</span><p class=help>UDP only; 0 for no fragmenting.</p></div></div>');
  write('<div class=field><label for=reneg-secs>New keys every</label><div>' + secTextbox('reneg-secs', 1, qnvGet('vpn', 'reneg-secs'), 6, 6, ' id=reneg-secs inputmode=numeric') + '<span class=unit>seconds</span><p class=help>0 keeps the first keys.</p></div></div>');
  if (e_other != '') { write('<span class=err>' + e_other + '</span>'); }
  write('</section>');
  if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); }
  write('</form>');
}
%>
<% varInclude('/footer.asp'); %>
