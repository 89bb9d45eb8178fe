// The "internal" page area (identity, reboot, names and DNS, uptime and
// clock, system log, the page's ping or traceroute, alarm rate limits, the
// temperature alarm and the non-volatile log's files) and the event-output
// keys of an alarm generator.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/network/interface-data.h"
#include "monitor/release.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "monitor/web/web-event-keys.h"
#include "monitor/web/web-service.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/os/time.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

#ifndef ZT_SOFTWARE_RELEASE
#error "the build gives the software release text"
#endif

namespace zt::qnv::web {

namespace {

// Answers page calls by comparing the key in argv[1] with a chain of names, then reading or
// writing the datastore, system files or a background process. Larger keys go to helpers, and the
// temperature alarm passes its remaining arguments to the event handlers, which expect their key
// at index 0. A ping or traceroute outlives the call that starts it: start_diagnostic keeps its
// command line in diagnostic_command_, later calls find the process by that text, and the text is
// cleared once the run has ended or been stopped. The log table and the deletion of logs share one
// directory listing.
constexpr int UNKNOWN_KEY = -10;
constexpr int UNKNOWN_LIMITER = -13;
// Also the answer for a limiter field other than "period" and "ev-limit".
constexpr int UNKNOWN_TARGET = -15;
// Also the answer for an unknown "nv" key in internal_set_handler.
constexpr int UNKNOWN_EVENT_KEY = -22;

constexpr char const* DIAGNOSTIC_OUTPUT = "/tmp/web-ping";
// Added to the output by the first "result" call that finds the process gone.
constexpr char const* FINISHED = "*** Finished ***\n";
constexpr char const* LOG_DIRECTORY = "/home/logs";
constexpr char const* LOGGER = "/bin/nvlogger";

// The event target a page names, or -1.
int event_target(char const* name) {
  if (is(name, "snmp")) return events::output_snmp;
  if (is(name, "dnp3")) return events::output_dnp3;
  if (is(name, "sms")) return events::output_sms;
  if (is(name, "email")) return events::output_email;
  return -1;
}

// Points into the datastore, so callers read and store the live limits. Any other name gives null,
// "dnp3" included, although that is a valid event target.
rate_limit* limiter(datastore& d, char const* name) {
  if (is(name, "snmp")) return &d.snmp_limiter;
  if (is(name, "sms")) return &d.sms_limiter;
  if (is(name, "email")) return &d.email_limiter;
  return nullptr;
}

// A whole file of the unit appended to text, in pieces of chunk bytes; a
// file that cannot be opened adds nothing. False then.
bool append_file(std::string& text, char const* path, std::size_t chunk) {
  const int fd = ::open(zt::platform::unit_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(chunk);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fd);
  // A read error ends the loop just as the end of the file does, so true says only that the file
  // was opened.
  return true;
}

// Writes to a new string and looks at each input character once, so the ampersands it adds are not
// escaped again. The apostrophe matters as much as the angle brackets, because log_table puts
// names inside single-quoted attributes.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A name of the log directory's own files: no path, no "." or "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The log directory, opened without following a link; -1 when it cannot be.
int open_log_directory() {
  return ::open(zt::platform::unit_path(LOG_DIRECTORY).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names of the directory's entries that do not start with '.', sorted;
// false when it cannot be read. Takes the descriptor.
bool list_directory(int fd, std::vector<std::string>& names) {
  // A descriptor of -1 is accepted, so callers can pass on the result of a failed open. On success
  // the stream owns the descriptor and closedir closes it; when fdopendir fails it is still open
  // and has to be closed here.
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir gives no fixed order, so sorting keeps the table the same from one page load to the
  // next.
  std::sort(names.begin(), names.end());
  return true;
}

// Builds one row for each file: a link, the size, the time of change and a checkbox, cut off after
// the given number of columns. The attributes text is placed directly behind the cell's name, so
// it has to begin with a space unless it is empty. An unreadable directory gives an empty text, as
// an empty one does.
std::string log_table(int columns, char const* attributes) {
  std::vector<std::string> names;
  const int fd = open_log_directory();
  if (!list_directory(fd, names)) return "";
  const std::string dir = zt::platform::unit_path(LOG_DIRECTORY);
  std::string out;
  for (const std::string& name : names) {
    const std::string shown = html_escaped(name);
    struct stat st {};
    // lstat describes a link itself and not its target. A file can vanish after the listing; its
    // size and time cells then stay empty, but are still written so that the columns line up.
    const bool known = ::lstat((dir + "/" + name).c_str(), &st) == 0;
    out += "<tr>";
    for (int column = 0; column < columns; ++column) {
      out += "<td";
      out += attributes;
      out += ">";
      if (column == 0) {
        out += "<a href='/logs/" + shown + "'>" + shown + "</a>";
      } else if (column == 1 && known) {
        char buf[32];
        format_byte_count(static_cast<unsigned long long>(st.st_size), buf, sizeof buf);
        out += buf;
      } else if (column == 2 && known) {
        char buf[32];
        out += format_time(st.st_mtime, buf, sizeof buf);
      } else if (column == 3) {
        // The checkbox carries the file's name, which is what the "delete" branch of
        // internal_set_handler tests for in the request.
        out += "<input type=checkbox name='" + shown + "' value=1>";
      }
    }
  }
  return out;
}

}  // namespace

// Expects the key at index 0, the target at 1 and the direction at 2, so a caller with arguments
// in front must shift argc and argv together. "outputs" tells whether the target fires in that
// direction, "inhibit" whether it is held back.
bool event_get_handler(zlb::web::request& r, int argc, char const** argv, events::generator& g) {
  char const* key = argument(argc, argv, 0);
  if (key == nullptr || (!is(key, "outputs") && !is(key, "inhibit"))) {
    r.set_result(UNKNOWN_EVENT_KEY);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "event_get_handler", 3)) return true;
  const int target = event_target(argv[1]);
  if (target < 0) {
    r.set_result(UNKNOWN_TARGET);
    return true;
  }
  const auto o = static_cast<events::outputs>(target);
  // Any word other than "active" asks about the clearing side.
  const bool raise = is(argv[2], "active");
  if (is(key, "outputs")) {
    const unsigned mode = g.get_event_output(o);
    // The mode is a set of bits, so raise and clear are tested separately and both can answer 1.
    r.set_result((mode & (raise ? events::fires_on_raise : events::fires_on_clear)) != 0 ? 1 : 0);
  } else {
    r.set_result(g.get_inhibit_state(o, raise) ? 1 : 0);
  }
  return true;
}

// Takes the target at index 1, the raise flag at 2 and the clear flag at 3. Only "outputs" can be
// set; "inhibit" is refused here although it can be read.
bool event_set_handler(zlb::web::request& r, int argc, char const** argv, events::generator& g) {
  char const* key = argument(argc, argv, 0);
  if (key == nullptr || !is(key, "outputs")) {
    r.set_result(UNKNOWN_EVENT_KEY);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "event_set_handler", 4)) return true;
  const int target = event_target(argv[1]);
  if (target < 0) {
    r.set_result(UNKNOWN_TARGET);
    return true;
  }
  // Both flags replace the old mode together, so a page that changes one must send the other as
  // well. Flags 1 and 1 set both bits, while 0 and 0 leave fires_never.
  unsigned mode = number(argv[2]) != 0 ? events::fires_on_raise : events::fires_never;
  if (number(argv[3]) != 0) mode |= events::fires_on_clear;
  g.set_event_output(static_cast<events::outputs>(target), static_cast<events::states>(mode));
  r.set_result(0);
  return true;
}

void service::stop_diagnostic() {
  // An empty text means that no run is known, so calling this without one does nothing.
  if (diagnostic_command_.empty()) return;
  kill_process(diagnostic_command_.c_str(), true);
  diagnostic_command_.clear();
}

namespace {

// "temp": the sensor's presence, its readings and the temperature alarm.
bool temperature_get(zlb::web::request& r, int argc, char const** argv, datastore& d) {
  if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
  const std::string what = argv[2];
  if (what == "can") {
    r.set_result(d.temp_sensor_present.load() ? 1 : 0);
  } else if (what == "valid") {
    r.set_result(d.temp_valid.load() ? 1 : 0);
  } else if (what == "current") {
    r.set_result(temp_to_string(d.temperature.load()), true);
  } else if (what == "min") {
    r.set_result(temp_to_string(d.temp_lowest.load()), true);
  } else if (what == "max") {
    r.set_result(temp_to_string(d.temp_highest.load()), true);
  } else if (what == "event") {
    // "lower" and "upper" are the alarm's limits; any other word is passed on as an event key. For
    // "temp event outputs snmp active", six arguments become three, with "outputs" at index 0.
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 4)) return true;
    if (is(argv[3], "lower"))
      r.set_result(d.temp_lower.load());
    else if (is(argv[3], "upper"))
      r.set_result(d.temp_upper.load());
    else
      return event_get_handler(r, argc - 3, argv + 3, d.temp_event);
  } else {
    r.set_result(-20);
  }
  return true;
}

