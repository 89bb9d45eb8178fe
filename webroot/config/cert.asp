<html><head><title>Certificates</title></head><body>
<% varInclude('/header.asp'); %>
<h2>Certificates</h2>
<%
var a;
var i;
if (varCheck('save')) {
  var result = '0';
  for (i = 0; i < qnvGet('cert', 'MaxCerts'); i++) {
    if (qnvGet('cert', 'valid', i) == '1') {
      if (varCheck('c' + i + '_delete')) {
        a = qnvSet('cert', 'delete', i); if (a != '0') { result = a; }
      } else {
        a = qnvSet('cert', 'edit', i, varGet('c' + i + '_renew'), varCheck('c' + i + '_debug')); if (a != '0') { result = a; }
      }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
if (varCheck('enrol')) {
  a = qnvSet('cert', 'scep', 'start', varGet('url'), varGet('fptype'), varGet('fp'), varGet('challenge'),
             varGet('retry'), varGet('c'), varGet('st'), varGet('l'), varGet('o'), varGet('ou'), varGet('cn'),
             varGet('alttype'), varGet('alt'), varCheck('ra'), varGet('renew'), varCheck('debug'));
  if (a == '') { write('<p id=result>Enrolment started.</p>'); } else { write('<p id=result>Not started: ' + a + '</p>'); }
}
if (varCheck('cancel')) {
  qnvSet('cert', 'scep', 'cancel');
  write('<p id=result>Enrolment cancelled.</p>');
}
%>
<form method=post action="/config/cert.asp">
<input type=hidden name=save value=1>
<table id=stores>
<tr><th>Common name</th><th>Subject</th><th>Issuer</th><th>Valid from</th><th>Valid until</th><th>SCEP server</th><th>Renew days before expiry</th><th>Debug</th><th>Delete</th></tr>
<%
for (i = 0; i < qnvGet('cert', 'MaxCerts'); i++) {
  if (qnvGet('cert', 'valid', i) == '1') {
  write('<tr id="store' + i + '"><td>' + qnvGet('cert', 'common', i) + '</td><td>' + qnvGet('cert', 'subject', i) + '</td>');
  write('<td>' + qnvGet('cert', 'issuer', i) + '</td><td>' + qnvGet('cert', 'start', i) + '</td><td>' + qnvGet('cert', 'end', i) + '</td>');
  write('<td>' + qnvGet('cert', 'scep-uri', i) + '</td>');
  write('<td>' + secTextbox('c' + i + '_renew', 1, qnvGet('cert', 'renew-days', i), 4, 4) + '</td>');
  write('<td>' + secCheckbox('c' + i + '_debug', 1, 1, qnvGet('cert', 'debug', i)) + '</td>');
  write('<td>' + secCheckbox('c' + i + '_delete', 1, 1, 0) + '</td></tr>');
  var w = qnvGet('cert', 'warning', i);
  if (w != '') { write('<tr id="store' + i + '-warning"><td colspan=9>Warning: this certificate is ' + w + '.</td></tr>'); }
  }
}
%>
</table>
<p id=free>Free stores: <% write(qnvGet('cert', 'free')); %></p>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<h3>Enrolment (SCEP)</h3>
<p id=enrol-status>Last request: <%
var s = qnvGet('cert', 'scep', 'last-request-status');
if (s == '1') { write('in progress'); } else if (s == '2') { write('succeeded'); } else if (s == '3') { write('failed'); } else { write('none'); }
write(' - ' + qnvGet('cert', 'scep', 'last-request-message'));
%></p>
<form method=post action="/config/cert.asp">
<input type=hidden name=enrol value=1>
<table id=enrol>
<tr><th>Server URL</th><td><% write(secTextbox('url', 1, '', 40, 200)); %></td></tr>
<tr><th>CA fingerprint</th><td><% write(secSelector('fptype', 1, 0, '0:None,1:SHA-1,2:MD5')); %> <% write(secTextbox('fp', 1, '', 60, 100)); %></td></tr>
<tr><th>Verify RA certificates</th><td><% write(secCheckbox('ra', 1, 1, 0)); %></td></tr>
<tr><th>Challenge password</th><td><input type=password name=challenge size=20 maxlength=80></td></tr>
<tr><th>Poll interval (s)</th><td><% write(secTextbox('retry', 1, '60', 6, 6)); %></td></tr>
<tr><th>Country (C)</th><td><% write(secTextbox('c', 1, '', 4, 2)); %></td></tr>
<tr><th>State (ST)</th><td><% write(secTextbox('st', 1, '', 20, 64)); %></td></tr>
<tr><th>Locality (L)</th><td><% write(secTextbox('l', 1, '', 20, 64)); %></td></tr>
<tr><th>Organisation (O)</th><td><% write(secTextbox('o', 1, '', 20, 64)); %></td></tr>
<tr><th>Unit (OU)</th><td><% write(secTextbox('ou', 1, '', 20, 64)); %></td></tr>
<tr><th>Common name (CN)</th><td><% write(secTextbox('cn', 1, '', 20, 64)); %></td></tr>
<tr><th>Alternative name</th><td><% write(secSelector('alttype', 1, 0, '0:None,1:IP address,2:DNS name')); %> <% write(secTextbox('alt', 1, '', 30, 64)); %></td></tr>
<tr><th>Renew days before expiry</th><td><% write(secTextbox('renew', 1, '30', 4, 4)); %></td></tr>
<tr><th>Debug</th><td><% write(secCheckbox('debug', 1, 1, 0)); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=start value="Request certificate">'); } %>
</form>
<form method=post action="/config/cert.asp">
<input type=hidden name=cancel value=1>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=cancel value="Cancel request">'); } %>
</form>
<% varInclude('/footer.asp'); %>
</body></html>
