<!DOCTYPE html>
<html lang=en><head><title>Backup and upgrade</title>
<% varInclude('/header.asp'); %>
<h1>Backup and upgrade</h1>
<p class=intro>Keep the unit's configuration in a file and load it back, put new firmware on the unit, and fetch its log and a support archive.</p>
<%
var writer = authGet('access', 'rw') == '1';
if (writer != '1') {
  write('<section><p>Backups, restores, firmware upgrades and the log files are for logins that may change settings.</p></section>');
}
if (writer && varCheck('ret')) {
  if (ret == '1') { write('<div class="result saved"><p id=result>Configuration restored: it takes effect when the unit next starts.</p></div>'); }
  else { write('<div class="result failed"><p id=result>Not restored: ' + qnvGet('backup', 'restore-refusal') + '.</p></div>'); }
}
var started = 0;
if (writer && varCheck('upgrade_action')) {
  if (upgrade_action == 'start') {
    if (upgrade('set') == '1') { started = 1; }
    else { write('<div class="result failed"><p id=result>The upgrade could not be started: check the image again.</p></div>'); }
  } else if (upgrade_action == 'cancel') { upgrade('cancel'); }
}
if (writer) {
  write('<section id=backup-section><h2>Configuration backup</h2>');
  if (varCheck('backup')) {
    var name = qnvGet('backup');
    if (name != '') { write('<p id=backup class="note good">The backup is made: <a href="/' + name + '">' + name + '</a> (it can be fetched once).</p>'); }
    else { write('<p id=backup class="note bad">The backup could not be made.</p>'); }
  }
  write('<p>A file of every setting of the unit, its passwords included: keep it safe.</p>');
  write('<form method=post action="/config/backup.asp" data-busy="Making the backup..." data-status=backup-busy><input type=hidden name=backup value=1>' +
        '<div class=actions><input type=submit id=make-backup value="Make a backup"><span id=backup-busy role=status></span></div></form></section>');
  write('<section><h2>Restore a backup</h2><p>Loads a backup of this unit or of one like it; the settings take effect at the next start.</p>');
  write('<form method=post action="/cgi/restore" enctype="multipart/form-data" data-upload>' +
        '<div class=field><label for=restore-file>Backup file</label><div><input type=file name=file id=restore-file accept=".zcb" required></div></div>' +
        '<div class=actions><input type=submit id=restore value="Restore" data-confirm="Replace every setting of the unit with those of the file?"></div>' +
        '<progress hidden max=1 value=0></progress><p class="help progress-text" role=status></p></form></section>');
  write('<section id=firmware><h2>Firmware upgrade</h2>');
  var state = upgrade('upgrade-state');
  var words = 'No image loaded';
  if (state == 'ValidFile') { words = 'Image checked: ready to upgrade'; }
  else if (state == 'InvalidFile') { words = 'The image was refused'; }
  else if (state == 'Upgrading') { words = 'Upgrading'; }
  write('<p id=upgrade-state>' + words + ' <span class=code>' + state + '</span></p>');
  if (state == 'Upgrading' || started == 1) {
    write('<div id=upgrade-steps data-running=1><ol>');
    write('<li>Image checked.</li><li>The upgrade program is writing the image; the unit stops its services meanwhile.</li>');
    write('<li id=upgrade-restart>The unit restarts when the image is written; this page reloads when it answers again.</li></ol>');
    write('<pre id=upgrade-log class=log data-src="/cgi/syslog.txt" data-match="upgrader">Reading the upgrade program\'s messages...</pre></div>');
  } else if (state == 'ValidFile') {
    write('<table class=props id=image><tr><th>Name</th><td>' + upgrade('name') + '</td></tr><tr><th>Release</th><td>' +
          upgrade('release') + '</td></tr><tr><th>Date</th><td>' + upgrade('date') + '</td></tr></table>');
    write('<div class=actions><form method=post action="/config/backup.asp"><input type=hidden name=upgrade_action value=start>' +
          '<input type=submit id=upgrade value="Upgrade" data-confirm="Write this image? The unit restarts when it is written."></form>');
    write('<form method=post action="/config/backup.asp"><input type=hidden name=upgrade_action value=cancel>' +
          '<input type=submit id=cancel class=secondary value="Cancel"></form></div>');
  } else if (state == 'InvalidFile') {
    write('<p id=fail-reason class="note bad">' + upgrade('fail-reason') + '</p>');
  }
  if (state != 'Upgrading' && started != 1) {
    write('<form method=post action="/cgi/upload" enctype="multipart/form-data" data-upload data-after="/config/backup.asp">' +
          '<div class=field><label for=upload-file>Firmware image</label><div><input type=file name=file id=upload-file required>' +
          '<p class=help>The unit checks the image first; it is written only when you then choose Upgrade.</p></div></div>' +
          '<div class=actions><input type=submit id=upload value="Check image"></div>' +
          '<progress hidden max=1 value=0></progress><p class="help progress-text" role=status></p></form>');
  }
  write('</section>');
  write('<section><h2>Logs and support</h2><p>The system log as text, and an archive of the unit\'s state and settings for its supplier\'s support.</p>' +
        '<div class=actions><a class="button secondary" href="/cgi/syslog.txt" data-download="Reading the system log..." data-name="system-log.txt" data-status=download-state>System log</a> ' +
        '<a class="button secondary" href="/cgi/tech-support" data-download="Making the support archive; this can take a minute..." data-name="support.tar" data-status=download-state>Support archive</a></div>' +
        '<p id=download-state class=help role=status></p></section>');
}
%>
<% varInclude('/footer.asp'); %>
