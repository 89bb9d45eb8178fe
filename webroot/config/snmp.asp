<!DOCTYPE html>
<html lang=en><head><title>SNMP agent</title>
<% varInclude('/header.asp'); %>
<h1>SNMP agent</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  var n = qnvGet('snmp', 'trap2sink', 'count');
  a = qnvSet('snmp', 'sysLocation', f_location); if (a != '0') { result = a; }
  a = qnvSet('snmp', 'sysContact', f_contact); if (a != '0') { result = a; }
  a = qnvSet('snmp', 'v12cenable', varCheck('f_v12c')); if (a != '0') { result = a; }
  // The same name again changes nothing and answers nothing.
  if (f_ro != qnvGet('snmp', 'rocommunity')) { a = qnvSet('snmp', 'rocommunity', f_ro); if (a != '0') { result = a; } }
  if (f_rw != qnvGet('snmp', 'rwcommunity')) { a = qnvSet('snmp', 'rwcommunity', f_rw); if (a != '0') { result = a; } }
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('s' + i + '_delete')) {
      a = qnvSet('snmp', 'trap2sink', 'del', i); if (a != '0') { result = a; }
    }
  }
  if (varCheck('n_sink')) {
    if (n_sink != '') {
      a = qnvSet('snmp', 'trap2sink', 'add', n_sink, n_sink_community, n_sink_port); if (a != '0') { result = a; }
    }
  }
  if (varCheck('d_user')) {
    if (d_user != '') {
      a = qnvSet('snmp', 'users', 'delete', d_user); if (a != '0') { result = a; }
    }
  }
  if (varCheck('u_name')) {
    if (u_name != '') {
      a = qnvSet('snmp', 'users', 'add', u_name, varCheck('u_rw'), u_auth, u_authpass, u_priv, u_privpass);
      if (a != '0') { result = a; }
    }
  }
  if (result == '0') {
    qnvSet('snmp', 'reconfig');
    result = qnvSet('commit');
  }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/snmp.asp">
<input type=hidden name=save value=1>
<table id=system>
<tr><th>Description</th><td id=descr><% write(qnvGet('snmp', 'sysDescr')); %></td></tr>
<tr><th>Name</th><td><% write(qnvGet('snmp', 'sysName')); %></td></tr>
<tr><th>Location</th><td><% write(secTextbox('f_location', 1, qnvGet('snmp', 'sysLocation'), 40, 80)); %></td></tr>
<tr><th>Contact</th><td><% write(secTextbox('f_contact', 1, qnvGet('snmp', 'sysContact'), 40, 80)); %></td></tr>
<tr><th>SNMPv1/v2c</th><td><% write(secCheckbox('f_v12c', 1, 1, qnvGet('snmp', 'v12cenable'))); %></td></tr>
<tr><th>Read-only community</th><td><% write(secTextbox('f_ro', 1, qnvGet('snmp', 'rocommunity'), 20, 32)); %></td></tr>
<tr><th>Read-write community</th><td><% write(secTextbox('f_rw', 1, qnvGet('snmp', 'rwcommunity'), 20, 32)); %></td></tr>
</table>
<h3>SNMPv3 users</h3>
<p id=users><% write(qnvGet('snmp', 'users', 'enumlist')); %></p>
<table id=user-add>
<tr><th>New user</th><td><% write(secTextbox('u_name', 1, '', 20, 32)); %></td></tr>
<tr><th>Read-write</th><td><% write(secCheckbox('u_rw', 1, 1, 0)); %></td></tr>
<tr><th>Authentication</th><td><% write(secSelector('u_auth', 1, '2', '0:None,1:MD5,2:SHA')); %></td></tr>
<tr><th>Authentication pass phrase</th><td><input type=password name=u_authpass value="" size=20 maxlength=64> (8 characters or more)</td></tr>
<tr><th>Privacy</th><td><% write(secSelector('u_priv', 1, '1', '0:None,1:AES,2:DES')); %></td></tr>
<tr><th>Privacy pass phrase</th><td><input type=password name=u_privpass value="" size=20 maxlength=64> (8 characters or more)</td></tr>
<tr><th>Delete the user</th><td><% write(secTextbox('d_user', 1, '', 20, 32)); %></td></tr>
</table>
<h3>Trap sinks</h3>
<table id=sinks>
<tr><th>Address</th><th>Port</th><th>Community</th><th>Delete</th></tr>
<%
var count = qnvGet('snmp', 'trap2sink', 'count');
var j;
for (j = 0; j < count; j++) {
  write('<tr><td>' + qnvGet('snmp', 'trap2sink', j, 'address') + '</td><td>' + qnvGet('snmp', 'trap2sink', j, 'port'));
  write('</td><td>' + qnvGet('snmp', 'trap2sink', j, 'community') + '</td><td>' + secCheckbox('s' + j + '_delete', 1, 1, 0) + '</td></tr>');
}
%>
<tr><td><% write(secTextbox('n_sink', 1, '', 20, 64)); %></td><td><% write(secTextbox('n_sink_port', 1, '162', 6, 5)); %></td><td><% write(secTextbox('n_sink_community', 1, '', 20, 32)); %></td><td>(new)</td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
