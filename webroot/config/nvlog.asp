<!DOCTYPE html>
<html lang=en><head><title>Logs</title>
<% varInclude('/header.asp'); %>
<h1>Non-volatile log</h1>
<%
if (varCheck('delete')) {
  var result = qnvSet('internal', 'nv', 'delete');
  if (result != '0') { write('<p id=result>Not deleted: ' + result + '</p>'); }
}
%>
<p id=free>Free space: <% write(qnvGet('internal', 'nv', 'free-space')); %></p>
<form method=post action="/config/nvlog.asp">
<table id=logs>
<tr><th>File</th><th>Size</th><th>Modified</th><% if (authGet('access', 'rw') == '1') { write('<th>Delete</th>'); } %></tr>
<% write(qnvGet('internal', 'nv', 'table', authGet('access', 'rw'))); %>
</table>
<% if (authGet('access', 'rw') == '1') { write('<input type=submit name=delete id=delete value="Delete checked">'); } %>
</form>
<% varInclude('/footer.asp'); %>
