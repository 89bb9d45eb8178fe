// The maintenance commands system, log, configreset and telnet.
#include "monitor/craft-service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "platform/root.h"
#include "zlb/command/dialogues.h"
#include "zlb/os/error.h"
#include "zlb/os/process-in-shell.h"
#include "zlb/webserver/ws/cgi-streams.h"

namespace zt::qnv::craft {

namespace {

// Runs the maintenance commands typed in a shell session: each handler gets the session's output
// stream, the shell and the words of the line, the command's own name first. configreset,
// cgistreams and sms ask for write permission before they change something. system and telnet hand
// the session to an external program, telnet only after its words were checked and escaped.
// cellular and sms work through arena_.wls and return without output while it is null.
constexpr zlb::acl::permissions WRITE = zlb::acl::perm_write;

// The system log, the older file first.
constexpr const char* LOG_FILES[] = {"/var/log/messages.0", "/var/log/messages"};
constexpr std::size_t LOG_BLOCK = 1024;

constexpr const char* TELNET_PROGRAM = "/bin/telnet";
constexpr const char* TELNET_USAGE = "usage: telnet [-8] [-E] [-L] [-e char] [-l user] [-r] host-name [port]";

// The arguments of telnet as its help lists them, each one shell word after
// the program: options, then the host and an optional port, none of which
// may pass for an option. Empty when they do not fit.
std::string telnet_arguments(int argc, char** argv) {
  // Each piece brings its own leading space, so the result can go straight behind the program's
  // path. Apart from what escaping adds, `telnet -l bob host 23` gives " -l bob host 23".
  std::string words;
  int i = 1;
  // Stops at the first word without a leading dash, which is then taken as the host.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* o = argv[i];
    // Options are compared whole, so joined forms such as `-8E` or `-lbob` match nothing and end
    // in the empty result.
    if (std::strcmp(o, "-8") == 0 || std::strcmp(o, "-E") == 0 || std::strcmp(o, "-L") == 0 ||
        std::strcmp(o, "-r") == 0) {
      words += std::string(" ") + o;
      continue;
    }
    // An option that takes a value must have a word behind it; `-l` as the last word is refused
    // below.
    if ((std::strcmp(o, "-e") == 0 || std::strcmp(o, "-l") == 0) && i + 1 < argc) {
      words += std::string(" ") + o + " " + EscapeShellCharacters(argv[++i]);
      continue;
    }
    return {};
  }
  // The host, and the port; nothing behind them.
  if (i >= argc || argc - i > 2) return {};
  for (; i < argc; ++i) {
    // `host -x` gets this far because the option loop ended at the host, and so does an empty host
    // word, which has no dash to stop on.
    if (argv[i][0] == '-' || argv[i][0] == '\0') return {};
    words += " " + EscapeShellCharacters(argv[i]);
  }
  // At least the host was added by now, so a result that fits is never empty and the caller can
  // read empty as a refusal.
  return words;
}

}  // namespace

void service::system(std::ostream& out, zlb::command::shell& sh, int, char**) {
  zlb::os::process_in_shell(out, sh, "sh", true);
}

void service::syslog(std::ostream& out, zlb::command::shell&, int, char**) {
  char block[LOG_BLOCK];
  for (const char* file : LOG_FILES) {
    int fd = ::open(zt::platform::unit_path(file).c_str(), O_RDONLY | O_CLOEXEC);
    // A log that cannot be opened is passed over, so the other one still comes out.
    if (fd < 0) continue;
    // End of file (0) and a read error (-1) both end the copy of this file and lead on to the
    // next.
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0) out.write(block, n);
    ::close(fd);
  }
  out << std::flush;
}

void service::configreset(std::ostream& out, zlb::command::shell& sh, int, char**) {
  if (!sh.access_allowed(WRITE)) {
    out << "error: Permission denied." << std::endl;
    return;
  }
  // The question has no newline, so it is flushed to be on the screen before the wait for an
  // answer.
  out << "Are you sure you want to clear all configuration (y/N) ? " << std::flush;
  if (!zlb::command::user_confirms(out, sh, false)) {
    out << "Configuration reset not performed." << std::endl;
    return;
  }
  arena_.owner.reset_config();
  // Raised only after reset_config() has returned; a refused or declined reset leaves the flag as
  // it was.
  arena_.owner.get_datastore().config_replaced.store(true);
  out << "Configuration reset complete. Please reboot the modem." << std::endl;
}

void service::cgistreams(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(WRITE)) {
    out << "error: Permission denied." << std::endl;
    return;
  }
  if (argc < 2) return;
  // The call takes "disable", so the word is turned round: "no" passes 1, "yes" passes 0, and "NO"
  // passes 0 too because case counts.
  websCGIStreamsDisable(std::strcmp(argv[1], "no") == 0 ? 1 : 0);
}

