<html><head><title>Cellular</title></head><body>
<% varInclude('/header.asp'); %>
<h2><% write(qnvGet('wls-3g', 'label')); %></h2>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  if (varCheck('sim_pin') && varGet('sim_pin') != '') {
    i = qnvGet('wls-3g', 'active-sim');
    a = qnvSet('wls-3g', 'sim-pin', i, 'pin', varGet('sim_pin'));
    if (a == '1') { a = qnvSet('wls-3g', 'sim-pin', i, 'enable', '1'); }
    if (a != '1') { result = 'PIN'; }
  }
  a = qnvSet('wls-3g', 'operating-mode', varGet('mode')); if (a != '0') { result = a; }
  if (qnvGet('wls-3g', 'ppp', 'profile', 'valid-count') == '0') { qnvGet('wls-3g', 'ppp', 'profile', 'add'); }
  a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'apn', varGet('apn')); if (a != '0') { result = a; }
  a = qnvSet('wls-3g', 'ppp', 'profile', 0, 'validate');
  for (i = 0; i < qnvGet('wls-3g', 'sms', 'access', 'size'); i++) {
    if (varCheck('a' + i + '_number')) {
      a = qnvSet('wls-3g', 'sms', 'access', 'number', i, varGet('a' + i + '_number')); if (a != '0') { result = a; }
      a = qnvSet('wls-3g', 'sms', 'access', 'validate', i);
    }
  }
  if (varCheck('n_number')) {
    if (n_number != '') {
      i = qnvGet('wls-3g', 'sms', 'access', 'add');
      a = qnvSet('wls-3g', 'sms', 'access', 'number', i, n_number); if (a != '0') { result = a; }
      a = qnvSet('wls-3g', 'sms', 'access', 'label', i, varGet('n_label'));
      a = qnvSet('wls-3g', 'sms', 'access', 'validate', i);
    }
  }
  a = qnvSet('wls-3g', 'sms', 'trigger', 'querystat', varGet('querystat')); if (a != '0') { result = a; }
  if (varCheck('csd_mode')) {
    a = qnvSet('wls-3g', 'csd', 'mode', varGet('csd_mode')); if (a != '0') { result = a; }
    a = qnvSet('wls-3g', 'csd', 'ppp-user', varGet('csd_user')); if (a != '0') { result = a; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<table id=status>
<tr><th>Signal</th><td id=signal><% write(qnvGet('wls-3g', 'rf-string')); %></td></tr>
<tr><th>Provider</th><td id=provider><% write(qnvGet('wls-3g', 'provider')); %></td></tr>
<tr><th>IMEI</th><td id=imei><% write(qnvGet('wls-3g', 'imei')); %></td></tr>
<tr><th>Packet types</th><td id=types><% write(qnvGet('wls-3g', 'pkt-types')); %></td></tr>
<tr><th>Band group</th><td id=bands><% write(qnvGet('wls-3g', 'band-group', 'name', qnvGet('wls-3g', 'band-group', 'sel'))); %></td></tr>
<tr><th>Session state</th><td id=state><% write(qnvGet('wls-3g', 'ppp', 'state')); %></td></tr>
<tr><th>SIM</th><td id=sim_pin><% if (qnvGet('wls-3g', 'sim-pin', qnvGet('wls-3g', 'active-sim'), 'refused') == '1') { write('SIM PIN refused: change the PIN setting'); } %></td></tr>
</table>
<script>var bandGroups = <% write(qnvGet('wls-3g', 'band-group', 'jarray')); %>;</script>
<form method=post action="/config/cellular.asp">
<input type=hidden name=save value=1>
<table id=settings>
<tr><th>Operating mode (0 packet, 1 circuit, 2 disabled)</th><td><% write(secTextbox('mode', 1, qnvGet('wls-3g', 'operating-mode'), 2, 1)); %></td></tr>
<tr><th>Access point name</th><td><% write(secTextbox('apn', 1, qnvGet('wls-3g', 'ppp', 'profile', 0, 'apn'), 40, 80)); %></td></tr>
<tr><th>SIM PIN (empty keeps it)</th><td><% if (authGet('access', 'rw') == '1') { write('<input type=password name=sim_pin size=8 maxlength=8 autocomplete=off>'); } %></td></tr>
<tr><th>Status query keyword</th><td><% write(secTextbox('querystat', 1, qnvGet('wls-3g', 'sms', 'trigger', 'querystat'), 40, 80)); %></td></tr>
</table>
<h3>Numbers that may command the unit by SMS</h3>
<table id=access>
<tr><th>Label</th><th>Number</th></tr>
<%
var j;
for (j = 0; j < qnvGet('wls-3g', 'sms', 'access', 'size'); j++) {
  if (qnvGet('wls-3g', 'sms', 'access', 'valid', j) == '1') {
    write('<tr id="access' + j + '"><td>' + qnvGet('wls-3g', 'sms', 'access', 'label', j) + '</td>');
    write('<td>' + secTextbox('a' + j + '_number', 1, qnvGet('wls-3g', 'sms', 'access', 'number', j), 20, 30) + '</td></tr>');
  }
}
%>
<tr><td><% write(secTextbox('n_label', 1, '', 20, 30)); %></td><td><% write(secTextbox('n_number', 1, '', 20, 30)); %></td></tr>
</table>
<h3>Circuit-switched data</h3>
<table id=csd>
<tr><th>Calls</th><td id=csd_summary><% write(qnvGet('wls-3g', 'csd', 'summary')); %></td></tr>
<tr><th>Line</th><td id=csd_online><% write(qnvGet('wls-3g', 'csd', 'online')); %></td></tr>
<tr><th>Total online time</th><td id=csd_uptime><% write(qnvGet('wls-3g', 'csd', 'total-uptime')); %></td></tr>
<tr><th>Calls answered</th><td id=csd_sessions><% write(qnvGet('wls-3g', 'csd', 'sessions')); %></td></tr>
<tr><th>Mode (0 one port, 1 menu, 2 PPP server, 3 dial-out)</th><td><% write(secTextbox('csd_mode', 1, qnvGet('wls-3g', 'csd', 'mode'), 2, 1)); %></td></tr>
<tr><th>PPP server user</th><td><% write(secTextbox('csd_user', 1, qnvGet('wls-3g', 'csd', 'ppp-user'), 20, 40)); %></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
</body></html>
