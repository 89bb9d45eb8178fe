<!DOCTYPE html>
<html lang=en><head><title>Phone book</title>
<% varInclude('/header.asp'); %>
<h1>Modem emulator phone book</h1>
<%
var result = '0';
var a;
var i;
var n;
if (varCheck('add')) {
  n = serCtlSet('chan', 0, 'net', 'modem', 'pb', -1, 'configure', varGet('f_description'), varGet('f_dial'));
  if (n == '-1' || n == '-5' || n == 'access denied') {
    result = n;
  } else {
    if (varGet('f_host') != '') {
      a = serCtlSet('chan', 0, 'net', 'modem', 'pb', n, 'connect', -1, 'configure', varGet('f_address_description'), varGet('f_host'), varGet('f_port'));
      // An entry whose destination was refused is not kept half made.
      if (a != '0') { result = a; serCtlSet('chan', 0, 'net', 'modem', 'pb', n, 'delete'); }
    }
  }
}
if (varCheck('delete')) {
  a = serCtlSet('chan', 0, 'net', 'modem', 'pb', varGet('delete'), 'delete'); if (a != '0') { result = a; }
}
if (varCheck('add') || varCheck('delete')) {
  if (result == '0') { result = qnvSet('commit'); }
  if (result == '0') { write('<p id=result>Saved.</p>'); } else { write('<p id=result>Not saved: ' + result + '</p>'); }
}
if (varCheck('export')) {
  a = serCtlGet('chan', 0, 'net', 'modem', 'pb', 'upload');
  if (a == 'phonebook.txt') { write('<p id=export><a href="/configurationfiles/phonebook.txt">phonebook.txt</a></p>'); }
  else { write('<p id=export>Not exported: ' + a + '</p>'); }
}
var size = serCtlGet('chan', 0, 'net', 'modem', 'pb', 'size');
%>
<table id=entries>
<tr><th>Entry</th><th>Description</th><th>Dial string</th><th>Destinations</th></tr>
<%
var k;
var count;
for (i = 0; i < size; i++) {
  write('<tr id=e' + i + '><td>' + i + '</td><td>' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'description') + '</td>');
  write('<td>' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'dial-string') + '</td><td>');
  count = serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', 'size');
  for (k = 0; k < count; k++) {
    write(serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', k, 'fqdn') + ':' + serCtlGet('chan', 0, 'net', 'modem', 'pb', i, 'connect', k, 'port') + ' ');
  }
  write('</td></tr>');
}
%>
</table>
<%
if (authGet('access', 'rw') == '1') {
  write('<form method=post action="/config/phonebook.asp"><input type=hidden name=add value=1><table id=new>');
  write('<tr><th>Description</th><td><input name=f_description size=32 maxlength=63></td></tr>');
  write('<tr><th>Dial string</th><td><input name=f_dial size=32 maxlength=63></td></tr>');
  write('<tr><th>Destination host</th><td><input name=f_host size=32 maxlength=63></td></tr>');
  write('<tr><th>Destination port</th><td><input name=f_port size=6 maxlength=5></td></tr>');
  write('<tr><th>Destination description</th><td><input name=f_address_description size=32 maxlength=63></td></tr>');
  write('</table><input type=submit id=add value="Add"></form>');
  write('<form method=post action="/config/phonebook.asp"><input type=hidden name=export value=1>');
  write('<input type=submit id=export value="Export"></form>');
}
%>
<% varInclude('/footer.asp'); %>
