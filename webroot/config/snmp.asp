<!DOCTYPE html>
<html lang=en><head><title>SNMP agent</title>
<% varInclude('/header.asp'); %>
<h1>SNMP agent</h1>
<p class=intro>What the unit's SNMP agent tells about itself, who may ask it (communities and SNMPv3 users) and where it sends its traps.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_location = '';
var e_contact = '';
var e_ro = '';
var e_rw = '';
var e_sink = '';
var e_user = '';
var e_delete = '';
var users = qnvGet('snmp', 'users', 'enumlist');
var result = '0';
var a;
var i;
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var n = qnvGet('snmp', 'trap2sink', 'count');
  a = qnvSet('snmp', 'sysLocation', f_location);
  if (a != '0') { result = a; e_location = 'Location may not hold a semicolon or control characters, and location and contact together may have at most about 170 characters.'; }
  a = qnvSet('snmp', 'sysContact', f_contact);
  if (a != '0') { result = a; e_contact = 'Contact may not hold a semicolon or control characters, and location and contact together may have at most about 170 characters.'; }
  a = qnvSet('snmp', 'v12cenable', varCheck('f_v12c')); if (a != '0') { result = a; }
  // The same name again changes nothing and answers nothing.
  if (f_ro != qnvGet('snmp', 'rocommunity')) { a = qnvSet('snmp', 'rocommunity', f_ro); if (a != '0') { result = a; e_ro = 'Community may not hold blanks, semicolons or control characters.'; } }
  if (f_rw != qnvGet('snmp', 'rwcommunity')) { a = qnvSet('snmp', 'rwcommunity', f_rw); if (a != '0') { result = a; e_rw = 'Community may not hold blanks, semicolons or control characters.'; } }
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('s' + i + '_delete')) {
      a = qnvSet('snmp', 'trap2sink', 'del', i); if (a != '0') { result = a; e_sink = 'A trap destination to delete was already gone.'; }
    }
  }
  if (varCheck('n_sink')) {
    if (n_sink != '') {
      a = qnvSet('snmp', 'trap2sink', 'add', n_sink, n_sink_community, n_sink_port);
      if (a != '0') { result = a; e_sink = 'Trap destination: the host and community may not hold blanks or semicolons, and Port must be 1 to 65535.'; }
    }
  }
  if (varCheck('d_user')) {
    if (d_user != '' && d_user != '-1') {
      a = qnvSet('snmp', 'users', 'delete', varEnum(d_user, users));
      if (a != '0') { result = a; e_delete = 'That user was already gone.'; }
    }
  }
  if (varCheck('u_name')) {
    if (u_name != '') {
      a = qnvSet('snmp', 'users', 'add', u_name, varCheck('u_rw'), u_auth, u_authpass, u_priv, u_privpass);
      if (a == '-1') { e_user = 'User name may not be empty or hold blanks, semicolons or control characters.'; }
      else if (a == '-2') { e_user = 'The user was not added: the name is taken, or the choices do not go together.'; }
      else if (a == '-5') { e_user = 'Authentication and privacy must be among the choices offered.'; }
      else if (a == '-6') { e_user = 'Authentication pass phrase must have at least 8 characters.'; }
      else if (a == '-7') { e_user = 'Privacy pass phrase must have at least 8 characters.'; }
      else if (a != '0') { e_user = 'The user was not added (code ' + a + ').'; }
      if (a != '0') { result = a; }
    }
  }
  if (result == '0') {
    qnvSet('snmp', 'reconfig');
    result = qnvSet('commit');
  }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
  users = qnvGet('snmp', 'users', 'enumlist');
}
var c;
%>
<form method=post action="/config/snmp.asp">
<input type=hidden name=save value=1>
<section id=system>
<h2>The agent</h2>
<div class=field><span class=label>Description</span><div class=value id=descr><% write(qnvGet('snmp', 'sysDescr')); %></div></div>
<div class=field><span class=label>Name</span><div class=value><% write(qnvGet('snmp', 'sysName')); %> <span class=code>the host name, set on the System page</span></div></div>
<div class=field><label for=f_location>Location</label><div><% write(secTextbox('f_location', 1, qnvGet('snmp', 'sysLocation'), 40, 80, ' id=f_location')); %>
<p class=help>Where the unit stands, for instance Pump station 4, cabinet 2.</p>
<% if (e_location != '') { write('<span class=err>' + e_location + '</span>'); } %></div></div>
<div class=field><label for=f_contact>Contact</label><div><% write(secTextbox('f_contact', 1, qnvGet('snmp', 'sysContact'), 40, 80, ' id=f_contact')); %>
<p class=help>Who looks after it, for instance an e-mail address.</p>
<% if (e_contact != '') { write('<span class=err>' + e_contact + '</span>'); } %></div></div>
<% c = ''; if (qnvGet('snmp', 'v12cenable') == '1') { c = ' checked'; } %>
<div class=field><label for=f_v12c>Answer SNMPv1 and v2c</label><div><input type=checkbox name=f_v12c id=f_v12c value=1<% write(c + dis); %>>
<p class=help>Requests with the communities below; SNMPv3 users are answered either way.</p></div></div>
<div class=field><label for=f_ro>Read-only community</label><div><% write(secTextbox('f_ro', 1, qnvGet('snmp', 'rocommunity'), 20, 32, ' id=f_ro')); %>
<p class=help>Empty: no read-only community.</p>
<% if (e_ro != '') { write('<span class=err>' + e_ro + '</span>'); } %></div></div>
<div class=field><label for=f_rw>Read-write community</label><div><% write(secTextbox('f_rw', 1, qnvGet('snmp', 'rwcommunity'), 20, 32, ' id=f_rw')); %>
<p class=help>Empty: no community may change settings.</p>
<% if (e_rw != '') { write('<span class=err>' + e_rw + '</span>'); } %></div></div>
</section>
<section>
<h2>SNMPv3 users</h2>
<div class=table><table id=users class=list>
<thead><tr><th>User</th><th>Access</th><th>Authentication</th><th>Privacy</th></tr></thead>
<%
var count = qnvGet('snmp', 'users', 'count');
var un;
for (i = 0; i < count; i++) {
  un = varEnum(i, users);
  write('<tr><td>' + un + '</td><td>');
  if (qnvGet('snmp', 'users', un, 'readWrite') == '1') { write('Read and write'); } else { write('Read only'); }
  write('</td><td>' + varEnum(qnvGet('snmp', 'users', un, 'authType'), '0:None,1:MD5,2:SHA') + '</td><td>' + varEnum(qnvGet('snmp', 'users', un, 'privType'), '0:None,1:AES,2:DES') + '</td></tr>');
}
if (count == '0') { write('<tr><td colspan=4>No SNMPv3 users.</td></tr>'); }
%>
</table></div>
<%
if (rw) {
  if (count != '0') {
    write('<div class=field><label for=d_user>Delete a user</label><div>' + secSelector('d_user', 1, '-1', '-1:(none),' + users, 'id=d_user'));
    if (e_delete != '') { write('<span class=err>' + e_delete + '</span>'); }
    write('</div></div>');
  }
  write('<h3>New user</h3>');
  write('<div class=field><label for=u_name>User name</label><div>' + secTextbox('u_name', 1, '', 20, 32, ' id=u_name autocomplete=off') + '<p class=help>Up to 32 characters, no blanks.</p>');
  if (e_user != '') { write('<span class=err>' + e_user + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=u_rw>May change settings</label><div><input type=checkbox name=u_rw id=u_rw value=1></div></div>');
  write('<div class=field><label for=u_auth>Authentication</label><div>' + secSelector('u_auth', 1, '2', '0:None,1:MD5,2:SHA', 'id=u_auth') + '</div></div>');
  write('<div class=field><label for=u_authpass>Authentication pass phrase</label><div><input type=password name=u_authpass id=u_authpass value="" size=20 maxlength=64 autocomplete=new-password><p class=help>8 characters or more.</p></div></div>');
  write('<div class=field><label for=u_priv>Privacy (encryption)</label><div>' + secSelector('u_priv', 1, '1', '0:None,1:AES,2:DES', 'id=u_priv') + '</div></div>');
  write('<div class=field><label for=u_privpass>Privacy pass phrase</label><div><input type=password name=u_privpass id=u_privpass value="" size=20 maxlength=64 autocomplete=new-password><p class=help>8 characters or more.</p></div></div>');
}
%>
</section>
<section>
<h2>Trap destinations</h2>
<div class=table><table id=sinks class=list>
<thead><tr><th>Host</th><th>Port</th><th>Community</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
count = qnvGet('snmp', 'trap2sink', 'count');
var j;
for (j = 0; j < count; j++) {
  write('<tr><td>' + qnvGet('snmp', 'trap2sink', j, 'address') + '</td><td>' + qnvGet('snmp', 'trap2sink', j, 'port'));
  write('</td><td>' + qnvGet('snmp', 'trap2sink', j, 'community') + '</td>');
  if (rw) { write('<td><input type=checkbox name=s' + j + '_delete value=1 aria-label="Delete trap destination ' + (j + 1) + '"></td>'); }
  write('</tr>');
}
if (count == '0') { write('<tr><td colspan=4>No trap destinations.</td></tr>'); }
if (rw) {
  write('<tr><td>' + secTextbox('n_sink', 1, '', 20, 64, ' aria-label="New trap destination: host" placeholder="New: host or address"') + '</td>');
  write('<td>' + secTextbox('n_sink_port', 1, '162', 6, 5, ' aria-label="New trap destination: port" inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 1 to 65535"') + '</td>');
  write('<td>' + secTextbox('n_sink_community', 1, '', 20, 32, ' aria-label="New trap destination: community"') + '</td><td></td></tr>');
}
%>
</table></div>
<% if (e_sink != '') { write('<span class=err>' + e_sink + '</span>'); } %>
<p class=help>Traps go to UDP port 162 unless another is given.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
