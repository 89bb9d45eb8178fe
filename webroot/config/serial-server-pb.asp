<!DOCTYPE html>
<html lang=en><head><title>Phone-book import</title>
<% varInclude('/header.asp'); %>
<h1>Phone-book import</h1>
<p class=intro>The modem emulator's phone book from a CSV file: each line a dial string, a connect address, a connect port and a description, as the phone book's export writes them.</p>
<%
var rw = authGet('access', 'rw') == '1';
var i;
var k;
var m;
var count;
var said;
// Only the loader's own messages are shown, each in words of this page.
if (varCheck('errMsg')) {
  m = varGet('errMsg');
  said = 'The file was not loaded.';
  if (m == 'No file selected' || m == 'No+file+selected') { said = 'No file was chosen: choose one before loading.'; }
  if (m == 'Select only one file' || m == 'Select+only+one+file') { said = 'Load one file at a time.'; }
  if (m == 'No action specified' || m == 'No+action+specified') { said = 'Choose whether the file replaces the book or is added to it.'; }
  if (m == 'Unable to open file' || m == 'Unable+to+open+file') { said = 'The file could not be read.'; }
  if (m == 'Uploaded file is empty' || m == 'Uploaded+file+is+empty') { said = 'The file holds no line.'; }
  write('<div class="result failed"><p id=result>Not loaded: ' + said + '</p></div>');
} else if (varCheck('error')) {
  write('<div class="result failed"><p id=result>Loaded, but some lines were refused: every other line is in the book. The system log lists the refused lines.</p></div>');
}
var size = serCtlGet('chan', 0, 'net', 'modem', 'pb', 'size');
%>
<section id=book>
<h2>The book now</h2>
<div class=table><table id=entries class=list>
<thead><tr><th>Entry</th><th>Description</th><th>Dial string</th><th>Destinations</th></tr></thead>
<%
if (size == '0' || size == '-5') { write('<tr><td colspan=4>The book is empty.</td></tr>'); }
for (i = 0; i < size; i++) {
  write('<tr id=e' + i + '><td>' + (i + 1) + '</td><td>' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'description') + '</td>');
  write('<td>' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'dial-string') + '</td><td>');
  count = serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', 'size');
  for (k = 0; k < count; k++) {
    write(serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', k, 'fqdn') + ':' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', k, 'port') + ' ');
  }
  if (count == '0') { write('<span class=code>none</span>'); }
  write('</td></tr>');
}
%>
</table></div>
<p class=help>Entries are changed one by one on the <a href="/config/phonebook.asp">Phone book</a> page.</p>
</section>
<%
if (rw) {
  write('<form method=post action="/cgi/phone-book-file" enctype="multipart/form-data"><section id=load>');
  write('<h2>Load a file</h2>');
  write('<div class=field><label for=pbfile>CSV file</label><div><input type=file name=file id=pbfile accept=".csv,.txt,text/csv" required><p class=help>A first line naming the columns is passed over.</p></div></div>');
  write('<div class=field><span class=label id=how-label>The file</span><div class=choices role=radiogroup aria-labelledby=how-label>');
  write('<label><input type=radio name=upload value=Replace checked> replaces the book</label>');
  write('<label><input type=radio name=upload value=Append> is added to the book</label></div></div>');
  write('<div class=actions><input type=submit id=load-button value="Load"></div>');
  write('</section></form>');
}
%>
<% varInclude('/footer.asp'); %>
