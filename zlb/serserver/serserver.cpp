// The serial server module's servers and their records.
#include "zlb/serserver/serserver.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "zlb/command/node.h"
#include "zlb/os/mutex.h"
#include "zlb/serserver/bauds.h"
#include "zlb/serserver/service.h"
#include "platform/system-log.h"

namespace zlb::serserver {

namespace {

// Writes out only for a whole decimal number, so the caller's value survives a bad text. strtol
// would skip a leading space or tab, so these are refused first; a tail as in "12x" leaves end
// short of the terminator, and the range test keeps the cast to int exact.
bool number(std::string const& text, int& out) {
  if (text.empty() || text[0] == ' ' || text[0] == '\t') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Each "k=value" item of a record, separated by ';'.
template <typename F>
void items(char const* text, F&& apply) {
  if (!text) return;
  std::string s(text);
  std::size_t pos = 0;
  // For "e=1;t=30" the passes cut 0 to 3 and 4 to 8, so apply gets 'e' with "1" and 't' with "30".
  // Empty items and those without '=' in second place are skipped; "l=" gives an empty value,
  // which number refuses.
  while (pos <= s.size()) {
    std::size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    if (end - pos >= 2 && s[pos + 1] == '=') apply(s[pos], s.substr(pos + 2, end - pos - 2));
    pos = end + 1;
  }
}

}  // namespace

// baud_code has no initialiser in the class; clear gives it its first value.
serserver_params::serserver_params() { clear(); }

void serserver_params::clear() {
  enabled = listen = accept_new = false;
  address = zlb::tcpip::address(0UL, 0);
  time_between_attempts = 30;
  baud = 19200;
  baud_code = get_baud(baud);
  data_bits = 8;
  stop_bits = 1;
  parity = flow = 0;
  vmin = 1;
  vtime = 0;
}

void read_global(char const* text, serserver_params& p) {
  items(text, [&](char key, std::string const& value) {
    int n = 0;
    if (!number(value, n)) return;
    switch (key) {
      case 'e':
        p.enabled = n != 0;
        break;
      case 't':
        // Compared as signed numbers before the cast, so a negative value cannot turn into a huge
        // wait: t=3 and t=-5 both become 10, t=45 stays 45.
        p.time_between_attempts = n < static_cast<int>(serserver_params::min_time_between_attempts)
                                      ? serserver_params::min_time_between_attempts
                                      : static_cast<unsigned>(n);
        break;
      case 'a':
        p.accept_new = n != 0;
        break;
      default:
        break;
    }
  });
}

void read_net(char const* text, serserver_params& p) {
  items(text, [&](char key, std::string const& value) {
    int n = 0;
    // Handled before number, which would refuse a dotted value.
    if (key == 'a') {
      in_addr a{};
      if (inet_pton(AF_INET, value.c_str(), &a) == 1) {
        // The address object is built anew, so the port is carried over; "a" and "p" may then come
        // in either order.
        unsigned short port = p.address.get_host_port();
        p.address = zlb::tcpip::address(static_cast<unsigned long>(ntohl(a.s_addr)), port);
      }
      return;
    }
    if (!number(value, n)) return;
    if (key == 'l') p.listen = n != 0;
    if (key == 'p' && n >= 0 && n <= 65535) p.address.set_port(n);
  });
}

void read_ser(char const* text, serserver_params& p) {
  items(text, [&](char key, std::string const& value) {
    int n = 0;
    if (!number(value, n)) return;
    switch (key) {
      case 'b':
        // A rate for which get_baud gives 0 changes neither field, so baud and baud_code stay a
        // pair.
        if (n > 0 && get_baud(static_cast<unsigned>(n)) != 0) {
          p.baud = static_cast<unsigned>(n);
          p.baud_code = get_baud(p.baud);
        }
        break;
      case 'd':
        if (n >= 5 && n <= 8) p.data_bits = n;
        break;
      case 's':
        if (n == 1 || n == 2) p.stop_bits = n;
        break;
      case 'p':
        if (n >= 0 && n <= 2) p.parity = n;
        break;
      case 'f':
        if (n >= 0 && n <= 3) p.flow = n;
        break;
      case 't':
        // The upper limits of vtime and vmin are applied by service::clamp at the start, not here.
        if (n >= 0) p.vtime = static_cast<unsigned>(n);
        break;
      case 'm':
        if (n >= 0) p.vmin = static_cast<unsigned>(n);
        break;
      default:
        break;
    }
  });
}

std::string global_text(serserver_params const& p) {
  char out[64];
  std::snprintf(out, sizeof out, "e=%d;t=%d;a=%d", p.enabled ? 1 : 0, static_cast<int>(p.time_between_attempts),
                p.accept_new ? 1 : 0);
  return out;
}

std::string net_text(serserver_params const& p) {
  char out[64];
  std::snprintf(out, sizeof out, "l=%d;a=%s;p=%d", p.listen ? 1 : 0, p.address.get_address_str().c_str(),
                static_cast<int>(p.address.get_host_port()));
  return out;
}

// Writes the keys that read_ser takes back; the defaults give "b=19200;d=8;s=1;p=0;f=0;t=0;m=1".
std::string ser_text(serserver_params const& p) {
  char out[96];
  std::snprintf(out, sizeof out, "b=%d;d=%d;s=%d;p=%d;f=%d;t=%d;m=%d", static_cast<int>(p.baud), p.data_bits,
                p.stop_bits, p.parity, p.flow, static_cast<int>(p.vtime), static_cast<int>(p.vmin));
  return out;
}

// The name must not be null, as it is joined into the record names: "S1" gives
// "serserverS1global". The settings stay at their defaults until read.
server::server(zlb::configs::agent& store, char const* name, char const* device, int prio)
    : priority(prio),
      global(store, std::string("serserver") + name + "global", ""),
      net(store, std::string("serserver") + name + "net", ""),
      ser(store, std::string("serserver") + name + "ser", "") {
  this->name = name;
  this->device = device ? device : "";
}

void server::read() {
  read_global(global.peek(), *this);
  read_net(net.peek(), *this);
  read_ser(ser.peek(), *this);
}

// Replaces each record's text whole: a record of just "e=1" comes back as "e=1;t=30;a=0".
void server::write() {
  global.set(global_text(*this));
  net.set(net_text(*this));
  ser.set(ser_text(*this));
}

config::config(char const* path, int copies, int max_records, bool make_dirs)
    : own_(std::make_unique<zlb::configs::agent>(path ? path : "", copies, max_records, make_dirs, false, false)),
      store_(*own_) {}

// The store is kept by reference, so it must outlive this object.
config::config(zlb::configs::agent& store) : store_(store) {}

config::~config() {
  // The services this config made go before the servers they serve.
  made_.clear();
  // The items die with this object, so the node has to let go of them first, under the shell's
  // lock.
  zlb::command::node* n = nullptr;
  if (shell_ && shell_->find(n, node_path_.c_str()) && n) {
    zlb::os::mutex_guard g(shell_->lock());
    for (auto& i : items_) n->erase(*i);
  }
}

int config::add_serial_port(char const* name, char const* device, int priority) {
  if (!name) return -1;
  zlb::os::mutex_guard g(lock_);
  servers_.push_back(std::make_unique<server>(store_, name, device, priority));
  return static_cast<int>(servers_.size()) - 1;
}

// A service made by start_server counts too, so a custom one must be given before the server's
// first start. It is held as a plain pointer.
bool config::insert_custom_server(char const* name, service* svc) {
  zlb::os::mutex_guard g(lock_);
  server* s = find(name);
  if (!s || s->svc || !svc) return false;
  s->svc = svc;
  return true;
}

// Sets the mark and stops nothing: a running service goes on, while start and finalise pass the
// server over.
void config::disable_serial_port(char const* name) {
  zlb::os::mutex_guard g(lock_);
  for (auto& s : servers_)
    if (name && s->name == name) s->hidden = true;
}

void config::read() {
  zlb::os::mutex_guard g(lock_);
  // The store is read first, so that the servers parse its fresh texts. Running services keep the
  // settings they were started with.
  if (own_) {
    std::ostringstream log;
    own_->read(log, false);
  }
  for (auto& s : servers_) s->read();
}

void config::update_elements() {
  zlb::os::mutex_guard g(lock_);
  for (auto& s : servers_) s->write();
}

void config::live(server const& s, serserver_params& p) {
  if (s.svc) {
    s.svc->status(p);
  } else {
    p.running = false;
    p.state = serserver_params::not_connected;
  }
}

bool config::servers_in_error() {
  zlb::os::mutex_guard g(lock_);
  for (auto& s : servers_) {
    if (s->hidden || !s->enabled) continue;
    // The live status goes into a copy, leaving the server's own fields alone. An enabled listener
    // still waiting for its peer counts as in error.
    serserver_params p = *s;
    live(*s, p);
    if (p.state != serserver_params::connected) return true;
  }
  return false;
}

int config::server_count() {
  zlb::os::mutex_guard g(lock_);
  return static_cast<int>(servers_.size());
}

bool config::get_params(int index, serserver_params& out) {
  zlb::os::mutex_guard g(lock_);
  if (index < 0 || index >= static_cast<int>(servers_.size())) return false;
  server const& s = *servers_[static_cast<std::size_t>(index)];
  // Copies just the settings part of the server; live then overwrites the status fields.
  out = s;
  live(s, out);
  return true;
}

server* config::find(char const* name) {
  if (!name) return nullptr;
  for (auto& s : servers_)
    if (s->name == name) return s.get();
  return nullptr;
}

// A service that already runs returns true without taking the new settings, so a changed server
// must be stopped first. The service may also clamp vmin and vtime in s.
bool config::start_server(server& s) {
  if (!s.svc) {
    made_.push_back(std::make_unique<service>(s.name, s.priority));
    s.svc = made_.back().get();
  }
  bool ok = s.svc->start(s);
  s.running = s.svc->running();
  return ok;
}

void config::stop_server(server& s) {
  if (s.svc) s.svc->stop();
  s.running = false;
  s.state = serserver_params::not_connected;
}

void config::start() {
  zlb::os::mutex_guard g(lock_);
  std::string names;
  for (auto& s : servers_) {
    if (s->hidden || !s->enabled) continue;
    // With S1 and S2 started the line ends in ": S1, S2 started"; with none it stops after
    // "initialised".
    if (start_server(*s)) names += (names.empty() ? "" : ", ") + s->name;
  }
  zt::platform::system_log(LOG_NOTICE,
                           "serserver: initialised" + (names.empty() ? std::string() : ": " + names + " started"));
}

void config::finalise() {
  zlb::os::mutex_guard g(lock_);
  for (auto& s : servers_) s->write();
  std::string names;
  for (auto& s : servers_) {
    if (s->hidden) continue;
    // Stopping first is what makes the new settings count. A changed server that is now disabled
    // just stays stopped.
    if (s->changed) {
      stop_server(*s);
      s->changed = false;
    }
    // Unchanged running servers are left alone, while an enabled one whose earlier start failed is
    // tried again.
    if (s->enabled && !(s->svc && s->svc->running()) && start_server(*s))
      names += (names.empty() ? "" : ", ") + s->name;
  }
  zt::platform::system_log(LOG_NOTICE,
                           "serserver: initialised" + (names.empty() ? std::string() : ": " + names + " started"));
}

}  // namespace zlb::serserver