void service::telnet(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  std::string command;
  try {
    // Words that do not fit give an empty string and a control character throws; either way
    // command ends up empty and the usage is printed.
    const std::string words = telnet_arguments(argc, argv);
    // No shell for the client's own escapes to start.
    if (!words.empty())
      command = "SHELL=/bin/false " + EscapeShellCharacters(zt::platform::unit_path(TELNET_PROGRAM)) + words;
  } catch (const zlb::os::error&) {
    command.clear();  // a control character in an argument
  }
  if (command.empty()) {
    out << TELNET_USAGE << std::endl;
    return;
  }
  // The command line is read by a shell, which is why the path and the user's words were escaped.
  zlb::os::process_in_shell(out, sh, command.c_str(), false);
}

namespace {

void sms_usage(std::ostream& out, char const* usage) {
  out << "error: usage: " << usage << std::endl << "       Try 'help sms'" << std::endl;
}

// An index of the module's store: decimal digits only.
bool sms_index(char const* text, int& index) {
  // Six digits at most keep atoi within an int: "999999" is the largest text accepted, "1000000"
  // is refused, "000012" gives 12. On false, index is left untouched.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 6) return false;
  for (char const* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  index = std::atoi(text);
  return true;
}

}  // namespace

void service::cellular(std::ostream& out, zlb::command::shell&, int, char**) {
  // The command can be registered on the module type alone, before the manager is made, so null is
  // possible here.
  if (arena_.wls == nullptr) return;
  arena_.wls->status_logging(out);
  arena_.wls->sim_notes(out);
}

void service::sms(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  if (arena_.wls == nullptr) return;
  if (!sh.access_allowed(WRITE)) {
    out << "error: Permission denied." << std::endl;
    return;
  }
  // From here on `service` names the SMS service, not this class; the reference needs the null
  // check above.
  WlsCommon::SMS::Service& service = arena_.wls->get_sms();
  if (argc < 2) {
    sms_usage(out, "sms send/list/read/delete/memory <arguments>");
    return;
  }
  std::string command = argv[1];
  // Prints its own error, so a caller only has to return on false.
  auto location = [&](char const* text, SMS::SmsMemory& memory) {
    memory = SMS::ConvertSmsMemory(text);
    if (memory != SMS::SMS_MEMORY_NONE) return true;
    out << "error: invalid location specified" << std::endl;
    return false;
  };
  SMS::SmsMemory memory = SMS::SMS_MEMORY_NONE;
  if (command == "send") {
    // The count includes "sms" and "send", so the number and the message must each arrive as a
    // single word.
    if (argc != 4) {
      sms_usage(out, "sms send <number> <message>");
      return;
    }
    // This form is only for the replies; SendSMS gets the number as it was typed.
    std::string number = wls_3g::shown(argv[2]);
    if (WlsCommon::SMS::SendSMS(service, argv[2], argv[3]))
      out << "SMS to " << number << " queued for sending." << std::endl;
    else
      out << "SMS send to " << number << " failed." << std::endl;
  } else if (command == "list") {
    if (argc != 3 && argc != 4) {
      sms_usage(out, "sms list {SM, ME} [{read, unread}]");
      return;
    }
    SMS::StatusOfMessageInMemory status = SMS::ALL_MESSAGES;
    if (argc == 4) {
      // The status word is checked before the location, so `sms list XX foo` complains about foo.
      if (std::strcmp(argv[3], "read") == 0) {
        status = SMS::REC_READ;
      } else if (std::strcmp(argv[3], "unread") == 0) {
        status = SMS::REC_UNREAD;
      } else {
        out << "error: invalid status specified" << std::endl;
        return;
      }
    }
    if (!location(argv[2], memory)) return;
    service.PrintRxSmsQueue(memory, status, out);
  } else if (command == "read") {
    if (argc != 4) {
      sms_usage(out, "sms read {SM, ME} <index>");
      return;
    }
    if (!location(argv[2], memory)) return;
    int index = -1;
    if (!sms_index(argv[3], index)) {
      out << "No message " << wls_3g::shown(argv[3]) << " in receive queue." << std::endl;
      return;
    }
    service.PrintRxSms(memory, index, out);
  } else if (command == "delete") {
    if (argc != 4) {
      sms_usage(out, "sms delete {SM, ME} <index>");
      return;
    }
    if (!location(argv[2], memory)) return;
    int index = -1;
    // The deletion is tried only with a valid index; a malformed index and a failed deletion share
    // one reply.
    if (!sms_index(argv[3], index) || !service.delete_from_queue(memory, index))
      out << "No message " << wls_3g::shown(argv[2]) << " in receive queue." << std::endl;
  } else if (command == "memory") {
    // Without further words the location is read; with one or two it is set.
    if (argc == 2) {
      std::string text;
      if (service.get_location(text))
        out << wls_3g::shown(text) << std::endl;
      else
        out << "Unable to get the location" << std::endl;
    } else if (argc <= 4) {
      // A null second argument tells set_location that only the write memory was named.
      if (!service.set_location(argv[2], argc == 4 ? argv[3] : nullptr))
        out << "Unable to set the memory location" << std::endl;
    } else {
      sms_usage(out, "sms memory <write> [<receive>]]");
    }
  }
}

}  // namespace zt::qnv::craft
