<!DOCTYPE html>
<html lang=en><head><title>Phone book</title>
<% varInclude('/header.asp'); %>
<h1>Modem emulator phone book</h1>
<p class=intro>The numbers a serial device dials (ATD) and the network destinations they connect to, for every port in modem emulation whose dial mode is the phone book.</p>
<%
var rw = authGet('access', 'rw') == '1';
var result = '0';
var a;
var i;
var n;
var e_add = '';
var e_dest = '';
var size = serCtlGet('chan', 0, 'net', 'modem', 'pb', 'size');
var asked = 0;
if (varCheck('add')) { asked = 1; }
if (varCheck('delete')) { asked = 1; }
if (asked == 1 && rw != '1') {
  write('<div class="result failed"><p id=result>Not saved: Access denied. This login may read the settings but not change them.</p></div>');
} else if (asked == 1) {
  if (varCheck('add')) {
    n = serCtlSet('chan', 0, 'net', 'modem', 'pb', -1, 'configure', varGet('f_description'), varGet('f_dial'));
    if (n == '-1' || n == '-5') {
      result = n;
      if (n == '-5') { e_add = 'This unit has no phone book.'; }
      else if (size >= 15) { e_add = 'The book is full: it holds 15 entries.'; }
      else { e_add = 'Neither the dial string nor the description may hold a semicolon or an equals sign.'; }
    } else if (varGet('f_host') != '') {
      a = serCtlSet('chan', 0, 'net', 'modem', 'pb', n, 'connect', -1, 'configure', varGet('f_address_description'), varGet('f_host'), varGet('f_port'));
      // An entry whose destination was refused is not kept half made.
      if (a != '0') {
        result = a;
        serCtlSet('chan', 0, 'net', 'modem', 'pb', n, 'delete');
        if (a == '-1') { e_dest = 'Destination port must be 0 to 65535, and neither the host nor the description may hold a semicolon or an equals sign.'; } else { e_dest = 'The destination was not taken (code ' + a + ').'; }
      }
    }
  }
  if (varCheck('delete')) {
    a = serCtlSet('chan', 0, 'net', 'modem', 'pb', varGet('delete'), 'delete');
    if (a != '0') { result = a; e_add = 'That entry was already gone (code ' + a + ').'; }
  }
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<div class="result saved"><p id=result>Saved.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not saved: ' + e_add + e_dest + '</p></div>'); }
}
if (varCheck('export') && rw == '1') {
  a = serCtlGet('chan', 0, 'net', 'modem', 'pb', 'upload');
  if (a == 'phonebook.txt') { write('<p id=exported class="note good">The book is ready as a CSV file: <a href="/configurationfiles/phonebook.txt">phonebook.txt</a>.</p>'); }
  else { write('<p id=exported class="note bad">Not exported (code ' + a + ').</p>'); }
}
size = serCtlGet('chan', 0, 'net', 'modem', 'pb', 'size');
%>
<section>
<h2>Entries</h2>
<form method=post action="/config/phonebook.asp">
<div class=table><table id=entries class=list>
<thead><tr><th>Entry</th><th>Description</th><th>Dial string</th><th>Destinations</th><% if (rw) { write('<th></th>'); } %></tr></thead>
<%
var k;
var count;
if (size == '0' || size == '-5') { write('<tr><td colspan=5>The book is empty.</td></tr>'); }
for (i = 0; i < size; i++) {
  write('<tr id=e' + i + '><td>' + (i + 1) + '</td><td>' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'description') + '</td>');
  write('<td>' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'dial-string') + '</td><td>');
  count = serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', 'size');
  for (k = 0; k < count; k++) {
    write(serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', k, 'fqdn') + ':' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', k, 'port') + ' ');
  }
  if (count == '0') { write('<span class=code>none</span>'); }
  write('</td>');
  if (rw) { write('<td><button type=submit name=delete value=' + i + ' class=secondary data-confirm="Delete this entry?">Delete</button></td>'); }
  write('</tr>');
}
%>
</table></div>
</form>
<p class=help>The book holds up to 15 entries. A dial string is stored in capitals.</p>
</section>
<%
if (rw) {
  write('<form method=post action="/config/phonebook.asp"><input type=hidden name=add value=1><section id=new><h2>New entry</h2>');
  write('<div class=field><label for=f_description>Description</label><div><input name=f_description id=f_description size=32 maxlength=63></div></div>');
  write('<div class=field><label for=f_dial>Dial string</label><div><input name=f_dial id=f_dial size=32 maxlength=63 pattern="[^;]*" title="Dial string may not hold a semicolon"><p class=help>What the device dials, for instance 100 or ATD100.</p>');
  if (e_add != '') { write('<span class=err>' + e_add + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=f_host>Destination host</label><div><input name=f_host id=f_host size=32 maxlength=63><p class=help>Host name or address to connect to; empty for an entry without one.</p></div></div>');
  write('<div class=field><label for=f_port>Destination port</label><div><input name=f_port id=f_port size=6 maxlength=5 inputmode=numeric pattern="[0-9]{1,5}" title="Port must be 0 to 65535">');
  if (e_dest != '') { write('<span class=err>' + e_dest + '</span>'); }
  write('</div></div>');
  write('<div class=field><label for=f_address_description>Destination description</label><div><input name=f_address_description id=f_address_description size=32 maxlength=63></div></div>');
  write('<div class=actions><input type=submit id=add value="Add"></div></section></form>');
  write('<form method=post action="/config/phonebook.asp"><input type=hidden name=export value=1>');
  write('<section><h2>Export</h2><p>The whole book as a CSV file, to keep or to load into another unit.</p><div class=actions><input type=submit id=export value="Export" class=secondary></div></section></form>');
}
%>
<% varInclude('/footer.asp'); %>
