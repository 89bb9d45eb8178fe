<!DOCTYPE html>
<html lang=en><head><title>PPTP and L2TP tunnels</title>
<% varInclude('/header.asp'); %>
<h1>PPTP and L2TP tunnels</h1>
<p class=intro>Up to three client tunnels to PPTP or L2TP servers, each a PPP link of its own.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var count = qnvGet('pptp', 'count');
var e_0 = '';
var e_1 = '';
var e_2 = '';
var why;
var a;
var i;
var v;
var result = '0';
if (count == '-1') {
  write('<section id=absent><h2>Not available on this unit</h2><p>The PPTP and L2TP programs are not installed on this unit.</p></section>');
} else if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  a = qnvSet('pptp', 'l2tp-use-loopback', varCheck('loopback')); if (a != '0') { result = a; }
  for (i = 0; i < count; i++) {
    why = '';
    if (varCheck('t' + i + '_delete')) {
      a = qnvSet('pptp', 'delete', i); if (a != '0') { result = a; why = 'It was not deleted (code ' + a + ').'; }
    } else if (varCheck('t' + i + '_label') && varGet('t' + i + '_label') != '') {
      a = qnvSet('pptp', 'label', i, varGet('t' + i + '_label'));
      if (a == '0') { a = qnvSet('pptp', 'remote-host', i, varGet('t' + i + '_remote-host')); }
      if (a == '0') { a = qnvSet('pptp', 'domain', i, varGet('t' + i + '_domain')); }
      if (a == '0') { a = qnvSet('pptp', 'username', i, varGet('t' + i + '_username')); }
      if (a == '0') { a = qnvSet('pptp', 'password', i, varGet('t' + i + '_password')); }
      if (a == '0') {
        a = qnvSet('pptp', 'mtu', i, varGet('t' + i + '_mtu'));
        if (a != '0') { why = 'MTU must be 128 to 16384 bytes.'; }
      }
      if (a == '0') { a = qnvSet('pptp', 'type', i, varGet('t' + i + '_type')); }
      if (a == '0') { a = qnvSet('pptp', 'enabled', i, varCheck('t' + i + '_enabled')); }
      if (a == '0') { a = qnvSet('pptp', 'auth-windows-server', i, varCheck('t' + i + '_windows')); }
      if (a != '0') {
        if (why == '') { why = 'The settings were not taken (code ' + a + ').'; }
      } else {
        a = qnvSet('pptp', 'validate', i);
        if (a == '1') { why = 'Name is needed.'; }
        else if (a == '2') { why = 'Name must begin with a letter and hold only letters, digits, dots, hyphens and underscores.'; }
        else if (a == '3') { why = 'Server is needed.'; }
        else if (a == '4') { why = 'User is needed.'; }
        else if (a == '5') { why = 'Password is needed: none is stored yet.'; }
        else if (a != '0') { why = 'The tunnel is not complete (code ' + a + ').'; }
      }
      if (a != '0') {
        // Nothing of a refused tunnel stays: it is read back as stored.
        qnvSet('pptp', 'rollback', i);
        result = a;
      } else {
        qnvSet('pptp', 'restart', i);
      }
    }
    if (i == 0) { e_0 = why; } else if (i == 1) { e_1 = why; } else { e_2 = why; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the tunnels marked below.</p></div>'); }
}
if (count != '-1') {
  var st;
  var c;
  var lbl;
  write('<section data-live id=tunnel-state><h2>State</h2><div class=table><table id=tunnels class=list><thead><tr><th>Tunnel</th><th>Interface</th><th>Kind</th><th>State</th></tr></thead>');
  for (i = 0; i < count; i++) {
    lbl = '(not set up)';
    st = '<span class=state>Not set up</span>';
    if (qnvGet('pptp', 'valid', i) == '1') {
      lbl = qnvGet('pptp', 'label', i);
      if (qnvGet('pptp', 'enabled', i) != '1') { st = '<span class=state>Disabled</span>'; }
      else if (qnvGet('pptp', 'connected', i) == '1') { st = '<span class="state good">Up</span> <span class=code>for ' + qnvGet('pptp', 'uptime', i) + '</span>'; }
      else { st = '<span class="state bad">Down</span>'; }
    }
    write('<tr id="tunnel' + i + '"><td>' + lbl + '</td><td>ppp' + qnvGet('pptp', 'if-key', i) + '</td><td>' + varEnum(qnvGet('pptp', 'type', i), '0:PPTP,1:L2TP') + '</td><td>' + st + '</td></tr>');
  }
  write('</table></div></section>');
  write('<form method=post action="/config/pptp.asp"><input type=hidden name=save value=1>');
  c = ''; if (qnvGet('pptp', 'l2tp-use-loopback') == '1') { c = ' checked'; }
  write('<section><h2>All tunnels</h2><div class=field><label for=loopback>L2TP from the Loopback address</label><div><input type=checkbox name=loopback id=loopback value=1' + c + dis + '><p class=help>L2TP tunnels leave from the unit\'s Loopback interface address.</p></div></div></section>');
  for (i = 0; i < count; i++) {
    why = e_0; if (i == 1) { why = e_1; } else if (i == 2) { why = e_2; }
    write('<section id=settings' + i + '><h2>Tunnel ' + (i + 1) + ' <span class=code>ppp' + qnvGet('pptp', 'if-key', i) + '</span></h2>');
    if (why != '') { write('<span class=err>' + why + '</span>'); }
    c = ''; if (qnvGet('pptp', 'enabled', i) == '1') { c = ' checked'; }
    write('<div class=field><label for=t' + i + '_enabled>Enabled</label><div><input type=checkbox name=t' + i + '_enabled id=t' + i + '_enabled value=1' + c + dis + '></div></div>');
    write('<div class=field><label for=t' + i + '_label>Name</label><div>' + secTextbox('t' + i + '_label', 1, qnvGet('pptp', 'label', i), 12, 10, ' id=t' + i + '_label') + '<p class=help>Up to 10 characters, beginning with a letter; an empty name leaves the tunnel unused.</p></div></div>');
    write('<div class=field><label for=t' + i + '_type>Kind</label><div>' + secSelector('t' + i + '_type', 1, qnvGet('pptp', 'type', i), '0:PPTP,1:L2TP', 'id=t' + i + '_type') + '</div></div>');
    write('<div class=field><label for="t' + i + '_remote-host">Server</label><div>' + secTextbox('t' + i + '_remote-host', 1, qnvGet('pptp', 'remote-host', i), 30, 80, ' id="t' + i + '_remote-host"') + '<p class=help>Host name or address of the PPTP or L2TP server.</p></div></div>');
    write('<div class=field><label for=t' + i + '_domain>Domain</label><div>' + secTextbox('t' + i + '_domain', 1, qnvGet('pptp', 'domain', i), 20, 80, ' id=t' + i + '_domain') + '<p class=help>The Windows domain of the user, when the server asks for one.</p></div></div>');
    write('<div class=field><label for=t' + i + '_username>User</label><div>' + secTextbox('t' + i + '_username', 1, qnvGet('pptp', 'username', i), 20, 80, ' id=t' + i + '_username autocomplete=off') + '</div></div>');
    if (rw) { write('<div class=field><label for=t' + i + '_password>Password</label><div><input type=password name="t' + i + '_password" id=t' + i + '_password value="" size=20 maxlength=80 autocomplete=new-password><p class=help>Leave it empty to keep the stored password.</p></div></div>'); }
    write('<div class=field><label for=t' + i + '_mtu>MTU</label><div>' + secTextbox('t' + i + '_mtu', 1, qnvGet('pptp', 'mtu', i), 5, 4, ' id=t' + i + '_mtu inputmode=numeric') + '<span class=unit>bytes</span><p class=help>Largest packet through the tunnel, for instance 1400.</p></div></div>');
    c = ''; if (qnvGet('pptp', 'auth-windows-server', i) == '1') { c = ' checked'; }
    write('<div class=field><label for=t' + i + '_windows>The server is a Windows server</label><div><input type=checkbox name=t' + i + '_windows id=t' + i + '_windows value=1' + c + dis + '><p class=help>Authenticate as Microsoft servers expect (MS-CHAP).</p></div></div>');
    if (rw && qnvGet('pptp', 'valid', i) == '1') { write('<div class=field><label for=t' + i + '_delete>Delete this tunnel</label><div><input type=checkbox name=t' + i + '_delete id=t' + i + '_delete value=1></div></div>'); }
    write('</section>');
  }
  if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); }
  write('</form>');
}
%>
<% varInclude('/footer.asp'); %>
