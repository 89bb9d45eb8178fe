<!DOCTYPE html>
<html lang=en><head><title>Logs</title>
<% varInclude('/header.asp'); %>
<h1>Non-volatile log</h1>
<p class=intro>The log files the unit keeps in its flash, which survive a restart.</p>
<%
var rw = authGet('access', 'rw') == '1';
if (varCheck('delete') && rw != '1') {
  write('<div class="result failed"><p id=result>Not deleted: Access denied. This login may read the files but not delete them.</p></div>');
} else if (varCheck('delete')) {
  var result = qnvSet('internal', 'nv', 'delete');
  if (result == '-11') { write('<div class="result failed"><p id=result>Not deleted: the log directory cannot be read.</p></div>'); }
  else if (result != '0') { write('<div class="result failed"><p id=result>Not deleted (code ' + result + ').</p></div>'); }
  else { write('<div class="result saved"><p id=result>The checked files are deleted.</p></div>'); }
}
var free = qnvGet('internal', 'nv', 'free-space');
if (free == '') { free = 'unknown'; }
%>
<section>
<p id=free>Free space: <% write(free); %></p>
<form method=post action="/config/nvlog.asp">
<div class=table><table id=logs class=list>
<thead><tr><th>File</th><th>Size</th><th>Changed</th><% if (rw) { write('<th>Delete</th>'); } %></tr></thead>
<% write(qnvGet('internal', 'nv', 'table', authGet('access', 'rw'))); %>
</table></div>
<% if (rw) { write('<div class=actions><input type=submit name=delete id=delete value="Delete checked" class=danger data-confirm="Delete the checked log files?"></div>'); } %>
</form>
</section>
<% varInclude('/footer.asp'); %>
