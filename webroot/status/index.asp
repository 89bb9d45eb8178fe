<!DOCTYPE html>
<html lang=en><head><title>Status</title>
<% varInclude('/header.asp'); %>
<h1>Status</h1>
<table id=status>
<tr><th>Product</th><td id=status-product><% write(qnvGet('product-fullname')); %></td></tr>
<tr><th>Brand</th><td id=status-brand><% write(qnvGet('brand')); %></td></tr>
<tr><th>Release</th><td id=status-release><% var v = qnvGet('internal', 'build', 'app'); if (v == '-1') { v = 'not available'; } write(v); %></td></tr>
<tr><th>Uptime</th><td id=status-uptime><% v = qnvGet('internal', 'uptime'); if (v == '-1') { v = 'not available'; } write(v); %></td></tr>
<tr><th>LAN address</th><td id=status-lan><% v = qnvGet('iface', 'curr-ip', 'LAN'); if (v == '-1') { v = 'not available'; } write(v); %></td></tr>
<tr><th>Connection</th><td id=status-secure><% if (qnvGet('is-secure') == '1') { write('HTTPS'); } else { write('HTTP'); } %></td></tr>
</table>
<h2>Interfaces</h2>
<table id=interfaces>
<tr><th>Interface</th><th>Address</th><th>Netmask</th><th>Link</th></tr>
<%
var count = qnvGet('iface', 'list', 'count', 'all');
if (count == '-1') {
  write('<tr><td colspan=4 id=interfaces-none>not available</td></tr>');
} else {
  var id;
  for (id = 0; id < 32; id++) {
    if (qnvGet('iface', 'has', id) == '1') {
      write('<tr><td>' + id + '</td><td>' + qnvGet('iface', 'curr-ip', id) + '</td><td>' + qnvGet('iface', 'curr-nm', id) + '</td><td>');
      if (qnvGet('iface', 'status', id) == '1') { write('up'); } else { write('down'); }
      write('</td></tr>');
    }
  }
}
%>
</table>
<% varInclude('/footer.asp'); %>
