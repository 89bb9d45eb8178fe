// The serial server module's shell commands. Every check runs before
// anything changes, so a refused command leaves the settings as they were.
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "zlb/command/item-handler.h"
#include "zlb/serserver/bauds.h"
#include "zlb/serserver/serserver.h"
#include "zlb/serserver/service.h"

namespace zlb::serserver {

namespace {

using handler = zlb::command::item_handler<config>;

// Seven spaces, the width of "error: ", so that a follow-up line starts under the message text.
constexpr char const* INDENT = "       ";

struct usage {
  char const* command;
  char const* arguments;
  char const* text;
};

// help prints the entries in this order and finds one by its command word, so each word must equal
// the label in register_commands. A command added in one place has to be added in the other.
constexpr usage USAGES[] = {
    {"help", "[command]", "The serial server commands, or the help of one."},
    {"status", "", "The settings and state of every serial server."},
    {"enable", "<name> y|n", "Enables (and starts) or disables (and stops) a serial server."},
    {"serial", "<name> <baud> [<bits 5-8> <stop 1-2> <parity n|o|e> <flow n|h|s|b>]",
     "Serial settings; omitted values are 8, 1, n and n."},
    {"net", "<name> l|c <ip> <port 0-65535>", "Listen for the peer at ip (0.0.0.0 any) or connect as a client."},
    {"clear", "<name>", "Back to the default settings."},
    {"save", "", "Writes the settings."},
    {"restart", "<name>", "Stops a serial server when it runs and starts it."},
    {"options", "<name> [<option> <value>]", "Lists the options, or sets one."},
};

// Reads a whole decimal number no greater than limit. out is written only on success, so a
// caller's default survives a refusal.
bool unsigned_number(char const* text, unsigned long limit, unsigned long& out) {
  // The first character must be a digit because strtoul on its own would skip leading blanks and
  // take a sign, turning "-1" into a huge value. An empty text fails here too.
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  // strtoul leaves errno alone on success, so an old ERANGE would otherwise refuse a good number.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  // *end is not the terminator when something follows the digits: "9600x" stops at the x and is
  // refused.
  if (*end != '\0' || errno == ERANGE || v > limit) return false;
  out = v;
  return true;
}

// y/yes and n/no; -1 for anything else.
int yes_no(char const* text) {
  // Exact and lower case: "Y" or "ye" gives -1, which callers must check before using the answer
  // as a flag.
  if (std::strcmp(text, "y") == 0 || std::strcmp(text, "yes") == 0) return 1;
  if (std::strcmp(text, "n") == 0 || std::strcmp(text, "no") == 0) return 0;
  return -1;
}

void invalid(std::ostream& out) { out << "error: Invalid argument.\n"; }

void insufficient(std::ostream& out, char const* command) {
  out << "error: Insufficient arguments.\n" << INDENT << "Try 'help " << command << "'.\n";
}

// A code other than 1 or 2 reads as none, so 0 needs no case of its own.
char const* parity_name(int p) { return p == 1 ? "odd" : p == 2 ? "even" : "none"; }
char const* flow_name(int f) { return f == 1 ? "RTS/CTS" : f == 2 ? "XON/XOFF" : f == 3 ? "both" : "none"; }

}  // namespace

// Creates the node first, since its ACL and the commands are attached to it by path, and then
// inserts one handler per command. The handlers refer back to this config.
void config::register_commands(zlb::command::shell& shell, char const* path, zlb::acl::acl* change_acl,
                               zlb::acl::acl* item_acl) {
  zlb::os::mutex_guard g(lock_);
  // Works once: a second call finds items_ filled and returns, so no command is inserted twice.
  if (!items_.empty() || !path) return;
  shell.mknode(path, true);
  if (change_acl) shell.set_node_acl(path, change_acl);
  shell_ = &shell;
  node_path_ = path;
  struct {
    char const* label;
    handler::handler_type f;
  } const commands[] = {{"help", &config::help},       {"status", &config::status},  {"enable", &config::enable},
                        {"serial", &config::serial},   {"net", &config::net},        {"clear", &config::clear},
                        {"save", &config::save},       {"restart", &config::restart}, {"options", &config::options}};
  for (auto const& c : commands) {
    // save writes the store this config owns; with a store that was handed in, own_ is empty and
    // the command is left out.
    if (std::strcmp(c.label, "save") == 0 && !own_) continue;
    // items_ owns the handler while the shell is given a reference to it. Each is allocated
    // separately, so the reference stays good when items_ grows.
    items_.push_back(std::make_unique<handler>(c.label, *this, c.f, item_acl));
    shell.insert(*items_.back(), path);
  }
}

// Does not lock by itself; the command that gets here already holds lock_.
void config::list_names(std::ostream& out) {
  out << INDENT << "Valid serial server names are: ";
  bool first = true;
  for (auto& s : servers_) {
    if (s->hidden) continue;
    out << (first ? "" : ", ") << s->name;
    // Cleared only after a visible name, so a hidden server at the front does not leave a stray
    // comma.
    first = false;
  }
  out << '\n';
}

// A hidden server gets the same answer as an unknown name. On null the error and the list of valid
// names are already printed, so the caller just returns.
server* config::named(std::ostream& out, char const* name) {
  server* s = find(name);
  if (s && !s->hidden) return s;
  invalid(out);
  list_names(out);
  return nullptr;
}

// The common gate of the commands that change settings. It checks permission, then the word count,
// then the name, and last that the server is stopped, and prints the reason whenever it returns
// null. needed counts the command word itself, so "serial <name> <baud>" needs 3; it must be at
// least 2, because argv[1] is read after the check. The caller must hold lock_.
server* config::editable(std::ostream& out, zlb::command::shell& sh, int argc, char** argv, int needed,
                         char const* command) {
  if (!sh.access_allowed(zlb::acl::perm_write)) {
    out << "error: Permission denied.\n";
    return nullptr;
  }
  if (argc < needed) {
    insufficient(out, command);
    return nullptr;
  }
  server* s = named(out, argv[1]);
  if (!s) return nullptr;
  // svc can be empty, so it is tested before it is asked whether it runs.
  if (s->svc && s->svc->running()) {
    out << "error: Server " << s->name << " is currently started.\n"
        << INDENT << "Use 'enable " << s->name << " no" << "' to stop the server before editing settings.\n";
    return nullptr;
  }
  return s;
}

void config::help(std::ostream& out, zlb::command::shell&, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  // Without an argument the loop prints each entry. With one it returns after the match, so
  // reaching the end means the word is unknown; "help save" ends there too when there is no store
  // of its own.
  for (auto const& u : USAGES) {
    if (!own_ && std::strcmp(u.command, "save") == 0) continue;
    if (argc >= 2 && std::strcmp(argv[1], u.command) != 0) continue;
    out << "  " << u.command << ' ' << u.arguments << '\n';
    out << "      " << u.text << '\n';
    if (argc >= 2) return;
  }
  if (argc >= 2) invalid(out);
}

void config::status(std::ostream& out, zlb::command::shell&, int, char**) {
  zlb::os::mutex_guard g(lock_);
  for (auto& s : servers_) {
    if (s->hidden) continue;
    // Copies just the settings part of the server and hands the copy to live; the printed values
    // come from that copy.
    serserver_params p = *s;
    live(*s, p);
    out << "SERIAL SERVER '" << p.name << "'\n";
    out << "Enabled : " << (p.enabled ? "yes" : "no") << '\n';
    out << "Serial : " << p.device << ' ' << p.baud << ' ' << p.data_bits << ' ' << p.stop_bits << ' '
        << parity_name(p.parity) << ' ' << flow_name(p.flow) << " vmin " << p.vmin << " vtime " << p.vtime << '\n';
    out << "Net : " << (p.listen ? "listen " : "client ") << p.address.get_address_str() << ' '
        << p.address.get_host_port() << " tba " << p.time_between_attempts << " accept-new "
        << (p.accept_new ? "y" : "n") << '\n';
    out << "Server : " << (p.running ? "started" : "stopped") << '\n';
    // waiting_peer and waiting_retry both fall to the last case and read "waiting..."; the
    // Attempts line below appears for the second but not for the first.
    char const* network = p.state == serserver_params::trying        ? "trying..."
                          : p.state == serserver_params::connected   ? "connected"
                          : p.state == serserver_params::not_connected ? "not connected"
                                                                      : "waiting...";
    out << "Network : " << network << '\n';
    if (p.state == serserver_params::trying || p.state == serserver_params::waiting_retry)
      out << "Attempts : " << p.attempts << '\n';
    if (p.state == serserver_params::connected) {
      out << "Restarts : " << p.restarts << '\n';
      out << "From : " << p.peer.get_address_str() << '\n';
      out << "Port : " << p.peer.get_host_port() << '\n';
      out << "Ser bytes rx : " << p.serial_bytes << '\n';
      out << "Net bytes rx : " << p.network_bytes << '\n';
    }
    out << '\n';
  }
}

// Does not use editable, because it must also work on a started server in order to stop it. It
// therefore makes the permission and count checks itself.
void config::enable(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  if (!sh.access_allowed(zlb::acl::perm_write)) {
    out << "error: Permission denied.\n";
    return;
  }
  if (argc < 3) {
    insufficient(out, "enable");
    return;
  }
  server* s = named(out, argv[1]);
  if (!s) return;
  // Judged before anything is stored, so "enable S2 maybe" leaves the flag as it was.
  int on = yes_no(argv[2]);
  if (on < 0) {
    invalid(out);
    return;
  }
  // The flag is stored before the start is tried and is not taken back when that fails, so the
  // server stays enabled and shows up in the error summary.
  s->enabled = on == 1;
  s->write();
  if (!s->enabled) {
    stop_server(*s);
    return;
  }
  if (!start_server(*s))
    out << "error: Couldn't start serial server " << s->name << '\n' << INDENT << "Verify network and serial settings.\n";
}

void config::serial(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  server* s = editable(out, sh, argc, argv, 3, "serial");
  if (!s) return;
  unsigned long baud = 0;
  // The UINT_MAX limit keeps the cast from cutting the number. get_baud gives 0 for 14400, which
  // has no row, and for 0 itself, so both are refused.
  if (!unsigned_number(argv[2], UINT_MAX, baud) || get_baud(static_cast<unsigned>(baud)) == 0) {
    out << "error: Invalid baud rate.\n";
    return;
  }
  // The defaults for words left out. The words go by position, so a flow setting can be given only
  // after bits, stop bits and parity.
  unsigned long bits = 8, stop = 1;
  int parity = 0, flow = 0;
  // unsigned_number holds the upper limit and the second test the lower one: "9" fails the first,
  // "4" passes it and fails the second.
  if (argc > 3 && (!unsigned_number(argv[3], 8, bits) || bits < 5)) return invalid(out);
  if (argc > 4 && (!unsigned_number(argv[4], 2, stop) || stop < 1)) return invalid(out);
  if (argc > 5) {
    char const* p = std::strchr("noe", argv[5][0]);
    // The test for an empty word is needed because strchr also finds the terminator of the string
    // it searches; the test of the second character refuses longer words such as "even".
    if (argv[5][0] == '\0' || argv[5][1] != '\0' || !p) return invalid(out);
    parity = static_cast<int>(p - "noe");
  }
  if (argc > 6) {
    char const* f = std::strchr("nhsb", argv[6][0]);
    if (argv[6][0] == '\0' || argv[6][1] != '\0' || !f) return invalid(out);
    flow = static_cast<int>(f - "nhsb");
  }
  // Reached once every word has been accepted, so a bad last word cannot leave half of the
  // settings changed.
  s->baud = static_cast<unsigned>(baud);
  // The code is kept beside the speed, so the two must be set together.
  s->baud_code = get_baud(s->baud);
  s->data_bits = static_cast<int>(bits);
  s->stop_bits = static_cast<int>(stop);
  s->parity = parity;
  s->flow = flow;
  s->changed = true;
  s->write();
}

void config::net(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  server* s = editable(out, sh, argc, argv, 5, "net");
  if (!s) return;
  bool listen = false;
  if (std::strcmp(argv[2], "l") == 0)
    listen = true;
  else if (std::strcmp(argv[2], "c") != 0)
    return invalid(out);
  in_addr a{};
  unsigned long port = 0;
  // inet_pton takes just the full four-part form, so "10.0.1" is refused. Host names are not
  // looked up. Port 0 is accepted as a setting.
  if (inet_pton(AF_INET, argv[3], &a) != 1 || !unsigned_number(argv[4], 65535, port)) return invalid(out);
  s->listen = listen;
  s->address = zlb::tcpip::address(static_cast<unsigned long>(ntohl(a.s_addr)), static_cast<unsigned short>(port));
  s->changed = true;
  s->write();
}

void config::clear(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  server* s = editable(out, sh, argc, argv, 2, "clear");
  if (!s) return;
  // Named through the base, so that the clear of the settings is called and not this command. It
  // resets enabled too, which fits because editable has made sure the server is not running.
  s->serserver_params::clear();
  s->changed = true;
  s->write();
}

void config::save(std::ostream& out, zlb::command::shell& sh, int, char**) {
  zlb::os::mutex_guard g(lock_);
  // own_ is used below, so this guards the call even though the command is not registered without
  // a store.
  if (!own_) return;
  if (!sh.access_allowed(zlb::acl::perm_write)) {
    out << "error: Permission denied.\n";
    return;
  }
  // Brings the records of all servers, hidden ones included, up to date before the store is
  // written out.
  for (auto& s : servers_) s->write();
  // Collects the messages of the write, which are not shown; the user sees only whether it worked.
  std::ostringstream log;
  out << (own_->write(log, false, false) ? "Settings written sucessfully.\n" : "Error writing settings.\n");
}

// Meant for running servers, so it makes its own checks and does not go through editable. It
// leaves the enabled flag untouched.
void config::restart(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  if (!sh.access_allowed(zlb::acl::perm_write)) {
    out << "error: Permission denied.\n";
    return;
  }
  if (argc < 2) {
    insufficient(out, "restart");
    return;
  }
  server* s = named(out, argv[1]);
  if (!s) return;
  stop_server(*s);
  // The edits made since the last start are about to be taken up, so the mark they left is removed
  // before starting.
  s->changed = false;
  if (!start_server(*s)) out << "error: Couldn't restart serial server " << s->name << '\n';
}

// The word count picks the form: two words list the options for anyone, more go through editable
// and need permission and a stopped server. "options S1 vmin" has three, so it is refused there
// for the missing value.
void config::options(std::ostream& out, zlb::command::shell& sh, int argc, char** argv) {
  zlb::os::mutex_guard g(lock_);
  if (argc < 2) {
    insufficient(out, "options");
    return;
  }
  if (argc == 2) {
    server* s = named(out, argv[1]);
    if (!s) return;
    // The longest line, that of accept-new, takes 64 characters, so 96 leave room; snprintf would
    // cut a longer one and not overrun.
    char line[96];
    out << "Key        Value     Description\n";
    std::snprintf(line, sizeof line, "%-10s %-9u %s\n", "tba", s->time_between_attempts,
                  "Time between attempts when connecting");
    out << line;
    std::snprintf(line, sizeof line, "%-10s %-9s %s\n", "accept-new", s->accept_new ? "y" : "n",
                  "If listen, a new cnct takes over from old.");
    out << line;
    std::snprintf(line, sizeof line, "%-10s %-9u %s\n", "vmin", s->vmin, "Min bytes from serial port");
    out << line;
    std::snprintf(line, sizeof line, "%-10s %-9u %s\n", "vtime", s->vtime, "Interbyte timeout (in 0.1s)");
    out << line;
    return;
  }
  server* s = editable(out, sh, argc, argv, 4, "options");
  if (!s) return;
  char const* option = argv[2];
  char const* value = argv[3];
  unsigned long n = 0;
  if (std::strcmp(option, "tba") == 0) {
    if (!unsigned_number(value, UINT_MAX, n)) return invalid(out);
    // 0 would mean no wait between attempts, so it becomes 5; from 1 upwards the number is kept as
    // typed.
    s->time_between_attempts = n < 1 ? 5 : static_cast<unsigned>(n);
  } else if (std::strcmp(option, "accept-new") == 0) {
    int on = yes_no(value);
    if (on < 0) return invalid(out);
    s->accept_new = on == 1;
  } else if (std::strcmp(option, "vmin") == 0 || std::strcmp(option, "vtime") == 0) {
    // Both options share this branch, and their second letter tells them apart, m for vmin and t
    // for vtime. The value is stored without a range check, so 300 stays 300 in the record.
    if (!unsigned_number(value, UINT_MAX, n)) return invalid(out);
    (option[1] == 'm' ? s->vmin : s->vtime) = static_cast<unsigned>(n);
  } else {
    return invalid(out);
  }
  // Each bad option or value has returned by now, so only a real change is marked and written.
  s->changed = true;
  s->write();
}

}  // namespace zlb::serserver
