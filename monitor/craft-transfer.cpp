// upgrade and uploadconfig: configurations and firmware images fetched with
// curl, and the configuration sent to an FTP server. Every value from the
// command line reaches curl as one shell word; credentials reach it in a
// file of options that only the daemon's user can read, never on the
// command line.
#include "monitor/craft-service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "monitor/arena.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/system/upgrader-service.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/command/dialogues.h"
#include "zlb/log/outside-text.h"
#include "zlb/os/error.h"
#include "zlb/os/process-in-shell.h"

namespace zt::qnv::craft {

namespace {

constexpr zlb::acl::permissions WRITE = zlb::acl::perm_write;
constexpr const char* CURL = "curl";
constexpr std::size_t HOSTNAME_MAX = 63;
// The export is the owner's alone: it holds the accounts' digests.
constexpr mode_t EXPORT_MODE = 0600;

// The question of upgrade, pre-set to yes; false for no or no answer.
bool confirmed(std::ostream& out, zlb::command::shell& sh, const char* question) {
  out << question << std::flush;
  return zlb::command::user_confirms(out, sh, true);
}

// A text for curl's file of options: in double quotes, with the backslash
// and the quote escaped.
std::string curl_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The uploadconfig options, each with the name its messages give it.
struct upload_option {
  char letter;
  const char* name;
  std::string value;
  bool given = false;
};

// A file name of the unit's /tmp, no path.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void service::download(std::ostream& out, zlb::command::shell& sh, const char* url, const char* file) {
  const std::string target = zt::platform::unit_path(file);
  // A download that fails must not leave an earlier file to be taken for it.
  ::unlink(target.c_str());
  const std::string command =
      std::string(CURL) + " -o " + EscapeShellCharacters(target) + " " + EscapeShellCharacters(url);
  zlb::os::process_in_shell(out, sh, command.c_str(), false);
  out << std::endl;
}

void service::upgrade(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(WRITE)) {
    out << "error: Permission denied." << std::endl;
    return;
  }
  int options = 0;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') ++options;
  if (argc - 1 - options < 2) {
    out << "Not enough arguments" << std::endl;
    return;
  }
  bool force = false, reboot = false;
  for (int i = 1; i <= options; ++i) {
    if (argv[i][1] == 'f') force = true;
    if (argv[i][1] == 'r') reboot = true;
  }
  const char* kind = argv[options + 1];
  const char* url = argv[options + 2];
  const bool app = std::strcmp(kind, "app") == 0;
  if (!app && std::strcmp(kind, "config") != 0) {
    out << "Only the main application or configuration can be upgraded using this command" << std::endl;
    return;
  }
  // curl would take it for one of its options.
  if (url[0] == '-' || has_control_characters(url)) {
    out << "error: invalid URL." << std::endl;
    return;
  }
  if (app)
    upgrade_application(out, sh, url, force);
  else
    upgrade_configuration(out, sh, url, force, reboot);
}

void service::upgrade_application(std::ostream& out, zlb::command::shell& sh, const char* url, bool force) {
  if (!force && !confirmed(out, sh, "Download the file (y/n):")) {
    out << "Firmware upgrade will not be downloaded." << std::endl;
    return;
  }
  out << "Starting download." << std::endl;
  download(out, sh, url, UPGRADE_FILE);
  upgrader::service image(arena_.owner, arena_.factory_config, arena_.branding);
  if (!image.process_upgrade_file(UPGRADE_FILE)) {
    out << "Downloaded file contained errors" << std::endl;
    image.clear();
    return;
  }
  const upgrader::upgrade_file_info info = image.info();
  out << "Firmware upgrade information" << std::endl
      << "==================================" << std::endl
      << "Version: " << zt::qnv::log::outside_text(info.release) << std::endl
      << "Date: " << zt::qnv::log::outside_text(info.date) << std::endl
      << std::endl;
  if (!force && !confirmed(out, sh, "Do you want to start the upgrade (y/n):")) {
    out << "Upgrade will not be run." << std::endl;
    image.clear();
    return;
  }
  out << "Beginning firmware upgrade." << std::endl
      << "Do not power off the modem until upgrade is complete." << std::endl
      << "Your current console session will end soon." << std::endl;
  image.upgrade_qnv();
}

