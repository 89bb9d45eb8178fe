<!DOCTYPE html>
<html lang=en><head><title>Routes</title>
<% varInclude('/header.asp'); %>
<h1>Routes</h1>
<p class=intro>Where the unit sends traffic for networks that are not its own.</p>
<%
var rw = authGet('access', 'rw') == '1';
var dis = ' disabled';
if (rw) { dis = ''; }
var ifaces = qnvGet('iface', 'list', 'enum', 'all');
var vias = '50:the gateway address,' + qnvGet('iface', 'list', 'rt-dest');
var e_default = '';
var e_static = '';
var e_new = '';
var sentence;
if (varCheck('save') && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (varCheck('save')) {
  var result = '0';
  var a;
  var i;
  var d;
  for (d = 0; d < 2; d++) {
    if (varCheck('d' + d + '_iface')) {
      a = qnvSet('route', 'default', d, varCheck('d' + d + '_enabled'), varGet('d' + d + '_iface'), varGet('d' + d + '_nexthop'));
      if (a != '0') { result = a; e_default = 'The default route was not taken (code ' + a + ').'; }
    }
  }
  var n = qnvGet('route', 'static', 'size');
  for (i = 0; i < n; i++) {
    if (varCheck('s' + i + '_target')) {
      a = qnvSet('route', 'static', 'target', i, varGet('s' + i + '_target'));
      if (a == '0') { a = qnvSet('route', 'static', 'netmask', i, varGet('s' + i + '_netmask')); }
      if (a == '0') { a = qnvSet('route', 'static', 'iface', i, varGet('s' + i + '_iface')); }
      if (a == '0') { a = qnvSet('route', 'static', 'gateway', i, varGet('s' + i + '_gateway')); }
      if (a == '0') { a = qnvSet('route', 'static', 'metric', i, varGet('s' + i + '_metric')); }
      if (a == '0') { a = qnvSet('route', 'static', 'enabled', i, varCheck('s' + i + '_enabled')); }
      if (a == '0') { a = qnvSet('route', 'static', 'validate', i); }
      if (a != '0') {
        sentence = 'Route ' + (i + 1) + ' was not taken (code ' + a + ').';
        if (a == '1') { sentence = 'Route ' + (i + 1) + ': Netmask must be contiguous, for instance 255.255.255.0.'; }
        if (a == '2') { sentence = 'Route ' + (i + 1) + ': Network must be an address, for instance 192.168.10.0.'; }
        if (a == '3') { sentence = 'Route ' + (i + 1) + ': Gateway must be an address when the route goes through no interface.'; }
        if (a == '-10') { sentence = 'Route ' + (i + 1) + ' was deleted meanwhile: reload the page.'; }
        if (e_static == '') { e_static = sentence; } else { e_static = e_static + ' ' + sentence; }
        result = a;
      }
    }
  }
  if (result == '0') {
    for (i = n - 1; i >= 0; i--) {
      if (varCheck('s' + i + '_delete')) { a = qnvSet('route', 'static', 'delete', i); if (a != '0') { result = a; e_static = 'A route to delete was already gone.'; } }
    }
  }
  if (result == '0' && varCheck('n_target')) {
    if (n_target != '') {
      var k = qnvGet('route', 'static', 'add');
      a = qnvSet('route', 'static', 'target', k, n_target);
      if (a == '0') { a = qnvSet('route', 'static', 'netmask', k, n_netmask); }
      if (a == '0') { a = qnvSet('route', 'static', 'iface', k, n_iface); }
      if (a == '0') { a = qnvSet('route', 'static', 'gateway', k, n_gateway); }
      if (a == '0') { a = qnvSet('route', 'static', 'metric', k, n_metric); }
      if (a == '0') { a = qnvSet('route', 'static', 'enabled', k, 1); }
      if (a == '0') { a = qnvSet('route', 'static', 'validate', k); }
      if (a != '0') {
        e_new = 'The new route was not added (code ' + a + ').';
        if (a == '1') { e_new = 'Netmask must be contiguous, for instance 255.255.255.0.'; }
        if (a == '2') { e_new = 'Network must be an address, for instance 192.168.10.0.'; }
        if (a == '3') { e_new = 'Gateway must be an address when the route goes through no interface.'; }
        qnvSet('route', 'static', 'delete', k);
        result = a;
      }
    }
  }
  if (result != '0') {
    // Nothing of a refused form stays: every route is read back as stored.
    for (i = 0; i < n; i++) { qnvSet('route', 'static', 'rollback', i); }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: correct the fields marked below.</p></div>'); }
}
%>
<form method=post action="/config/routes.asp">
<input type=hidden name=save value=1>
<section>
<h2>Default routes</h2>
<p class=help>Traffic for any other network. The first route is used while its interface is up; the second takes over when it is not.</p>
<div class=table><table id=default-routes class=list>
<thead><tr><th>Route</th><th>Enabled</th><th>Through</th><th>Gateway address</th></tr></thead>
<%
var dd;
var c;
for (dd = 0; dd < 2; dd++) {
  c = '';
  if (qnvGet('route', 'default', dd, 'enable') == '1') { c = ' checked'; }
  if (dd == 0) { write('<tr><td>First</td>'); } else { write('<tr><td>Second (backup)</td>'); }
  write('<td><input type=checkbox name=d' + dd + '_enabled value=1 aria-label="Default route ' + (dd + 1) + ' enabled"' + c + dis + '></td>');
  write('<td>' + secSelector('d' + dd + '_iface', 1, qnvGet('route', 'default', dd, 'iface'), '50:the gateway address,' + ifaces, 'aria-label="Default route ' + (dd + 1) + ' through"') + '</td>');
  write('<td>' + secTextbox('d' + dd + '_nexthop', 1, qnvGet('route', 'default', dd, 'nexthop'), 16, 15, ' aria-label="Default route ' + (dd + 1) + ' gateway address"') + '</td></tr>');
}
%>
</table></div>
<p class=help>The gateway address is used only when the route goes through no interface of its own.</p>
<% if (e_default != '') { write('<span class=err>' + e_default + '</span>'); } %>
</section>
<section>
<h2>Static routes</h2>
<div class=table><table id=static-routes class=list>
<thead><tr><th>Network</th><th>Netmask</th><th>Through</th><th>Gateway address</th><th>Metric</th><th>Enabled</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<%
var count = qnvGet('route', 'static', 'size');
var j;
var shown = 0;
for (j = 0; j < count; j++) {
  if (qnvGet('route', 'static', 'valid', j) == '1') {
    shown++;
    c = '';
    if (qnvGet('route', 'static', 'enabled', j) == '1') { c = ' checked'; }
    write('<tr id=route' + j + '><td>' + secTextbox('s' + j + '_target', 1, qnvGet('route', 'static', 'target', j), 16, 15, ' aria-label="Route ' + (j + 1) + ' network"') + '</td>');
    write('<td>' + secTextbox('s' + j + '_netmask', 1, qnvGet('route', 'static', 'netmask', j), 16, 15, ' aria-label="Route ' + (j + 1) + ' netmask"') + '</td>');
    write('<td>' + secSelector('s' + j + '_iface', 1, qnvGet('route', 'static', 'iface', j), vias, 'aria-label="Route ' + (j + 1) + ' through"') + '</td>');
    write('<td>' + secTextbox('s' + j + '_gateway', 1, qnvGet('route', 'static', 'gateway-edit', j), 16, 15, ' aria-label="Route ' + (j + 1) + ' gateway address"') + '</td>');
    write('<td>' + secTextbox('s' + j + '_metric', 1, qnvGet('route', 'static', 'metric', j), 4, 3, ' aria-label="Route ' + (j + 1) + ' metric" inputmode=numeric') + '</td>');
    write('<td><input type=checkbox name=s' + j + '_enabled value=1 aria-label="Route ' + (j + 1) + ' enabled"' + c + dis + '></td>');
    if (rw) { write('<td><input type=checkbox name=s' + j + '_delete value=1 aria-label="Delete route ' + (j + 1) + '"></td>'); }
    write('</tr>');
  }
}
if (shown == 0) { write('<tr><td colspan=7>No static routes.</td></tr>'); }
if (rw) {
  write('<tr><td>' + secTextbox('n_target', 1, '', 16, 15, ' aria-label="New route: network" placeholder="New: 192.168.10.0"') + '</td>');
  write('<td>' + secTextbox('n_netmask', 1, '', 16, 15, ' aria-label="New route: netmask" placeholder="255.255.255.0"') + '</td>');
  write('<td>' + secSelector('n_iface', 1, '50', vias, 'aria-label="New route: through"') + '</td>');
  write('<td>' + secTextbox('n_gateway', 1, '', 16, 15, ' aria-label="New route: gateway address"') + '</td>');
  write('<td>' + secTextbox('n_metric', 1, '1', 4, 3, ' aria-label="New route: metric" inputmode=numeric') + '</td><td></td><td></td></tr>');
}
%>
</table></div>
<% if (e_static != '') { write('<span class=err>' + e_static + '</span>'); } %>
<% if (e_new != '') { write('<span class=err>' + e_new + '</span>'); } %>
<p class=help>A route goes either through an interface (its peer is the next hop) or to a gateway address. Metric: 0 to 999, the lower wins. Fill the last row to add a route.</p>
</section>
<% if (rw) { write('<div class=actions><input type=submit id=save value="Save"></div>'); } %>
</form>
<% varInclude('/footer.asp'); %>
