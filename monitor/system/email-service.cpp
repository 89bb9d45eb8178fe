// The e-mail service: the mail program's configuration, the distribution
// list, the message files and scripts, the host status text.
#include "monitor/system/email-service.h"

#include <ctime>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/datastore.h"
#include "monitor/file-writer.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/system/email-config.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::email {

// Holds the mail settings and recipients in memory, renders the settings into msmtp's
// configuration file and turns a message into one background script per enabled recipient. A
// status mail is put together from host, sensor and interface texts, passes the limiter and the
// control character checks, and reaches send_to once per recipient. One mutex guards the setting
// texts and another the list, while port, method and TLS flags are atomics. The setters change
// memory only: msmtp sees new settings after BuildConfigurationFile has run.
const char* const Service::MSMTP_RC_FILE = "/etc/config/msmtprc";
const char* const Service::DEFAULT_FROM_ADDRESS = "please.set.the.sender.address@unit.invalid";

namespace {

// The mail program's configuration holds the password; messages hold what
// the alarms tell; the scripts are run by this daemon alone.
constexpr mode_t SECRET_MODE = 0600;
constexpr mode_t SCRIPT_MODE = 0700;

// A unit path on a command line: its place on this machine, as one word.
std::string word(const std::string& unit_path) { return EscapeShellCharacters(zt::platform::unit_path(unit_path)); }

// The system clock's time in the C library's ctime form, newline included.
// The clock holds the unit's local time: it is shown as it is, with no zone
// conversion. False when the time of day cannot be read.
bool ctime_text(std::string& out) {
  std::time_t now = zt::platform::current_clock().wall().tv_sec;
  std::tm parts;
  // The ctime form takes 26 bytes with a four-digit year, the final zero included.
  char buf[32];
  if (gmtime_r(&now, &parts) == nullptr || asctime_r(&parts, buf) == nullptr) return false;
  out = buf;
  return true;
}

// The zone of the Date line, as the time service writes it ("+0130",
// "-0500"; "-0000" while no zone is set).
std::string zone_text(arena& a) {
  char text[16];
  a.time.ActualTimezoneStr(text, sizeof text);
  return text;
}

}  // namespace

// A new method has to be added here and in the switch of AuthenticationMethodString.
bool ValidateAuthenticationMethod(int value) { return value == None || value == Plain; }

// Checks before the cast, so a number from a stored record never becomes a method outside the
// enum.
bool ConvertAuthenticationMethod(int value, AuthenticationMethod& out) {
  if (!ValidateAuthenticationMethod(value)) return false;
  out = static_cast<AuthenticationMethod>(value);
  return true;
}

const char* AuthenticationMethodString(AuthenticationMethod method) {
  switch (method) {
    case None:
      return "None";
    case Plain:
      return "Plain";
  }
  // Reached only by a value cast from outside the enum.
  ZT_ASSERT(false);
  return "Unknown";
}

Service::Service(arena& a) : arena_(a), from_(DEFAULT_FROM_ADDRESS) {}

// Uses the arena's store, which must therefore still exist when the service goes.
Service::~Service() { config::DeleteElements(arena_.store); }

bool Service::Init() {
  BuildConfigurationFile();
  return true;
}

// This getter and the next three return a copy made under the mutex; a reference could be read
// while a setter changes the text.
std::string Service::SmtpServerUri() const {
  zlb::os::mutex_guard g(settings_mutex_);
  return smtp_server_;
}

std::string Service::FromAddress() const {
  zlb::os::mutex_guard g(settings_mutex_);
  return from_;
}

std::string Service::Username() const {
  zlb::os::mutex_guard g(settings_mutex_);
  return user_;
}

std::string Service::Password() const {
  zlb::os::mutex_guard g(settings_mutex_);
  return password_;
}

bool Service::SmtpServer(const std::string& host, unsigned port) {
  zlb::os::mutex_guard g(settings_mutex_);
  smtp_server_ = host;
  // Atomic because SmtpServerPort reads it without the mutex.
  smtp_port_.store(port);
  return true;
}

void Service::FromAddress(const std::string& address) {
  zlb::os::mutex_guard g(settings_mutex_);
  from_ = address;
}

