<html><head><title>Backup and upgrade</title></head><body>
<% varInclude('/header.asp'); %>
<h2>Backup and upgrade</h2>
<%
var writer = authGet('access', 'rw') == '1';
if (varCheck('ret')) {
  if (ret == '1') { write('<p id=result>Configuration restored: it takes effect at the next start.</p>'); }
  else { write('<p id=result>The file was not restored: ' + qnvGet('backup', 'restore-refusal') + '.</p>'); }
}
if (writer && varCheck('upgrade_action')) {
  if (upgrade_action == 'start') {
    if (upgrade('set') == '1') { write('<p id=result>Upgrading: the unit restarts when the image is written.</p>'); }
    else { write('<p id=result>The upgrade could not be started.</p>'); }
  } else if (upgrade_action == 'cancel') { upgrade('cancel'); }
}
%>
<%
if (writer) {
  write('<h3>Configuration backup</h3>');
  if (varCheck('backup')) {
    var name = qnvGet('backup');
    if (name != '') { write('<p id=backup><a href="/' + name + '">' + name + '</a> (one download)</p>'); }
    else { write('<p id=backup>The backup could not be made.</p>'); }
  }
  write('<form method=post action="/config/backup.asp"><input type=hidden name=backup value=1>' +
        '<input type=submit id=make-backup value="Make a backup"></form>');
  write('<h3>Restore a backup</h3><form method=post action="/cgi/restore" enctype="multipart/form-data">' +
        '<input type=file name=file> <input type=submit id=restore value="Restore"></form>');
  write('<h3>Firmware upgrade</h3>');
  var state = upgrade('upgrade-state');
  write('<p id=upgrade-state>' + state + '</p>');
  if (state == 'ValidFile') {
    write('<table id=image><tr><th>Name</th><td>' + upgrade('name') + '</td></tr><tr><th>Release</th><td>' +
          upgrade('release') + '</td></tr><tr><th>Date</th><td>' + upgrade('date') + '</td></tr></table>');
    write('<form method=post action="/config/backup.asp"><input type=hidden name=upgrade_action value=start>' +
          '<input type=submit id=upgrade value="Upgrade"></form>');
    write('<form method=post action="/config/backup.asp"><input type=hidden name=upgrade_action value=cancel>' +
          '<input type=submit id=cancel value="Cancel"></form>');
  } else if (state == 'InvalidFile') {
    write('<p id=fail-reason>' + upgrade('fail-reason') + '</p>');
  }
  write('<form method=post action="/cgi/upload" enctype="multipart/form-data">' +
        '<input type=file name=file> <input type=submit id=upload value="Check image"></form>');
}
%>
<% if (writer) { write('<h3>Logs and support</h3><p><a href="/cgi/syslog.txt">System log</a> ' +
                      '<a href="/cgi/tech-support">Support archive</a></p>'); } %>
<% varInclude('/footer.asp'); %>
</body></html>
