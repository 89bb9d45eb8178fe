<!DOCTYPE html>
<html lang=en><head><title>Routes</title>
<% varInclude('/header.asp'); %>
<h1>Routes</h1>
<%
if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  var n = qnvGet('route', 'static', 'size');
  for (i = 0; i < n; i++) {
    if (varCheck('s' + i + '_target')) {
      a = qnvSet('route', 'static', 'target', i, varGet('s' + i + '_target')); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'netmask', i, varGet('s' + i + '_netmask')); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'gateway', i, varGet('s' + i + '_gateway')); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'metric', i, varGet('s' + i + '_metric')); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'enabled', i, varCheck('s' + i + '_enabled')); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'validate', i); if (a != '0') { result = 'route ' + i + ': ' + a; }
    }
  }
  for (i = n - 1; i >= 0; i--) {
    if (varCheck('s' + i + '_delete')) { a = qnvSet('route', 'static', 'delete', i); if (a != '0') { result = a; } }
  }
  if (varCheck('n_target')) {
    if (n_target != '') {
      var k = qnvGet('route', 'static', 'add');
      a = qnvSet('route', 'static', 'target', k, n_target); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'netmask', k, n_netmask); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'gateway', k, n_gateway); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'metric', k, n_metric); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'enabled', k, 1); if (a != '0') { result = a; }
      a = qnvSet('route', 'static', 'validate', k); if (a != '0') { result = 'new route: ' + a; }
    }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
%>
<h3>Default routes</h3>
<table id=default-routes>
<tr><th>Route</th><th>Enabled</th><th>Interface</th><th>Next hop</th></tr>
<% var d; for (d = 0; d < 2; d++) { write('<tr><td>' + d + '</td><td>' + qnvGet('route', 'default', d, 'enable') + '</td><td>' + qnvGet('route', 'default', d, 'iface') + '</td><td>' + qnvGet('route', 'default', d, 'nexthop') + '</td></tr>'); } %>
</table>
<h3>Static routes</h3>
<form method=post action="/config/routes.asp">
<input type=hidden name=save value=1>
<table id=static-routes>
<tr><th>Target</th><th>Netmask</th><th>Gateway</th><th>Metric</th><th>Enabled</th><th>Delete</th></tr>
<%
var count = qnvGet('route', 'static', 'size');
var j;
for (j = 0; j < count; j++) {
  if (qnvGet('route', 'static', 'valid', j) == '1') {
    write('<tr><td>' + secTextbox('s' + j + '_target', 1, qnvGet('route', 'static', 'target', j), 16, 15) + '</td>');
    write('<td>' + secTextbox('s' + j + '_netmask', 1, qnvGet('route', 'static', 'netmask', j), 16, 15) + '</td>');
    write('<td>' + secTextbox('s' + j + '_gateway', 1, qnvGet('route', 'static', 'gateway-edit', j), 16, 15) + ' ' + qnvGet('route', 'static', 'gateway', j) + '</td>');
    write('<td>' + secTextbox('s' + j + '_metric', 1, qnvGet('route', 'static', 'metric', j), 4, 3) + '</td>');
    write('<td>' + secCheckbox('s' + j + '_enabled', 1, 1, qnvGet('route', 'static', 'enabled', j)) + '</td>');
    write('<td>' + secCheckbox('s' + j + '_delete', 1, 1, 0) + '</td></tr>');
  }
}
%>
<tr><td><% write(secTextbox('n_target', 1, '', 16, 15)); %></td><td><% write(secTextbox('n_netmask', 1, '', 16, 15)); %></td><td><% write(secTextbox('n_gateway', 1, '', 16, 15)); %></td><td><% write(secTextbox('n_metric', 1, '1', 4, 3)); %></td><td>(new)</td><td></td></tr>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit id=save value="Save">'); } %>
</form>
<% varInclude('/footer.asp'); %>