void service::upgrade_configuration(std::ostream& out, zlb::command::shell& sh, const char* url, bool force,
                                    bool reboot) {
  if (!force && !confirmed(out, sh, "Download the file (y/n):")) {
    out << "Firmware upgrade will not be downloaded." << std::endl;
    return;
  }
  out << "Starting download." << std::endl;
  download(out, sh, url, NEW_CONFIG_FILE);
  out << "Configuration file downloaded" << std::endl << std::endl;
  if (!force && !confirmed(out, sh, "Do you want to apply the configuration (y/n):")) {
    out << "Configuration will not be applied." << std::endl;
    return;
  }
  if (arena_.owner.import_config(NEW_CONFIG_FILE) == 0) {
    out << "Invalid file. Configuration not updated" << std::endl;
    return;
  }
  if (reboot) {
    // By its full path: the session may have changed directory.
    const std::string line = std::string(arena_.branding.get_shell_base_path()) + "/reboot -f";
    sh.execute(line.c_str(), true);
    return;
  }
  arena_.owner.get_datastore().config_replaced.store(true);
  out << "Configuration applied. Please reboot the modem." << std::endl;
}

void service::upload_config(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(WRITE)) {
    out << "error: Permission denied." << std::endl;
    return;
  }
  upload_option options[] = {{'s', "SERVER", {}}, {'d', "REMOTE_DIR", {}}, {'f', "REMOTE_FILENAME", {}},
                             {'u', "USERNAME", {}}, {'p', "PASSWORD", {}}};
  upload_option& server = options[0];
  upload_option& dir = options[1];
  upload_option& name = options[2];
  upload_option& user = options[3];
  upload_option& password = options[4];
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    upload_option* o = nullptr;
    for (upload_option& candidate : options)
      if (argv[i][1] == candidate.letter) o = &candidate;
    if (o == nullptr) continue;
    if (i + 1 >= argc) {
      out << "Parse error. " << o->name << " parameter required" << std::endl;
      return;
    }
    const std::string value = argv[++i];
    // What no command line or option file can carry, and what is no plain
    // file name (the export is a file of the unit's /tmp), or no user name
    // curl can tell from its password.
    if (value[0] == '-' || has_control_characters(value) || (o == &name && !plain_file_name(value)) ||
        (o == &user && value.find(':') != std::string::npos)) {
      out << "Parse error. Invalid " << o->name << " parameter" << std::endl;
      return;
    }
    o->value = value;
    o->given = true;
  }
  if (!server.given) {
    out << "A destination FTP server address is required" << std::endl;
    return;
  }
  if (user.given && !password.given) {
    out << "A password is required if a username is supplied" << std::endl;
    return;
  }

  std::string file = "/tmp/";
  if (name.given) {
    file += name.value;
  } else {
    std::string host = datastore::cut_hostname(arena_.owner.get_datastore().get_hostname()).substr(0, HOSTNAME_MAX);
    for (char& c : host)
      if (c == '/') c = '_';
    const timespec now = zt::platform::current_clock().wall();
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    file += host + stamp + ".zcb";
  }
  if (!arena_.owner.export_config(file.c_str())) {
    out << "error: Configuration export failed" << std::endl;
    return;
  }
  const std::string local_file = zt::platform::unit_path(file);
  ::chmod(local_file.c_str(), EXPORT_MODE);

  // The login, when there is one, in a file of options of the owner's alone.
  std::string credentials;
  if (user.given) {
    std::string path = zt::platform::unit_path("/tmp/uploadconfig-XXXXXX");
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
      out << "error: Configuration export failed" << std::endl;
      return;
    }
    const std::string line = "user = " + curl_quoted(user.value + ":" + password.value) + "\n";
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      out << "error: Configuration export failed" << std::endl;
      return;
    }
    credentials = path;
  }
  std::string url = "ftp://" + server.value + "/";
  if (dir.given) url += dir.value + "/";
  std::string command = std::string(CURL);
  if (!credentials.empty()) command += " -K " + EscapeShellCharacters(credentials);
  command += " -T " + EscapeShellCharacters(local_file) + " " + EscapeShellCharacters(url);
  zlb::os::process_in_shell(out, sh, command.c_str(), false);
  if (!credentials.empty()) ::unlink(credentials.c_str());
  out << std::endl << "Configuration export complete" << std::endl;
}

}  // namespace zt::qnv::craft
