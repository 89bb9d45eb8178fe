<!DOCTYPE html>
<html lang=en><head><title>Cellular</title>
<% varInclude('/header.asp'); %>
<h1>Cellular</h1>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var has = qnvGet('wls-3g', 'label') == 'Wireless';
var pppstates = '0:Idle,1:Off,2:Starting: checking the module, SIM and signal,3:Connecting,4:Connecting: waiting for the link,5:Connected,6:Starting dial on demand,7:Starting dial on demand,8:Waiting for traffic to dial,9:Connected on demand,10:Restarting,11:Using circuit-switched calls instead';
var lines = '0:Offline,1:Dialling,2:Ringing,3:Answering,4:Online';
var e_mode = '';
var e_apn = '';
var e_access = '';
var e_new = '';
var e_query = '';
var e_csd = '';
var e_pin = '';
var result = '0';
var a;
var i;
if (has != '1') {
  write('<section id=cellular-none><h2>Not available on this unit</h2><p>This unit has no cellular module.</p></section>');
} else if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  if (varCheck('sim_pin') && varGet('sim_pin') != '') {
    i = qnvGet('wls-3g', 'active-sim');
    a = qnvSet('wls-3g', 'sim-pin', i, 'pin', varGet('sim_pin'));
    if (a == '1') { a = qnvSet('wls-3g', 'sim-pin', i, 'enable', '1'); }
    if (a != '1') { result = '-1'; e_pin = 'A SIM PIN is four to eight digits.'; }
  }
  a = qnvSet('wls-3g', 'operating-mode', varGet('mode')); if (a != '0') { result = a; e_mode = 'Mode must be one of the choices offered.'; }
  // The first profile is the page's: made when an access point name is
  // given and there is none, kept only when it validates.
  var profiles = qnvGet('wls-3g', 'ppp', 'profile', 'valid-count');
  if (varCheck('apn') && (profiles != '0' || varGet('apn') != '')) {
    if (profiles == '0') { qnvGet('wls-3g', 'ppp', 'profile', 'add'); }
    a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'apn', varGet('apn'));
    if (a == '-10') { result = a; e_apn = 'Access point name may hold letters, digits, dots, hyphens and blanks, but no quotes or semicolons.'; }
    else if (a != '0') { result = a; e_apn = 'The access point name was not taken (code ' + a + ').'; }
    if (varCheck('puser')) {
      a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'username', varGet('puser'));
      if (a != '0') { result = a; e_apn = 'User name may not hold quotes, semicolons or control characters.'; }
    }
    if (varCheck('ppass') && varGet('ppass') != '') {
      a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'password', varGet('ppass'));
      if (a != '0') { result = a; e_apn = 'Password may not hold control characters.'; }
    }
    if (varCheck('pauth')) {
      a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'auth-mode', varGet('pauth'));
      if (a != '0') { result = a; e_apn = 'Login must be one of the choices offered.'; }
    }
    if (result == '0') {
      a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'validate');
      if (a == '1') { result = a; e_apn = 'The profile has no dial string.'; }
      if (a == '2') { result = a; e_apn = 'Access point name is needed.'; }
      if (a == '3') { result = a; e_apn = 'PAP and CHAP need a user name and a password.'; }
    }
    // A refused profile keeps what it had.
    if (result != '0' && profiles != '0') { qnvSet('wls-3g', 'ppp', 'profile', 0, 'rollback'); }
  }
  for (i = 0; i < qnvGet('wls-3g', 'sms', 'access', 'size'); i++) {
    if (varCheck('a' + i + '_number')) {
      a = qnvSet('wls-3g', 'sms', 'access', 'number', i, varGet('a' + i + '_number'));
      if (a == '-12') { result = a; e_access = 'A number must be a phone number: digits and blanks, with + in front for an international one.'; }
      else if (a != '0') { result = a; e_access = 'A number was not taken (code ' + a + ').'; }
      a = qnvSet('wls-3g', 'sms', 'access', 'validate', i);
    }
  }
  if (varCheck('n_number')) {
    if (n_number != '') {
      i = qnvGet('wls-3g', 'sms', 'access', 'add');
      a = qnvSet('wls-3g', 'sms', 'access', 'number', i, n_number);
      if (a == '-12') { result = a; e_new = 'Number must be a phone number: digits and blanks, with + in front for an international one.'; }
      else if (a != '0') { result = a; e_new = 'The number was not added (code ' + a + ').'; }
      a = qnvSet('wls-3g', 'sms', 'access', 'label', i, varGet('n_label'));
      a = qnvSet('wls-3g', 'sms', 'access', 'validate', i);
    }
  }
  a = qnvSet('wls-3g', 'sms', 'trigger', 'querystat', varGet('querystat')); if (a != '0') { result = a; e_query = 'The keyword was not taken (code ' + a + ').'; }
  if (varCheck('csd_mode')) {
    a = qnvSet('wls-3g', 'csd', 'mode', varGet('csd_mode')); if (a != '0') { result = a; e_csd = 'Calls must be answered in one of the ways offered.'; }
    a = qnvSet('wls-3g', 'csd', 'ppp-user', varGet('csd_user')); if (a != '0') { result = a; e_csd = 'PPP server user may not hold a semicolon or control characters.'; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
if (has == '1') {
  write('<p class=intro>The cellular module (the ' + qnvGet('wls-3g', 'label') + ' interface): how the unit uses it, its access point, and who may command the unit by SMS.</p>');
  var rf = qnvGet('wls-3g', 'rf-string');
  var st = qnvGet('wls-3g', 'ppp', 'state');
  write('<section data-live id=cell-state><h2>Module and link</h2><table class=props id=status>');
  write('<tr><th>Signal</th><td id=signal>' + rf + '</td></tr>');
  write('<tr><th>Provider</th><td id=provider>' + qnvGet('wls-3g', 'provider') + '</td></tr>');
  write('<tr><th>Module IMEI</th><td id=imei>' + qnvGet('wls-3g', 'imei') + '</td></tr>');
  write('<tr><th>Packet data</th><td id=types>' + qnvGet('wls-3g', 'pkt-types') + '</td></tr>');
  write('<tr><th>Bands</th><td id=bands>' + qnvGet('wls-3g', 'band-group', 'name', qnvGet('wls-3g', 'band-group', 'sel')) + '</td></tr>');
  write('<tr><th>Packet data link</th><td id=state>' + varEnum(st, pppstates) + ' <span class=code>state ' + st + '</span></td></tr>');
  var refused = '';
  if (qnvGet('wls-3g', 'sim-pin', qnvGet('wls-3g', 'active-sim'), 'refused') == '1') { refused = 'SIM PIN refused: change the PIN setting'; }
  write('<tr><th>SIM</th><td id=sim_pin>' + refused + '</td></tr>');
  write('</table><p class=help>More of the link on the <a href="/status/index.asp">Status</a> page.</p></section>');
  write('<form method=post action="/config/cellular.asp"><input type=hidden name=save value=1>');
  write('<section id=settings><h2>Settings</h2>');
  write('<div class=field><label for=mode>Mode</label><div>' + secSelector('mode', 1, qnvGet('wls-3g', 'operating-mode'), '0:Packet data (internet),1:Circuit-switched calls,2:Off: the module is switched off', 'id=mode'));
  if (e_mode != '') { write('<span class=err>' + e_mode + '</span>'); }
  write('</div></div>');
  // A unit without a profile offers an empty one that needs no login.
  var shownApn = '';
  var shownUser = '';
  var shownAuth = 0;
  if (qnvGet('wls-3g', 'ppp', 'profile', 'valid-count') != '0') {
    shownApn = qnvGet('wls-3g', 'ppp', 'profile', 0, 'apn');
    shownUser = qnvGet('wls-3g', 'ppp', 'profile', 0, 'username');
    shownAuth = qnvGet('wls-3g', 'ppp', 'profile', 0, 'auth-mode');
  }
  write('<div class=field><label for=apn>Access point name</label><div>' + secTextbox('apn', 1, shownApn, 40, 80, ' id=apn') + '<p class=help>The APN of the SIM\'s provider for packet data, for instance internet.example.</p>');
  if (e_apn != '') { write('<span class=err>' + e_apn + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=pauth>Login</label><div>' + secSelector('pauth', 1, shownAuth, '0:None,1:PAP,2:CHAP', 'id=pauth') + '<p class=help>How the unit logs in to the access point, when the provider asks for it.</p></div></div>');
  write('<div class=field><label for=puser>User name</label><div>' + secTextbox('puser', 1, shownUser, 40, 80, ' id=puser') + '</div></div>');
  if (rw) { write('<div class=field><label for=ppass>Password</label><div><input type=password name=ppass id=ppass value="" size=40 maxlength=80><p class=help>Leave it empty to keep the stored one.</p></div></div>'); }
  if (rw) {
    write('<div class=field><label for=sim_pin_new>SIM PIN</label><div><input type=password name=sim_pin id=sim_pin_new size=8 maxlength=8 autocomplete=off><p class=help>Empty keeps the PIN the unit has; it is never shown.</p>');
    if (e_pin != '') { write('<span class=err>' + e_pin + '</span>'); }
    write('</div></div>');
  }
  write('<div class=field><label for=querystat>Status query keyword</label><div>' + secTextbox('querystat', 1, qnvGet('wls-3g', 'sms', 'trigger', 'querystat'), 40, 80, ' id=querystat') + '<p class=help>An SMS with this text from a number below is answered with the unit\'s status.</p>');
  if (e_query != '') { write('<span class=err>' + e_query + '</span>'); }
  write('</div></div></section>');
  write('<section><h2>Numbers that may command the unit by SMS</h2><div class=table><table id=access class=list><thead><tr><th>Name</th><th>Number</th></tr></thead>');
  var j;
  var shown = 0;
  for (j = 0; j < qnvGet('wls-3g', 'sms', 'access', 'size'); j++) {
    if (qnvGet('wls-3g', 'sms', 'access', 'valid', j) == '1') {
      shown++;
      write('<tr id="access' + j + '"><td>' + qnvGet('wls-3g', 'sms', 'access', 'label', j) + '</td>');
      write('<td>' + secTextbox('a' + j + '_number', 1, qnvGet('wls-3g', 'sms', 'access', 'number', j), 20, 30, ' aria-label="Number of ' + qnvGet('wls-3g', 'sms', 'access', 'label', j) + '"') + '</td></tr>');
    }
  }
  if (shown == 0) { write('<tr><td colspan=2>No numbers yet.</td></tr>'); }
  if (rw) {
    write('<tr><td>' + secTextbox('n_label', 1, '', 20, 30, ' aria-label="New number: name" placeholder="New: name"') + '</td><td>' + secTextbox('n_number', 1, '', 20, 30, ' aria-label="New number" placeholder="+61400000000"') + '</td></tr>');
  }
  write('</table></div>');
  if (e_access != '') { write('<span class=err>' + e_access + '</span>'); }
  if (e_new != '') { write('<span class=err>' + e_new + '</span>'); }
  write('<p class=help>Fill the last row to add a number.</p></section>');
  var line = qnvGet('wls-3g', 'csd', 'online');
  write('<section><h2>Circuit-switched calls</h2><table class=props id=csd>');
  write('<tr><th>Calls answered</th><td id=csd_summary>' + qnvGet('wls-3g', 'csd', 'summary') + '</td></tr>');
  write('<tr><th>Line</th><td id=csd_online>' + varEnum(line, lines) + ' <span class=code>state ' + line + '</span></td></tr>');
  write('<tr><th>Online in all</th><td id=csd_uptime>' + qnvGet('wls-3g', 'csd', 'total-uptime') + '</td></tr>');
  write('<tr><th>Calls so far</th><td id=csd_sessions>' + qnvGet('wls-3g', 'csd', 'sessions') + '</td></tr></table>');
  write('<div class=field><label for=csd_mode>A call goes to</label><div>' + secSelector('csd_mode', 1, qnvGet('wls-3g', 'csd', 'mode'), '0:One serial port,1:A menu that lets the caller choose the port,2:The PPP server,3:Dial-out through dial on demand', 'id=csd_mode'));
  if (e_csd != '') { write('<span class=err>' + e_csd + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=csd_user>PPP server user</label><div>' + secTextbox('csd_user', 1, qnvGet('wls-3g', 'csd', 'ppp-user'), 20, 40, ' id=csd_user autocomplete=off') + '<p class=help>The login a caller of the PPP server gives.</p></div></div></section>');
  if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); }
  write('</form>');
}
%>
<% varInclude('/footer.asp'); %>