// "nv": the non-volatile log's settings, its free space and its files.
bool nv_log_get(zlb::web::request& r, int argc, char const** argv, datastore& d) {
  if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
  const std::string what = argv[2];
  if (what == "enabled") {
    r.set_result(d.nv_enabled.load() ? 1 : 0);
  } else if (what == "rotate-size") {
    r.set_result(d.nv_rotate_kib.load());
  } else if (what == "status-int") {
    r.set_result(d.status_interval.load());
  } else if (what == "free-space") {
    struct statvfs fs {};
    if (::statvfs(zt::platform::unit_path(LOG_DIRECTORY).c_str(), &fs) != 0) {
      // A failed query gives an empty text, not an error code.
      r.set_result("", false);
    } else {
      char buf[32];
      // In 64 bits: a 32-bit product wraps on anything past 4 GiB.
      const unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize;
      format_byte_count(bytes, buf, sizeof buf);
      r.set_result(buf, false);
    }
  } else if (what == "table") {
    // Four columns unless argv[3] is present and zero, which drops the checkboxes.
    const int columns = argc > 3 && number(argv[3]) == 0 ? 3 : 4;
    r.set_result(log_table(columns, argc > 4 ? argv[4] : ""), false);
  } else {
    r.set_result(-16);
  }
  return true;
}

}  // namespace

