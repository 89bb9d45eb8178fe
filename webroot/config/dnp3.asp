<!DOCTYPE html>
<html lang=en><head><title>DNP3</title>
<% varInclude('/header.asp'); %>
<h1>DNP3 outstation</h1>
<p class=intro>The unit's own DNP3 outstation, which reports its points to the masters below.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var e_mode = '';
var e_address = '';
var e_def_master = '';
var e_port = '';
var e_keepalive = '';
var e_confirm_timeout = '';
var e_confirm_resends = '';
var e_masters = '';
var a;
var i;
var result = '0';
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  a = qnvSet('dnp3', 'mode', f_mode); if (a != '0') { result = a; e_mode = 'Mode must be one of the choices offered.'; }
  a = qnvSet('dnp3', 'address', f_address); if (a != '0') { result = a; e_address = 'The outstation address was not taken (code ' + a + ').'; }
  a = qnvSet('dnp3', 'def-master', f_def_master); if (a != '0') { result = a; e_def_master = 'The master address was not taken (code ' + a + ').'; }
  a = qnvSet('dnp3', 'listen-port', f_port); if (a != '0') { result = a; e_port = 'Port must be 1 to 65535.'; }
  a = qnvSet('dnp3', 'keepalive', f_keepalive); if (a != '0') { result = a; e_keepalive = 'Keep-alive must be 1 to 86400 seconds.'; }
  a = qnvSet('dnp3', 'confirm-timeout', f_confirm_timeout); if (a != '0') { result = a; e_confirm_timeout = 'Confirmation time-out must be 1 to 86400 seconds.'; }
  a = qnvSet('dnp3', 'confirm-resends', f_confirm_resends); if (a != '0') { result = a; e_confirm_resends = 'Resends must be 0 to 255.'; }
  a = qnvSet('dnp3', 'use-loopback', varCheck('f_loopback')); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'limit-master', varCheck('f_limit')); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'unsol-default', varCheck('f_unsol')); if (a != '0') { result = a; }
  a = qnvSet('dnp3', 'use-local-time', varCheck('f_local_time')); if (a != '0') { result = a; }
  for (i = 0; i < 4; i++) {
    if (varCheck('m' + i + '_delete') || varGet('m' + i + '_ip') == '') {
      a = qnvSet('dnp3', 'master', 'delete', i); if (a != '0') { result = a; }
    } else {
      a = qnvSet('dnp3', 'master', 'ip-addr', i, varGet('m' + i + '_ip'));
      if (a != '0') { result = a; e_masters = 'Master ' + (i + 1) + ': Address must be an IPv4 address or a host name, for instance 10.0.0.5.'; }
      if (varGet('m' + i + '_port') != '') {
        a = qnvSet('dnp3', 'master', 'ip-port', i, varGet('m' + i + '_port'));
        if (a != '0') { result = a; e_masters = 'Master ' + (i + 1) + ': Port must be 1 to 65535.'; }
      }
      a = qnvSet('dnp3', 'master', 'dnp-addr', i, varGet('m' + i + '_dnp')); if (a != '0') { result = a; }
      a = qnvSet('dnp3', 'master', 'unsol', i, varCheck('m' + i + '_unsol')); if (a != '0') { result = a; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { result = qnvSet('dnp3', 'restart'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
var c;
%>
<form method=post action="/config/dnp3.asp">
<input type=hidden name=save value=1>
<section id=outstation>
<h2>Outstation</h2>
<div class=field><label for=f_mode>Mode</label><div><% write(secSelector('f_mode', 1, qnvGet('dnp3', 'mode'), '0:Off,1:TCP,2:TCP with dial-out,3:UDP', 'id=f_mode')); %>
<p class=help>How the masters reach the outstation.</p>
<% if (e_mode != '') { write('<span class=err>' + e_mode + '</span>'); } %></div></div>
<div class=field><label for=f_address>Outstation address</label><div><% write(secTextbox('f_address', 1, qnvGet('dnp3', 'address'), 6, 5, ' id=f_address inputmode=numeric pattern="[0-9]{1,5}" title="A DNP3 address: 0 to 65519"')); %>
<p class=help>The unit's DNP3 link address, 0 to 65519.</p>
<% if (e_address != '') { write('<span class=err>' + e_address + '</span>'); } %></div></div>
<div class=field><label for=f_def_master>Default master address</label><div><% write(secTextbox('f_def_master', 1, qnvGet('dnp3', 'def-master'), 6, 5, ' id=f_def_master inputmode=numeric pattern="[0-9]{1,5}" title="A DNP3 address: 0 to 65519"')); %>
<p class=help>Where unsolicited responses go when no master below names itself.</p>
<% if (e_def_master != '') { write('<span class=err>' + e_def_master + '</span>'); } %></div></div>
<div class=field><label for=f_port>Port</label><div><% write(secTextbox('f_port', 1, qnvGet('dnp3', 'listen-port'), 6, 5, ' id=f_port inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 1 to 65535"')); %>
<p class=help>TCP or UDP port, 1 to 65535; DNP3's own is 20000.</p>
<% if (e_port != '') { write('<span class=err>' + e_port + '</span>'); } %></div></div>
<div class=field><label for=f_keepalive>Keep-alive</label><div><% write(secTextbox('f_keepalive', 1, qnvGet('dnp3', 'keepalive'), 6, 5, ' id=f_keepalive inputmode=numeric')); %><span class=unit>seconds</span>
<p class=help>1 to 86400: how long a quiet TCP connection is kept before the outstation checks it.</p>
<% if (e_keepalive != '') { write('<span class=err>' + e_keepalive + '</span>'); } %></div></div>
<div class=field><label for=f_confirm_timeout>Confirmation time-out</label><div><% write(secTextbox('f_confirm_timeout', 1, qnvGet('dnp3', 'confirm-timeout'), 6, 5, ' id=f_confirm_timeout inputmode=numeric')); %><span class=unit>seconds</span>
<p class=help>1 to 86400: how long the outstation waits for a master to confirm.</p>
<% if (e_confirm_timeout != '') { write('<span class=err>' + e_confirm_timeout + '</span>'); } %></div></div>
<div class=field><label for=f_confirm_resends>Resends before giving up</label><div><% write(secTextbox('f_confirm_resends', 1, qnvGet('dnp3', 'confirm-resends'), 4, 3, ' id=f_confirm_resends inputmode=numeric')); %>
<p class=help>0 to 255.</p>
<% if (e_confirm_resends != '') { write('<span class=err>' + e_confirm_resends + '</span>'); } %></div></div>
<% c = ''; if (qnvGet('dnp3', 'use-loopback') == '1') { c = ' checked'; } %>
<div class=field><label for=f_loopback>Use the Loopback address</label><div><input type=checkbox name=f_loopback id=f_loopback value=1<% write(c + dis); %>>
<p class=help>Answer on the unit's Loopback interface address.</p></div></div>
<% c = ''; if (qnvGet('dnp3', 'limit-master') == '1') { c = ' checked'; } %>
<div class=field><label for=f_limit>Only the masters below</label><div><input type=checkbox name=f_limit id=f_limit value=1<% write(c + dis); %>>
<p class=help>Refuse requests from any other address.</p></div></div>
<% c = ''; if (qnvGet('dnp3', 'unsol-default') == '1') { c = ' checked'; } %>
<div class=field><label for=f_unsol>Unsolicited responses from the start</label><div><input type=checkbox name=f_unsol id=f_unsol value=1<% write(c + dis); %>></div></div>
<% c = ''; if (qnvGet('dnp3', 'use-local-time') == '1') { c = ' checked'; } %>
<div class=field><label for=f_local_time>Time stamps in local time</label><div><input type=checkbox name=f_local_time id=f_local_time value=1<% write(c + dis); %>>
<p class=help>Without it, events are stamped in UTC.</p></div></div>
</section>
<section>
<h2>Masters</h2>
<div class=table><table id=masters class=list>
<thead><tr><th>Master</th><th>IP address</th><th>Port</th><th>DNP3 address</th><th>Unsolicited</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var j;
for (j = 0; j < 4; j++) {
  c = '';
  if (qnvGet('dnp3', 'master', 'unsol', j) == '1') { c = ' checked'; }
  write('<tr id=m' + j + '><td>' + (j + 1) + '</td><td>' + secTextbox('m' + j + '_ip', 1, qnvGet('dnp3', 'master', 'ip-addr', j), 16, 15, ' aria-label="Master ' + (j + 1) + ': IP address"') + '</td>');
  write('<td>' + secTextbox('m' + j + '_port', 1, qnvGet('dnp3', 'master', 'ip-port', j), 6, 5, ' aria-label="Master ' + (j + 1) + ': port" inputmode=numeric') + '</td>');
  write('<td>' + secTextbox('m' + j + '_dnp', 1, qnvGet('dnp3', 'master', 'dnp-addr', j), 6, 5, ' aria-label="Master ' + (j + 1) + ': DNP3 address" inputmode=numeric') + '</td>');
  write('<td><input type=checkbox name=m' + j + '_unsol value=1 aria-label="Master ' + (j + 1) + ': unsolicited responses"' + c + dis + '></td>');
  if (rw) { write('<td><input type=checkbox name=m' + j + '_delete value=1 aria-label="Delete master ' + (j + 1) + '"></td>'); }
  write('</tr>');
}
%>
</table></div>
<% if (e_masters != '') { write('<span class=err>' + e_masters + '</span>'); } %>
<p class=help>A master is kept while its IP address is filled; an empty port keeps the one stored. Unsolicited: the outstation reports events to that master on its own.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
