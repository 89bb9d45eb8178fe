<!DOCTYPE html>
<html lang=en><head><title>Certificate import</title>
<% varInclude('/header.asp'); %>
<h1>Certificate import</h1>
<p class=intro>A certificate with its private key and its authority, from a PKCS#12 file (.p12 or .pfx), into a free certificate store for the VPNs.</p>
<%
var rw = authGet('access', 'rw') == '1';
var max = qnvGet('cert', 'MaxCerts');
var free = qnvGet('cert', 'free');
var i;
%>
<section id=stores-section>
<h2>Stores</h2>
<div class=table><table id=stores class=list>
<thead><tr><th>Common name</th><th>Subject</th><th>Issuer</th><th>Valid until</th></tr></thead>
<%
var shown = 0;
for (i = 0; i < max; i++) {
  if (qnvGet('cert', 'valid', i) == '1') {
    shown++;
    write('<tr id="store' + i + '"><td>' + qnvGet('cert', 'common', i) + '</td><td>' + qnvGet('cert', 'subject', i) + '</td>');
    write('<td>' + qnvGet('cert', 'issuer', i) + '</td><td>' + qnvGet('cert', 'end', i) + '</td></tr>');
  }
}
if (shown == 0) { write('<tr><td colspan=4>No certificate is installed.</td></tr>'); }
%>
</table></div>
<p id=free class=help>Free stores: <% write(free); %> of <% write(max); %>. The stores are managed on the <a href="/config/cert.asp">Certificates</a> page.</p>
</section>
<%
if (rw && free != '0') {
  write('<form method=post action="/cgi/certs" enctype="multipart/form-data"><section id=import>');
  write('<h2>Import</h2>');
  write('<div class=field><label for=certfile>PKCS#12 file</label><div><input type=file name=file id=certfile accept=".p12,.pfx" required><p class=help>At most 20 KiB.</p></div></div>');
  write('<div class=field><label for=certpass>Its password</label><div><input type=password name=certpass id=certpass size=30 maxlength=80 autocomplete=off><p class=help>The password the file was exported with; empty when it has none.</p></div></div>');
  write('<div class=actions><input type=submit id=import-button value="Import"></div>');
  write('</section></form>');
} else if (rw) {
  write('<p id=no-space class="note warn">Every store is in use: delete one on the Certificates page before an import.</p>');
}
%>
<p class=help>A file that is refused (too large, not one file, or not a PKCS#12 file the password opens) leaves the stores as they were; the system log says why.</p>
<% varInclude('/footer.asp'); %>