bool service::internal_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "internal_get_handler", 2)) return true;
  datastore& d = arena_.owner.get_datastore();
  const std::string key = argv[1];
  if (key == "serial-num") {
    r.set_result(arena_.factory_config.serial_number, true);
  } else if (key == "build") {
    // Counts the arguments itself and answers -2 for a missing name and -3 for an unknown one.
    if (argc < 3) {
      r.set_result(-2);
    } else if (is(argv[2], "app")) {
      // An empty release text from the build falls back to RELEASE_NUMBER.
      r.set_result(*ZT_SOFTWARE_RELEASE ? ZT_SOFTWARE_RELEASE : RELEASE_NUMBER, true);
    } else if (is(argv[2], "boot")) {
      r.set_result(arena_.factory_config.BootloaderVersion(), true);
    } else {
      r.set_result(-3);
    }
  } else if (key == "model") {
    r.set_result(arena_.branding.get_product_name(), true);
  } else if (key == "reboot-req") {
    r.set_result(d.config_replaced.load() ? 1 : 0);
  } else if (key == "timed-reboot") {
    r.set_result(d.timed_reboot.load());
  } else if (key == "hostname") {
    r.set_result(d.get_hostname(), true);
  } else if (key == "domain") {
    r.set_result(d.get_domain(), true);
  } else if (key == "dns") {
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
    const unsigned long index = number(argv[2]);
    // The index is unsigned, so this one test leaves just 0 for the primary and 1 for the
    // secondary server.
    if (index > 1)
      r.set_result(UNKNOWN_KEY);
    else
      r.set_result(tidy_ip(index == 0 ? d.get_primary_dns() : d.get_secondary_dns()), true);
  } else if (key == "vpn") {
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
    // Zero stands for a name that matched none of the three. The bits are written with their full
    // namespace because plain service means this class here.
    unsigned bit = 0;
    if (is(argv[2], "has-openvpn")) bit = zt::qnv::service::ssl_vpn;
    if (is(argv[2], "has-ipsec")) bit = zt::qnv::service::ipsec;
    if (is(argv[2], "has-pptp")) bit = zt::qnv::service::pptp_l2tp;
    if (bit == 0)
      r.set_result(UNKNOWN_KEY);
    else
      r.set_result((d.available_vpns.load() & bit) != 0 ? 1 : 0);
  } else if (key == "temp") {
    return temperature_get(r, argc, argv, d);
  } else if (key == "uptime") {
    char buf[64];
    convert_time_to_str(zlb::os::uptime(), buf, sizeof buf);
    r.set_result(buf, false);
  } else if (key == "chew-whitespace") {
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
    r.set_result(chew_whitespace(argv[2]), true);
  } else if (key == "sys-time") {
    const std::time_t now = zt::platform::current_clock().wall().tv_sec;
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    // The day comes before the month. tm_mon counts from 0 and tm_year from 1900, so 0 prints as
    // 01 and 100 as 2000.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %02d/%02d/%04d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                  tm.tm_mon + 1, tm.tm_year + 1900);
    r.set_result(buf, false);
  } else if (key == "sys-log") {
    std::string text;
    // The rotated file is read first so that the older lines come first. When it does not exist it
    // adds nothing, and the current log is still shown.
    append_file(text, "/var/log/messages.0", 1024);
    append_file(text, "/var/log/messages", 1024);
    r.set_result(text, true);
  } else if (key == "ping") {
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
    if (is(argv[2], "inprog")) {
      // 1 only while a command is remembered and its process is still found; before any start, or
      // after a cancel, the answer is 0.
      r.set_result(!diagnostic_command_.empty() && check_process(diagnostic_command_.c_str()) != 0 ? 1 : 0);
    } else if (is(argv[2], "result")) {
      // The first call after the process has ended adds the finish line and clears the command, so
      // the line is written once. Later calls only read the file.
      if (!diagnostic_command_.empty() && check_process(diagnostic_command_.c_str()) == 0) {
        // There is no O_CREAT, so an output file that has been removed is not brought back just to
        // hold the finish line.
        const int fd = ::open(zt::platform::unit_path(DIAGNOSTIC_OUTPUT).c_str(),
                              O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          [[maybe_unused]] ssize_t n = ::write(fd, FINISHED, std::strlen(FINISHED));
          ::close(fd);
        }
        diagnostic_command_.clear();
      }
      // Read after the finish line was added, so the same answer already shows it.
      std::string text;
      append_file(text, DIAGNOSTIC_OUTPUT, 128);
      r.set_result(text, true);
    } else {
      r.set_result(UNKNOWN_KEY);
    }
  } else if (key == "limiter") {
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 3)) return true;
    // The name is looked up before the fourth argument is asked for, so an unknown limiter is
    // reported as such even in a short call.
    rate_limit* l = limiter(d, argv[2]);
    if (l == nullptr) {
      r.set_result(UNKNOWN_LIMITER);
      return true;
    }
    if (!check_argc_min(r, argc, argv, "internal_get_handler", 4)) return true;
    if (is(argv[3], "period"))
      r.set_result(l->period.load());
    else if (is(argv[3], "ev-limit"))
      r.set_result(l->max_events.load());
    else
      r.set_result(UNKNOWN_TARGET);
  } else if (key == "nv") {
    return nv_log_get(r, argc, argv, d);
  } else {
    r.set_result(UNKNOWN_KEY);
  }
  return true;
}

