<!DOCTYPE html>
<html lang=en><head><title>Interfaces</title>
<% varInclude('/header.asp'); %>
<h1>Interfaces</h1>
<p id=list><% write(qnvGet('iface', 'list', 'enum', 'all', 'no-agg')); %></p>
<table id=interfaces>
<tr><th>Id</th><th>State</th><th>Address</th><th>Netmask</th><th>Received</th><th>Sent</th></tr>
<%
var id;
var st;
for (id = 0; id < 50; id++) {
  if (qnvGet('iface', 'has', id) == '1') {
  st = qnvGet('iface', 'status', id);
  if (st == '1') { st = 'Up'; } else if (st == '2') { st = 'Down'; } else { st = 'Inactive'; }
  write('<tr id="iface' + id + '"><td>' + id + '</td><td>' + st + '</td>');
  write('<td>' + qnvGet('iface', 'curr-ip', id) + '</td><td>' + qnvGet('iface', 'curr-nm', id) + '</td>');
  write('<td>' + qnvGet('iface', 'rx-bytes', id) + '</td><td>' + qnvGet('iface', 'tx-bytes', id) + '</td></tr>');
  }
}
%>
</table>
<% varInclude('/footer.asp'); %>