bool Service::ConfigureAuthentication(AuthenticationMethod method, const std::string& user,
                                      const std::string& password) {
  zlb::os::mutex_guard g(settings_mutex_);
  method_.store(method);
  if (method == None) {
    user_.clear();
    password_.clear();
    return true;
  }
  // Has to come before user_ is replaced, or the change of name could not be seen. Going from
  // "ann" to "bob" with no password drops the stored one, so it is never sent under the new name;
  // "ann" again with none keeps it.
  if (user != user_ && password.empty()) password_.clear();
  user_ = user;
  if (!password.empty()) password_ = password;
  return true;
}

// Takes no lock; the caller's hold on the list mutex keeps the number true.
unsigned Service::DistributionListCount() const { return static_cast<unsigned>(list_.size()); }

// The list holds pointers, so an entry stays at its address while others are added or removed. The
// pointer returned here ends with its entry, on deletion or on a clear.
DistributionEntry* Service::DistributionEntry(unsigned i) { return i < list_.size() ? list_[i].get() : nullptr; }

DistributionEntry* Service::AddDistributionEntry(const std::string& label, const std::string& address,
                                                 bool enabled) {
  zlb::os::mutex_guard g(list_mutex_);
  list_.push_back(std::make_unique<email::DistributionEntry>(label, address, enabled));
  return list_.back().get();
}

bool Service::DeleteDistributionEntry(unsigned i) {
  zlb::os::mutex_guard g(list_mutex_);
  if (i >= list_.size()) return false;
  // Later entries move down by one, so an index kept from before may now name another recipient.
  list_.erase(list_.begin() + i);
  return true;
}

void Service::ClearDistributionList() {
  zlb::os::mutex_guard g(list_mutex_);
  list_.clear();
}

void Service::BuildConfigurationFile() {
  const std::string host = SmtpServerUri(), user = Username(), password = Password();
  // User and password are checked only with Plain, because otherwise they are not written.
  const bool plain = AuthMethod() == Plain;
  // A line break in a value would add settings of its own to the file.
  if (has_control_characters(host) || (plain && (has_control_characters(user) || has_control_characters(password)))) {
    std::cout << "Email: Config: control character in the SMTP server, user name or password; " << MSMTP_RC_FILE
              << " not written" << std::endl;
    return;
  }
  FileWriter rc("email", MSMTP_RC_FILE, false, SECRET_MODE);
  if (!rc.Open(true)) {
    ZT_ASSERT(false);
    return;
  }
  rc.WriteLine("defaults");
  rc.WriteLine("");
  // Settings under "defaults" apply to the accounts that follow, so the TLS lines must stand
  // before "account default". With tls_starttls the connection begins in clear text and is then
  // upgraded.
  if (TLS()) {
    rc.WriteLine("tls on");
    rc.WriteLine("tls_starttls on");
    if (!TLSCertCheck()) rc.WriteLine("tls_certcheck off");
    rc.WriteLine("");
  }
  rc.WriteLine("account default");
  rc.WriteLine(("host " + host).c_str());
  rc.WriteLine(("port " + std::to_string(SmtpServerPort())).c_str());
  rc.WriteLine("");
  if (plain) {
    rc.WriteLine("auth plain");
    rc.WriteLine(("user " + user).c_str());
    rc.WriteLine(("password " + password).c_str());
    rc.WriteLine("");
  }
  rc.Close();
}

void Service::SendEmailToDistributionList(const Email& message) {
  datastore& ds = arena_.owner.get_datastore();
  // Asked once per message, ahead of the loop: ten recipients use up one event.
  if (!ds.email_limiter.can_event()) return;
  const std::string host_name = ds.get_hostname();
  const std::string from = FromAddress();
  // A line break in one of these would start a header line of its own. The body is not checked, as
  // it follows the blank line that ends the header.
  if (has_control_characters(host_name) || has_control_characters(from) ||
      has_control_characters(message.Subject())) {
    std::cout << "Email: message not sent: control character in its subject, the host name or the sender"
              << std::endl;
    return;
  }
  // Held over the whole loop, so no entry can vanish while send_to uses it. Delivery itself runs
  // in the background and does not prolong the hold.
  zlb::os::mutex_guard g(list_mutex_);
  const unsigned count = DistributionListCount();
  for (unsigned i = 0; i < count; ++i) {
    const email::DistributionEntry& to = *list_[i];
    if (!to.Enabled()) continue;
    // Skips this recipient alone; the others still get the message.
    if (has_control_characters(to.Name()) || has_control_characters(to.Address())) {
      std::cout << "Email: nothing sent to recipient " << i << ": control character in its label or address"
                << std::endl;
      continue;
    }
    send_to(message, to, host_name, from);
  }
}