// Starts a ping or traceroute in the background and returns without waiting for its end. argv[3]
// picks the tool by its first letter, 't' for traceroute and anything else for ping; a nonzero
// argv[4] asks for the loopback address as source, and argv[5] is the target.
bool service::start_diagnostic(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "internal_set_handler", 6)) return true;
  // Must come before the output file and diagnostic_command_ are replaced; otherwise the old
  // process would run on with nothing left to find it by.
  stop_diagnostic();
  const bool trace = argv[3][0] == 't';
  std::string target = argv[5];
  target = trim_and_filter(target.data(), 80, filter_name);
  // An empty target, or one the tool would take for an option, runs nothing.
  if (target.empty() || target[0] == '-') {
    // The previous run has already been stopped at this point, even though no new one starts.
    r.set_result(UNKNOWN_KEY);
    return true;
  }
  const std::string output = zt::platform::unit_path(DIAGNOSTIC_OUTPUT);
  // Made fresh: whatever stands at the path (a link included) goes first.
  ::unlink(output.c_str());
  // O_EXCL makes the open fail if something has appeared at the path since the unlink.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    r.set_result(0);
    return true;
  }
  std::string source;
  // The source stays empty when the loopback is missing, inactive or without an address; the run
  // then goes ahead with no source option and the heading does not mention the loopback.
  if (number(argv[4]) != 0) {
    interface::data* loopback = arena_.interfaces.find_interface(interface::IFACE_LOOPBACK);
    if (loopback != nullptr && loopback->active && loopback->current_address.is_valid_and_nonzero())
      source = loopback->current_address.get_address_str();
  }
  std::string line = std::string("*** Started ") + (trace ? "traceroute " : "ping ");
  if (!source.empty()) line += "from loopback ";
  line += "to " + target + " ***\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);

  std::string command = trace ? "traceroute " : "ping -c 10 ";
  // The two tools name the source option differently: -s for traceroute, -I for ping.
  if (!source.empty()) command += (trace ? "-s " : "-I ") + source + " ";
  // The double dash ends the options, and the target is escaped because the line is run by a
  // shell.
  command += "-- " + EscapeShellCharacters(target);
  // Kept without the redirection and the ampersand added below; this shorter text is what
  // check_process and kill_process are given later.
  diagnostic_command_ = command;
  // Appends, so the heading written above stays at the top of the output.
  runner_.start((command + " >> " + EscapeShellCharacters(output) + " &").c_str(), 0, false);
  // Gives the process time to appear. A "result" call that finds none takes the run as ended, adds
  // the finish line and forgets the command.
  zt::platform::current_clock().sleep(std::chrono::milliseconds(500));
  r.set_result(0);
  return true;
}

