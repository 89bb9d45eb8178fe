<!DOCTYPE html>
<html lang=en><head><title>Interfaces</title>
<% varInclude('/header.asp'); %>
<h1>Interfaces</h1>
<p class=intro>Every network interface of the unit with its link, its addresses now and as set, and its traffic.</p>
<section id=interfaces-state data-live>
<div class=table><table id=interfaces class=list>
<thead><tr><th>Interface</th><th>State</th><th>Address</th><th>Netmask</th><th>Set as</th><th>Hardware address</th><th>Received</th><th>Sent</th></tr></thead>
<%
var names = qnvGet('iface', 'list', 'enum', 'all', 'no-agg');
var id;
var st;
var mode;
var hw;
var unused = 0;
for (id = 0; id < 50; id++) {
  if (qnvGet('iface', 'has', id) == '1' && qnvGet('iface', 'status', id) == '0') { unused++; }
  else if (qnvGet('iface', 'has', id) == '1') {
    st = qnvGet('iface', 'status', id);
    if (st == '1') { st = '<span class="state good">Up</span>'; } else if (st == '2') { st = '<span class="state bad">Down</span>'; } 
    mode = qnvGet('iface', 'cfg-mode', id);
    if (mode == '1') { mode = 'Fixed address ' + qnvGet('iface', 'cfg-ip', id); } else if (mode == '2') { mode = 'Address by DHCP'; } else { mode = 'Not set here'; }
    write('<tr id="iface' + id + '"><td>' + varEnum(id, names) + '</td><td>' + st + '</td>');
    write('<td>' + qnvGet('iface', 'curr-ip', id) + '</td><td>' + qnvGet('iface', 'curr-nm', id) + '</td><td>' + mode + '</td>');
    hw = qnvGet('iface', 'hw-addr', id);
    if (hw == '00:00:00:00:00:00') { hw = 'none'; }
    write('<td>' + hw + '</td>');
    write('<td class=num>' + qnvGet('iface', 'rx-bytes', id) + '</td><td class=num>' + qnvGet('iface', 'tx-bytes', id) + '</td></tr>');
  }
}
%>
</table></div>
<% if (unused != '0') { write('<p class=help id=unused>' + unused + ' further interfaces (tunnels and links not set up) are not in use and not listed.</p>'); } %>
<p class=help>Received and sent count the bytes since the unit started.</p>
</section>
<% varInclude('/footer.asp'); %>
