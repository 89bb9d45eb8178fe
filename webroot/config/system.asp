<!DOCTYPE html>
<html lang=en><head><title>System</title>
<% varInclude('/header.asp'); %>
<h1>System</h1>
<p class=intro>What the unit is, and the name it gives itself on the network.</p>
<%
var rw = authGet('access', 'rw') == '1';
var e_hostname = '';
var e_domain = '';
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = qnvSet('internal', 'hostname', f_hostname);
  if (result != '0') { e_hostname = 'The host name was not taken (code ' + result + ').'; }
  if (result == '0') {
    result = qnvSet('internal', 'domain', f_domain);
    if (result != '0') { e_domain = 'The domain was not taken (code ' + result + ').'; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
%>
<% if (qnvGet('internal', 'reboot-req') == '1') { write('<p id=reboot-req class="note warn">A restart is needed for the imported configuration.</p>'); } %>
<section>
<h2>Unit</h2>
<table class=props id=system>
<tr><th>Model</th><td id=model><% write(qnvGet('internal', 'model')); %></td></tr>
<tr><th>Serial number</th><td id=serial><% write(qnvGet('internal', 'serial-num')); %></td></tr>
<tr><th>Firmware release</th><td id=release><% write(qnvGet('internal', 'build', 'app')); %></td></tr>
<tr><th>Boot loader</th><td id=boot><% write(qnvGet('internal', 'build', 'boot')); %></td></tr>
<tr><th>Running for</th><td id=uptime><% write(qnvGet('internal', 'uptime')); %></td></tr>
<tr><th>Clock</th><td id=clock><% write(qnvGet('internal', 'sys-time')); %></td></tr>
<tr><th>Self test at power-on</th><td id=post><% if (qnvGet('alarms', 'post') == '1') { write('<span class="state bad">Failed</span>'); } else { write('<span class="state good">Passed</span>'); } %></td></tr>
</table>
</section>
<form method=post action="/config/system.asp">
<input type=hidden name=save value=1>
<section>
<h2>Names</h2>
<div class=field><label for=f_hostname>Host name</label><div><% write(secTextbox('f_hostname', 1, qnvGet('internal', 'hostname'), 32, 32, ' id=f_hostname pattern="[A-Za-z0-9_.\\-]*" title="Host name: letters, digits, dot, hyphen and underscore"')); %>
<p class=help>Up to 32 letters, digits, dots, hyphens and underscores; shown in alarms and the shell's prompt.</p>
<% if (e_hostname != '') { write('<span class=err>' + e_hostname + '</span>'); } %></div></div>
<div class=field><label for=f_domain>Domain</label><div><% write(secTextbox('f_domain', 1, qnvGet('internal', 'domain'), 32, 32, ' id=f_domain pattern="[A-Za-z0-9_.\\-]*" title="Domain: letters, digits, dot, hyphen and underscore"')); %>
<p class=help>The unit's DNS domain, for instance plant.example; up to 32 characters.</p>
<% if (e_domain != '') { write('<span class=err>' + e_domain + '</span>'); } %></div></div>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