bool service::internal_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "internal_set_handler", 2)) return true;
  datastore& d = arena_.owner.get_datastore();
  const std::string key = argv[1];
  if (key == "reboot") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 3)) return true;
    d.request_reboot(static_cast<unsigned>(number(argv[2])));
    r.set_result(0);
  } else if (key == "timed-reboot") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 3)) return true;
    d.timed_reboot.store(static_cast<unsigned>(number(argv[2])));
    r.set_result(0);
  } else if (key == "hostname" || key == "domain") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 3)) return true;
    std::string text = argv[2];
    // Filtered in a local copy, so the page's argument stays as it was and only the filtered name
    // is stored.
    text = trim_and_filter(text.data(), 32, filter_name);
    if (key == "hostname")
      d.set_hostname(text);
    else
      d.set_domain(text);
    r.set_result(0);
  } else if (key == "dns") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 4)) return true;
    const unsigned long index = number(argv[2]);
    if (index <= 1) {
      // An empty text clears the server; one that is no address is refused
      // and the server stays (never 0.0.0.0).
      zlb::tcpip::address a;
      // A blank text fails the first half of the test, so set_address is not called and the
      // address is stored as it was constructed.
      if (*chew_whitespace(argv[3]) != '\0' && !a.set_address(argv[3])) {
        r.set_result(UNKNOWN_KEY);
        return true;
      }
      if (index == 0)
        d.set_primary_dns(a);
      else
        d.set_secondary_dns(a);
    }
    r.set_result(0);
  } else if (key == "ping") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 3)) return true;
    if (is(argv[2], "start")) return start_diagnostic(r, argc, argv);
    if (is(argv[2], "cancel")) {
      // The process is stopped before its file is removed, and a later "result" then gives an
      // empty text.
      stop_diagnostic();
      ::unlink(zt::platform::unit_path(DIAGNOSTIC_OUTPUT).c_str());
      r.set_result(0);
    } else {
      r.set_result(UNKNOWN_KEY);
    }
  } else if (key == "limiter") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 3)) return true;
    rate_limit* l = limiter(d, argv[2]);
    if (l == nullptr) {
      r.set_result(UNKNOWN_LIMITER);
      return true;
    }
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 4)) return true;
    const bool period = is(argv[3], "period");
    // The field is checked before the value is asked for, so an unknown field gives UNKNOWN_TARGET
    // even when no value follows.
    if (!period && !is(argv[3], "ev-limit")) {
      r.set_result(UNKNOWN_TARGET);
      return true;
    }
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 5)) return true;
    (period ? l->period : l->max_events).store(number(argv[4]));
    // Success is an empty text here, not the 0 of the other keys.
    r.set_result("", false);
  } else if (key == "temp") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 4)) return true;
    if (!is(argv[2], "event")) {
      r.set_result(UNKNOWN_KEY);
      return true;
    }
    const bool lower = is(argv[3], "lower");
    if (lower || is(argv[3], "upper")) {
      // The limit is read with atoi, which takes a minus sign, so limits below zero can be set.
      if (!check_argc_min(r, argc, argv, "internal_set_handler", 5)) return true;
      (lower ? d.temp_lower : d.temp_upper).store(std::atoi(argv[4]));
      r.set_result(0);
      return true;
    }
    // Shifted by three as in temperature_get, so that argv[3] becomes the event key at index 0.
    return event_set_handler(r, argc - 3, argv + 3, d.temp_event);
  } else if (key == "nv") {
    if (!check_argc_min(r, argc, argv, "internal_set_handler", 3)) return true;
    const std::string what = argv[2];
    if (what == "rotate-now") {
      const std::string logger = zt::platform::unit_path(LOGGER);
      // A result of 0 means the logger is not running, and then no signal may be sent: kill with
      // process id 0 would signal this program's own process group.
      if (int pid = check_process(logger.c_str())) ::kill(pid, SIGUSR2);
      r.set_result(0);
    } else if (what == "delete") {
      std::vector<std::string> names;
      const int fd = open_log_directory();
      // list_directory uses up its descriptor, so a duplicate is kept for the deletions. Names are
      // then removed from the very directory that was listed, even if the path has come to mean
      // another one.
      const int dirfd = fd >= 0 ? ::dup(fd) : -1;
      if (!list_directory(fd, names)) {
        // The first descriptor is already closed by list_directory, on failure too, so only the
        // duplicate is left to close.
        if (dirfd >= 0) ::close(dirfd);
        r.set_result(-11);
        return true;
      }
      // The names come from the listing, and the request only tells which of them are ticked, so
      // text from the page never becomes a path.
      for (const std::string& name : names) {
        // unlinkat never follows a link: a link in the directory goes, not
        // what it points to.
        if (plain_name(name) && r.test_var(name.c_str())) ::unlinkat(dirfd, name.c_str(), 0);
      }
      ::close(dirfd);
      r.set_result(0);
    } else if (what == "enabled" || what == "rotate-size" || what == "status-int") {
      if (!check_argc_min(r, argc, argv, "internal_set_handler", 4)) return true;
      const unsigned long value = number(argv[3]);
      if (what == "enabled")
        d.nv_enabled.store(value != 0);
      else if (what == "rotate-size")
        d.nv_rotate_kib.store(static_cast<unsigned>(value));
      else
        d.status_interval.store(static_cast<int>(value));
      r.set_result(0);
    } else {
      r.set_result(UNKNOWN_EVENT_KEY);
    }
  } else {
    r.set_result(UNKNOWN_KEY);
  }
  return true;
}

}  // namespace zt::qnv::web
