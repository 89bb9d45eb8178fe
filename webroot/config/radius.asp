<!DOCTYPE html>
<html lang=en><head><title>RADIUS logins</title>
<% varInclude('/header.asp'); %>
<h1>RADIUS logins</h1>
<p class=intro>Logins to the shell and these pages checked by a RADIUS server, beside the unit's own users.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_server = '';
var e_group = '';
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = '0';
  var a;
  a = qnvSet('sec', 'enabled', varCheck('f_enabled')); if (a != '0') { result = a; }
  if (f_server != '') {
    a = qnvSet('sec', 'server', f_server, f_port);
    if (a == '-11') { result = a; e_server = 'Server must be an IPv4 address, and Port 1 to 65535.'; }
    else if (a != '0') { result = a; e_server = 'The server was not taken (code ' + a + ').'; }
  } else if (varCheck('f_enabled')) {
    result = '-11'; e_server = 'Server is needed while RADIUS logins are on.';
  }
  a = qnvSet('sec', 'shared-sec', f_secret); if (a != '0') { result = a; }
  a = qnvSet('sec', 'def-group', f_group);
  if (a == '-11') { result = a; e_group = 'Group must be Guest or Administrator.'; }
  else if (a != '0') { result = a; }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
%>
<form method=post action="/config/radius.asp">
<input type=hidden name=save value=1>
<section id=radius>
<h2>RADIUS server</h2>
<div class=field><label for=f_enabled>Check logins with RADIUS</label><div><input type=checkbox name=f_enabled id=f_enabled value=1<% if (qnvGet('sec', 'enabled') == '1') { write(' checked'); } write(dis); %>>
<p class=help>A login the unit does not know is asked of the server.</p></div></div>
<div class=field><label for=f_server>Server</label><div><% write(secTextbox('f_server', 1, qnvGet('sec', 'server'), 30, 50, ' id=f_server')); %>
<p class=help>IPv4 address of the RADIUS server.</p>
<% if (e_server != '') { write('<span class=err>' + e_server + '</span>'); } %></div></div>
<div class=field><label for=f_port>Port</label><div><% write(secTextbox('f_port', 1, qnvGet('sec', 'server-port'), 6, 5, ' id=f_port inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 1 to 65535"')); %>
<p class=help>1 to 65535; RADIUS authentication uses 1812.</p></div></div>
<% if (rw) { write('<div class=field><label for=f_secret>Shared secret</label><div><input type=password name=f_secret id=f_secret value="" size=30 maxlength=50 autocomplete=new-password><p class=help>Up to 50 characters; leave it empty to keep the stored secret.</p></div></div>'); } %>
<div class=field><label for=f_group>RADIUS users log in as</label><div><% write(secSelector('f_group', 1, qnvGet('sec', 'def-group'), '200:Guest (read only),201:Administrator (may change settings)', 'id=f_group')); %>
<% if (e_group != '') { write('<span class=err>' + e_group + '</span>'); } %></div></div>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
