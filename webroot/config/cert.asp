<!DOCTYPE html>
<html lang=en><head><title>Certificates</title>
<% varInclude('/header.asp'); %>
<h1>Certificates</h1>
<p class=intro>The certificate stores the VPNs authenticate with (up to four), and a request for a new certificate from a SCEP server.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var a;
var i;
var e_stores = '';
var max = qnvGet('cert', 'MaxCerts');
var asked = 0;
if (varCheck('save')) { asked = 1; }
if (varCheck('enrol')) { asked = 1; }
if (varCheck('cancel')) { asked = 1; }
if (asked == 1 && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the certificates but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = '0';
  for (i = 0; i < max; i++) {
    if (qnvGet('cert', 'valid', i) == '1') {
      if (varCheck('c' + i + '_delete')) {
        a = qnvSet('cert', 'delete', i); if (a != '0') { result = a; e_stores = 'A store to delete was already gone.'; }
      } else {
        a = qnvSet('cert', 'edit', i, varGet('c' + i + '_renew'), varCheck('c' + i + '_debug'));
        if (a == '-10') { result = a; e_stores = 'A store was deleted meanwhile: reload the page.'; }
        else if (a != '0') { result = a; e_stores = 'The renewal of ' + qnvGet('cert', 'common', i) + ' was not taken (code ' + a + ').'; }
      }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e_stores + '</p></div>'); }
} else if (varCheck('enrol')) {
  a = qnvSet('cert', 'scep', 'start', varGet('url'), varGet('fptype'), varGet('fp'), varGet('challenge'),
             varGet('retry'), varGet('c'), varGet('st'), varGet('l'), varGet('o'), varGet('ou'), varGet('cn'),
             varGet('alttype'), varGet('alt'), varCheck('ra'), varGet('renew'), varCheck('debug'));
  if (a == '') { write('<div class="result saved"><p id=result>Enrolment started.</p></div>'); } else { write('<div class="result failed"><p id=result>Not started: ' + a + '</p></div>'); }
} else if (varCheck('cancel')) {
  qnvSet('cert', 'scep', 'cancel');
  write('<div class=result><p id=result>Enrolment cancelled.</p></div>');
}
%>
<form method=post action="/config/cert.asp">
<input type=hidden name=save value=1>
<section>
<h2>Stores</h2>
<div class=table><table id=stores class=list>
<thead><tr><th>Common name</th><th>Subject</th><th>Issuer</th><th>Valid from</th><th>Valid until</th><th>SCEP server</th><th>Renew before expiry</th><th>Debug</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var c;
var shown = 0;
var cn;
for (i = 0; i < max; i++) {
  if (qnvGet('cert', 'valid', i) == '1') {
    shown++;
    cn = qnvGet('cert', 'common', i);
    c = '';
    if (qnvGet('cert', 'debug', i) == '1') { c = ' checked'; }
    write('<tr id="store' + i + '"><td>' + cn + '</td><td>' + qnvGet('cert', 'subject', i) + '</td>');
    write('<td>' + qnvGet('cert', 'issuer', i) + '</td><td>' + qnvGet('cert', 'start', i) + '</td><td>' + qnvGet('cert', 'end', i) + '</td>');
    write('<td>' + qnvGet('cert', 'scep-uri', i) + '</td>');
    write('<td>' + secTextbox('c' + i + '_renew', 1, qnvGet('cert', 'renew-days', i), 4, 4, ' aria-label="' + cn + ': renew days before expiry" inputmode=numeric') + ' days</td>');
    write('<td><input type=checkbox name=c' + i + '_debug value=1 aria-label="' + cn + ': debug output"' + c + dis + '></td>');
    if (rw) { write('<td><input type=checkbox name=c' + i + '_delete value=1 aria-label="Delete ' + cn + '"></td>'); }
    write('</tr>');
    var w = qnvGet('cert', 'warning', i);
    if (w != '') { write('<tr id="store' + i + '-warning" class="note warn"><td colspan=9>Warning: this certificate is ' + w + '.</td></tr>'); }
  }
}
if (shown == 0) { write('<tr><td colspan=9>No certificate is installed.</td></tr>'); }
%>
</table></div>
<% if (e_stores != '') { write('<span class=err>' + e_stores + '</span>'); } %>
<p id=free class=help>Free stores: <% write(qnvGet('cert', 'free')); %> of <% write(max); %>. Renew before expiry: how many days before its end an enrolled certificate is asked for again. Debug: the enrolment's details go to the system log.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<section>
<h2>Enrolment (SCEP)</h2>
<p id=enrol-status>Last request: <%
var s = qnvGet('cert', 'scep', 'last-request-status');
if (s == '1') { write('in progress'); } else if (s == '2') { write('succeeded'); } else if (s == '3') { write('failed'); } else { write('none'); }
write(' - ' + qnvGet('cert', 'scep', 'last-request-message'));
%></p>
<%
if (rw) {
  write('<form method=post action="/config/cert.asp"><input type=hidden name=enrol value=1><div id=enrol>');
  write('<div class=field><label for=url>Server URL</label><div>' + secTextbox('url', 1, '', 40, 200, ' id=url placeholder="http://ca.example/scep"') + '</div></div>');
  write('<div class=field><label for=fptype>CA fingerprint</label><div>' + secSelector('fptype', 1, 0, '0:Not checked,1:SHA-1,2:MD5', 'id=fptype') + ' ' + secTextbox('fp', 1, '', 60, 100, ' aria-label="CA fingerprint" placeholder="hexadecimal"') + '<p class=help>The CA certificate\'s fingerprint, to be sure of the server.</p></div></div>');
  write('<div class=field><label for=ra>Verify RA certificates</label><div><input type=checkbox name=ra id=ra value=1></div></div>');
  write('<div class=field><label for=challenge>Challenge password</label><div><input type=password name=challenge id=challenge size=20 maxlength=80 autocomplete=off><p class=help>The one-time password the CA gave for this request.</p></div></div>');
  write('<div class=field><label for=retry>Ask the server every</label><div>' + secTextbox('retry', 1, '60', 6, 6, ' id=retry inputmode=numeric') + '<span class=unit>seconds</span><p class=help>While the CA has not yet signed.</p></div></div>');
  write('<div class=field><label for=c>Country (C)</label><div>' + secTextbox('c', 1, '', 4, 2, ' id=c') + '<p class=help>Two letters, for instance AU.</p></div></div>');
  write('<div class=field><label for=st>State (ST)</label><div>' + secTextbox('st', 1, '', 20, 64, ' id=st') + '</div></div>');
  write('<div class=field><label for=l>Locality (L)</label><div>' + secTextbox('l', 1, '', 20, 64, ' id=l') + '</div></div>');
  write('<div class=field><label for=o>Organisation (O)</label><div>' + secTextbox('o', 1, '', 20, 64, ' id=o') + '</div></div>');
  write('<div class=field><label for=ou>Organisational unit (OU)</label><div>' + secTextbox('ou', 1, '', 20, 64, ' id=ou') + '</div></div>');
  write('<div class=field><label for=cn>Common name (CN)</label><div>' + secTextbox('cn', 1, '', 20, 64, ' id=cn') + '<p class=help>The certificate\'s name; the VPN pages choose a store by it.</p></div></div>');
  write('<div class=field><label for=alttype>Alternative name</label><div>' + secSelector('alttype', 1, 0, '0:None,1:IP address,2:DNS name', 'id=alttype') + ' ' + secTextbox('alt', 1, '', 30, 64, ' aria-label="Alternative name"') + '</div></div>');
  write('<div class=field><label for=renew>Renew before expiry</label><div>' + secTextbox('renew', 1, '30', 4, 4, ' id=renew inputmode=numeric') + '<span class=unit>days</span></div></div>');
  write('<div class=field><label for=debug>Debug output</label><div><input type=checkbox name=debug id=debug value=1></div></div>');
  write('</div><div class=actions><input type=submit id=start value="Request certificate"></div></form>');
  write('<form method=post action="/config/cert.asp"><input type=hidden name=cancel value=1><div class=actions><input type=submit id=cancel class=secondary value="Cancel request"></div></form>');
}
%>
</section>
<% varInclude('/footer.asp'); %>