bool Service::send_to(const Email& message, const email::DistributionEntry& to, const std::string& host_name,
                      const std::string& from) {
  const std::string script = short_lived_unique_temp_file();
  const std::string body = short_lived_unique_temp_file();
  std::string send, remove_body, remove_script;
  // All command lines are built before either file is opened, so a refused path leaves before
  // anything is written.
  try {
    // The address is one word, whatever it holds.
    send = "msmtp --read-envelope-from --syslog " + EscapeShellCharacters(to.Address()) + " < " + word(body);
    remove_body = "rm -f " + word(body);
    remove_script = "rm -f " + word(script);
  } catch (const zlb::os::error&) {
    // Only a unit root with a control character in its path gets here.
    std::cout << "Email: nothing sent: temporary file path refused" << std::endl;
    return false;
  }

  FileWriter cmd("EmailCmdFile", script, true, SCRIPT_MODE);
  cmd.Open(true);
  cmd.WriteLine("#!/bin/sh");
  cmd.WriteLine(send.c_str());
  // Runs whether or not msmtp succeeded, so a failed delivery is not tried again from these files.
  // The script removes itself last.
  cmd.WriteLine(remove_body.c_str());
  cmd.WriteLine(remove_script.c_str());
  cmd.Close();

  FileWriter text("EmailBodyFile", body, false, SECRET_MODE);
  text.Open(true);
  std::string now;
  if (ctime_text(now)) {
    // Drops the newline of the ctime form so that the zone stays on the same line, as in "Date:
    // Thu Jan  1 00:00:00 1970 +0130". Without a readable clock the message goes out with no Date
    // line.
    now.pop_back();
    text.WriteFormattedLine("Date: %s %s", now.c_str(), zone_text(arena_).c_str());
  }
  text.WriteFormattedLine("From: %s <%s>", host_name.c_str(), from.c_str());
  text.WriteFormattedLine("To: %s <%s>", to.Name().c_str(), to.Address().c_str());
  text.WriteFormattedLine("Subject: %s", message.Subject().c_str());
  // The blank line ends the header; a header line added after it would become body text.
  text.WriteLine("");
  // One formatted line: the body is cut at 399 characters.
  text.WriteFormattedLine("%s", message.Body().c_str());
  text.Close();

  // Both files must be closed by now, since the script reads them on its own time. The "&" lets
  // the starting shell return at once, so true means started, not delivered.
  runner_.start(("sh " + word(script) + " &").c_str(), 0, false);
  return true;
}

void Service::GenerateBasicHostStatus(std::string& out) {
  char uptime[64];
  convert_time_to_str(zlb::os::uptime(), uptime, sizeof uptime);
  std::string now;
  // The clock text brings its own newline, and so does this substitute: out ends with a line break
  // either way, and callers can append whole lines.
  if (!ctime_text(now)) now = "\n";
  out = "Hostname: " + arena_.owner.get_datastore().get_hostname() + "\n" + "Uptime: " + uptime + "\n" +
        "System time: " + now;
}

void Service::GenerateSystemStatusEmail(const std::string& text) {
  service& unit = arena_.owner;
  datastore& ds = unit.get_datastore();
  Email message;
  message.Subject(ds.get_hostname() + " - " + text);
  // The order of the parts counts: send_to cuts a long body, and what was added first survives.
  std::string body;
  GenerateBasicHostStatus(body);
  if (ds.temp_sensor_present.load()) body += "Temperature: " + temp_to_string(ds.temperature.load()) + "\n";
  // Loaded once, so the test and the call use the same pointer even if another thread changes it
  // in between.
  if (auto* cellular = unit.links.cellular_status.load()) cellular->status_email_lines(body);
  unit.iface_status_as_string(body, false, true);
  unit.iface_status_as_string(body, true, true);
  message.Body(body);
  SendEmailToDistributionList(message);
}

}  // namespace zt::qnv::email
