<!DOCTYPE html>
<html lang=en><head><title>E-mail alerts</title>
<% varInclude('/header.asp'); %>
<h1>E-mail alerts</h1>
<p class=intro>Where the unit sends its alarm and status e-mails, and through which mail server.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_from = '';
var e_server = '';
var e_auth = '';
var e_rcpt = '';
var e_new = '';
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  var n = qnvGet('email', 'dest', 'size');
  a = qnvSet('email', 'from', f_from);
  if (a != '0') { result = a; e_from = 'The sender was not taken (code ' + a + ').'; }
  a = qnvSet('email', 'set-smtp-server', f_host, f_port);
  if (a == '-14') { result = a; e_server = 'Port must be 1 to 65535.'; }
  else if (a != '0') { result = a; e_server = 'The server and port were not taken (code ' + a + ').'; }
  a = qnvSet('email', 'set-auth', f_auth, f_user, f_pass);
  if (a == '-15') { result = a; e_auth = 'Authentication must be None or Plain, the user may not hold a semicolon, an equals sign or control characters, and the password no control characters.'; }
  else if (a != '0') { result = a; e_auth = 'The login was not taken (code ' + a + ').'; }
  a = qnvSet('email', 'tls', varCheck('f_tls')); if (a != '0') { result = a; }
  a = qnvSet('email', 'tls-cert-check', varCheck('f_check')); if (a != '0') { result = a; }
  for (i = 0; i < n; i++) {
    if (varCheck('r' + i + '_label')) {
      a = qnvSet('email', 'dest', 'label', i, varGet('r' + i + '_label')); if (a != '0') { result = a; }
      a = qnvSet('email', 'dest', 'address', i, varGet('r' + i + '_address')); if (a != '0') { result = a; }
      a = qnvSet('email', 'dest', 'enabled', i, varCheck('r' + i + '_enabled')); if (a != '0') { result = a; }
      if (a == '-10') { e_rcpt = 'A recipient was deleted meanwhile: check the list and save again.'; }
      else if (a != '0') { e_rcpt = 'A recipient was not taken (code ' + a + ').'; }
    }
  }
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('r' + i + '_delete')) {
      a = qnvSet('email', 'dest', 'delete', i);
      if (a != '0') { result = a; e_rcpt = 'A recipient to delete was already gone (code ' + a + ').'; }
    }
  }
  if (varCheck('n_address')) {
    if (n_address != '') {
      a = qnvSet('email', 'dest', 'add', n_label, n_address, varCheck('n_enabled'));
      if (a != '0') { result = a; e_new = 'The new recipient was not added (code ' + a + ').'; }
    }
  }
  if (result == '0') {
    a = qnvSet('email', 'rebuild-config');
    result = qnvSet('commit');
  }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
%>
<form method=post action="/config/email.asp">
<input type=hidden name=save value=1>
<section id=smtp>
<h2>Mail server</h2>
<div class=field><label for=f_from>Sender address</label><div><% write(secTextbox('f_from', 1, qnvGet('email', 'from'), 40, 80, ' id=f_from')); %>
<p class=help>The From address of the unit's e-mails, for instance router7@plant.example.</p>
<% if (e_from != '') { write('<span class=err>' + e_from + '</span>'); } %></div></div>
<div class=field><label for=f_host>Server</label><div><% write(secTextbox('f_host', 1, qnvGet('email', 'smtp-host'), 40, 80, ' id=f_host')); %>
<p class=help>Host name or address of the SMTP relay.</p>
<% if (e_server != '') { write('<span class=err>' + e_server + '</span>'); } %></div></div>
<div class=field><label for=f_port>Port</label><div><% write(secTextbox('f_port', 1, qnvGet('email', 'smtp-port'), 6, 5, ' id=f_port inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 1 to 65535"')); %>
<p class=help>1 to 65535: 25 for plain SMTP, 587 for submission, 465 for SMTP over TLS.</p></div></div>
<div class=field><label for=f_auth>Authentication</label><div><% write(secSelector('f_auth', 1, qnvGet('email', 'auth'), qnvGet('email', 'auth-enum'), 'id=f_auth')); %>
<% if (e_auth != '') { write('<span class=err>' + e_auth + '</span>'); } %></div></div>
<div class=field><label for=f_user>User</label><div><% write(secTextbox('f_user', 1, qnvGet('email', 'user'), 40, 80, ' id=f_user autocomplete=off')); %>
<p class=help>The login at the server, when authentication is Plain.</p></div></div>
<% if (rw) { write('<div class=field><label for=f_pass>Password</label><div><input type=password name=f_pass id=f_pass value="" size=40 maxlength=80 autocomplete=new-password>'); if (qnvGet('email', 'pass-set') == '1') { write('<p class=help>A password is stored; leave the field empty to keep it.</p>'); } else { write('<p class=help>No password is stored.</p>'); } write('</div></div>'); } %>
<div class=field><label for=f_tls>Use TLS</label><div><input type=checkbox name=f_tls id=f_tls value=1<% if (qnvGet('email', 'tls') == '1') { write(' checked'); } write(dis); %>>
<p class=help>Encrypt the connection to the server.</p></div></div>
<div class=field><label for=f_check>Check the server's certificate</label><div><input type=checkbox name=f_check id=f_check value=1<% if (qnvGet('email', 'tls-cert-check') == '1') { write(' checked'); } write(dis); %>>
<p class=help>Refuse a server whose certificate the unit cannot verify.</p></div></div>
</section>
<section>
<h2>Recipients</h2>
<div class=table><table id=recipients class=list>
<thead><tr><th>Name</th><th>Address</th><th>Enabled</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var count = qnvGet('email', 'dest', 'size');
var j;
var c;
if (count == '0') { write('<tr><td colspan=4>No recipients yet.</td></tr>'); }
for (j = 0; j < count; j++) {
  c = '';
  if (qnvGet('email', 'dest', 'enabled', j) == '1') { c = ' checked'; }
  write('<tr><td>' + secTextbox('r' + j + '_label', 1, qnvGet('email', 'dest', 'label', j), 20, 30, ' aria-label="Name of recipient ' + (j + 1) + '"') + '</td>');
  write('<td>' + secTextbox('r' + j + '_address', 1, qnvGet('email', 'dest', 'address', j), 40, 120, ' aria-label="Address of recipient ' + (j + 1) + '"') + '</td>');
  write('<td><input type=checkbox name=r' + j + '_enabled value=1 aria-label="Recipient ' + (j + 1) + ' enabled"' + c + dis + '></td>');
  if (rw) { write('<td><input type=checkbox name=r' + j + '_delete value=1 aria-label="Delete recipient ' + (j + 1) + '"></td>'); }
  write('</tr>');
}
if (rw) {
  write('<tr><td>' + secTextbox('n_label', 1, '', 20, 30, ' aria-label="Name of a new recipient" placeholder="New: name"') + '</td>');
  write('<td>' + secTextbox('n_address', 1, '', 40, 120, ' aria-label="Address of a new recipient" placeholder="name@example.com"') + '</td>');
  write('<td><input type=checkbox name=n_enabled value=1 checked aria-label="New recipient enabled"></td><td></td></tr>');
}
%>
</table></div>
<% if (e_rcpt != '') { write('<span class=err>' + e_rcpt + '</span>'); } %>
<% if (e_new != '') { write('<span class=err>' + e_new + '</span>'); } %>
<p class=help>Names are up to 30 characters; an address up to 120. Fill the last row to add a recipient.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
