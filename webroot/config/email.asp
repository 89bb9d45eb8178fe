<!DOCTYPE html>
<html lang=en><head><title>E-mail alerts</title>
<% varInclude('/header.asp'); %>
<h1>E-mail alerts</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  var n = qnvGet('email', 'dest', 'size');
  a = qnvSet('email', 'from', f_from); if (a != '0') { result = a; }
  a = qnvSet('email', 'set-smtp-server', f_host, f_port); if (a != '0') { result = a; }
  a = qnvSet('email', 'set-auth', f_auth, f_user, f_pass); if (a != '0') { result = a; }
  a = qnvSet('email', 'tls', varCheck('f_tls')); if (a != '0') { result = a; }
  a = qnvSet('email', 'tls-cert-check', varCheck('f_check')); if (a != '0') { result = a; }
  for (i = 0; i < n; i++) {
    if (varCheck('r' + i + '_label')) {
      a = qnvSet('email', 'dest', 'label', i, varGet('r' + i + '_label')); if (a != '0') { result = a; }
      a = qnvSet('email', 'dest', 'address', i, varGet('r' + i + '_address')); if (a != '0') { result = a; }
      a = qnvSet('email', 'dest', 'enabled', i, varCheck('r' + i + '_enabled')); if (a != '0') { result = a; }
    }
  }
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('r' + i + '_delete')) {
      a = qnvSet('email', 'dest', 'delete', i); if (a != '0') { result = a; }
    }
  }
  if (varCheck('n_address')) {
    if (n_address != '') {
      a = qnvSet('email', 'dest', 'add', n_label, n_address, varCheck('n_enabled')); if (a != '0') { result = a; }
    }
  }
  if (result == '0') {
    a = qnvSet('email', 'rebuild-config');
    result = qnvSet('commit');
  }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<form method=post action="/config/email.asp">
<input type=hidden name=save value=1>
<table id=smtp>
<tr><th>Sender</th><td><% write(secTextbox('f_from', 1, qnvGet('email', 'from'), 40, 80)); %></td></tr>
<tr><th>SMTP server</th><td><% write(secTextbox('f_host', 1, qnvGet('email', 'smtp-host'), 40, 80)); %></td></tr>
<tr><th>Port</th><td><% write(secTextbox('f_port', 1, qnvGet('email', 'smtp-port'), 6, 5)); %></td></tr>
<tr><th>Authentication</th><td><% write(secSelector('f_auth', 1, qnvGet('email', 'auth'), qnvGet('email', 'auth-enum'))); %></td></tr>
<tr><th>User</th><td><% write(secTextbox('f_user', 1, qnvGet('email', 'user'), 40, 80)); %></td></tr>
<tr><th>Password</th><td><input type=password name=f_pass value="" size=40 maxlength=80> <% if (qnvGet('email', 'pass-set') == '1') { write('(stored; leave empty to keep it)'); } else { write('(none stored)'); } %></td></tr>
<tr><th>TLS</th><td><% write(secCheckbox('f_tls', 1, 1, qnvGet('email', 'tls'))); %></td></tr>
<tr><th>Check the server's certificate</th><td><% write(secCheckbox('f_check', 1, 1, qnvGet('email', 'tls-cert-check'))); %></td></tr>
</table>
<h3>Recipients</h3>
<table id=recipients>
<tr><th>Name</th><th>Address</th><th>Enabled</th><th>Delete</th></tr>
<%
var count = qnvGet('email', 'dest', 'size');
var j;
for (j = 0; j < count; j++) {
  write('<tr><td>' + secTextbox('r' + j + '_label', 1, qnvGet('email', 'dest', 'label', j), 20, 30) + '</td>');
  write('<td>' + secTextbox('r' + j + '_address', 1, qnvGet('email', 'dest', 'address', j), 40, 120) + '</td>');
  write('<td>' + secCheckbox('r' + j + '_enabled', 1, 1, qnvGet('email', 'dest', 'enabled', j)) + '</td>');
  write('<td>' + secCheckbox('r' + j + '_delete', 1, 1, 0) + '</td></tr>');
}
%>
<tr><td><% write(secTextbox('n_label', 1, '', 20, 30)); %></td><td><% write(secTextbox('n_address', 1, '', 40, 120)); %></td><td><% write(secCheckbox('n_enabled', 1, 1, 1)); %></td><td>(new)</td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
