<!DOCTYPE html>
<html lang=en><head><title>Cloud management</title>
<% varInclude('/header.asp'); %>
<h1>Cloud management</h1>
<p class=intro>Join the cloud management service: with the group code and the one-time password the service gave you, the unit fetches its SSL VPN client settings from the service, starts RIP on its VPN interfaces and saves the settings.</p>
<%
var rw = authGet('access', 'rw') == '1';
var installed = qnvGet('vpn', 'state') != '-1';
var a;
var state;
var said;
if (varCheck('join') && rw != '1') {
  write('<div class="result failed"><p id=result>Not requested: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('join')) {
  a = qnvSet('orvalink', varGet('f_group'), varGet('f_otp'));
  if (a == '0') { write('<div class="result saved"><p id=result>Requested. The unit fetches its settings from the service now; reload this page in a minute to see the SSL VPN\'s server and state. The system log says how it went.</p></div>'); }
  else if (a == '-1') { write('<div class="result failed"><p id=result>Not requested: this unit cannot join the service (it has no SSL VPN client).</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not requested (code ' + a + ').</p></div>'); }
}
%>
<section id=now>
<h2>The unit now</h2>
<table class=props id=cloud-state>
<%
if (installed == '1') {
  state = qnvGet('vpn', 'state');
  said = 'Off';
  if (qnvGet('vpn', 'enabled') == '1') { said = 'On'; }
  write('<tr><th>SSL VPN client</th><td id=vpn-enabled>' + said + ' <span class=code>state ' + state + '</span></td></tr>');
  write('<tr><th>SSL VPN server</th><td id=vpn-server>' + qnvGet('vpn', 'remote-addr', 0) + '</td></tr>');
} else {
  write('<tr><th>SSL VPN client</th><td id=vpn-enabled>Not installed</td></tr>');
}
said = 'Off';
if (qnvGet('services', 'zebra', 'enabled') == '1') { said = 'On, version ' + qnvGet('services', 'zebra', 'rip-version'); }
write('<tr><th>RIP routing</th><td id=rip>' + said + '</td></tr>');
said = 'No';
if (qnvGet('services', 'zebra', 'enab-class', 2) == '1') { said = 'Yes'; }
write('<tr><th>RIP on the VPN interfaces</th><td id=rip-vpn>' + said + '</td></tr>');
%>
</table>
</section>
<%
if (rw) {
  write('<form method=post action="/config/vpn-orvalink.asp"><input type=hidden name=join value=1><section id=join>');
  write('<h2>Join</h2>');
  write('<div class=field><label for=f_group>Group code</label><div><input name=f_group id=f_group size=30 maxlength=64 required autocomplete=off></div></div>');
  write('<div class=field><label for=f_otp>One-time password</label><div><input type=password name=f_otp id=f_otp size=30 maxlength=64 required autocomplete=off><p class=help>It is used once: ask the service for a new one to join again.</p></div></div>');
  write('<div class=actions><input type=submit id=join-button value="Join"></div>');
  write('</section></form>');
}
%>
<% varInclude('/footer.asp'); %>
