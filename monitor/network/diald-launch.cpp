// Launching the dial-on-demand daemon: its configuration, the variables of
// the dial scripts, the pppd options, the two FIFOs and the command line.
//
// The files live where other users may write (/tmp): whatever is found in
// a file's place, a planted link included, is removed and the file made
// anew, never opened through a link. The phone list goes into a variables
// file that shell scripts read, and the PPP names into pppd's options: a
// text those readers could take for anything but one value stops the
// launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/diald-manager.h"
#include "monitor/network/interface-data.h"
#include "platform/root.h"
#include "zlb/log/report.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/controller.h"

namespace zt::qnv::diald {

namespace {

constexpr mode_t FILE_MODE = 0700;
constexpr mode_t FIFO_MODE = 0660;
constexpr unsigned long DEFAULT_SPEED = 115200;
// The daemon's command line on the unit, "/bin/diald -f /tmp/diald.<dev>",
// is at most this long: the process check reads no more of a command line.
constexpr std::size_t MAX_COMMAND = 63;

// A FIFO made afresh and opened read-write, so that it never reports end of
// file and a writer never blocks; -1 on failure.
int open_fifo(const std::string& unit_path) {
  std::string host = zt::platform::unit_path(unit_path);
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) return -1;
  if (::mkfifo(host.c_str(), FIFO_MODE) != 0) return -1;
  // mkfifo obeys the umask.
  if (::chmod(host.c_str(), FIFO_MODE) != 0) return -1;
  return ::open(host.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

bool valid_base_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Cut short, the command would name a file that was never written.
  if (std::string("/bin/diald -f /tmp/diald.").size() + name.size() > MAX_COMMAND) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

bool valid_phone_list(const std::string& text) {
  for (unsigned char c : text) {
    if (std::isdigit(c)) continue;
    switch (c) {
      case ' ':
      case '+':
      case '*':
      case '#':
      case ',':
      case 'W':
      case 'w':
      case 'P':
      case 'p':
      case 'T':
      case 't':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool valid_ppp_name(const std::string& text) {
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

bool manager::write_variables() {
  std::string dev = base_name();
  std::string numbers;
  int dial_timeout;
  bool debug;
  {
    zlb::os::mutex_guard g(lock_);
    numbers = settings.numbers.peek();
    dial_timeout = settings.dial_timeout;
    debug = settings.debug;
  }
  // Read by the dial scripts, so only dial characters.
  if (!valid_phone_list(numbers)) return false;
  std::ostringstream out;
  out << "FIFO=/var/run/diald.fifo." << dev << "\n"
      << "TIMEOUT=" << dial_timeout << "\n"
      << (debug ? "OPTS=-v" : "OPTS=") << "\n"
      << "PHONELIST=\"" << numbers << "\"\n";
  return zt::qnv::write_new_file("/var/run/diald.vars." + dev, out.str(), FILE_MODE);
}

void manager::initiate() {
  std::string dev = base_name();
  struct {
    int mode, dial_timeout, idle_minutes, max_attempts, redial_seconds, backoff_seconds;
    bool debug;
  } s;
  std::string device, numbers, client, server;
  ppp_config ppp;
  int port = port_.load();
  {
    zlb::os::mutex_guard g(lock_);
    device = device_;
    numbers = settings.numbers.peek();
    ppp = ppp_;
    s.mode = settings.mode;
    s.dial_timeout = settings.dial_timeout;
    s.idle_minutes = settings.idle_minutes;
    s.max_attempts = settings.max_attempts;
    s.redial_seconds = settings.redial_seconds;
    s.backoff_seconds = settings.backoff_seconds;
    s.debug = settings.debug;
  }
  if (ppp.credentials != nullptr) {
    zlb::os::mutex_guard g(arena_.ppp_passwords.lock);
    client = ppp.credentials->client;
    server = ppp.credentials->server;
  }
  auto failed = [&] { std::cout << "SERIAL " << device << ": error generating config" << std::endl; };
  if (!valid_base_name(dev) || !valid_phone_list(numbers) || !valid_ppp_name(client) || !valid_ppp_name(server)) {
    failed();
    return;
  }

  std::ostringstream config;
  config << "modem\n-pidstring\nmode ppp\ndynamic\nreroute\n";
  config << "pidfile /var/run/diald.pid." << dev << "\n";
  config << "fifo /var/run/diald.fifo." << dev << "\n";
  config << "local " << ppp.local.get_address_str() << "\n";
  config << "remote " << ppp.remote.get_address_str() << "\n";
  config << "device " << device << "\n";
  if (s.debug) config << "debug 16\n";
  config << "pppd-options file "
         << (ppp.options_file.empty() ? "/tmp/pppd.dialout." + dev : ppp.options_file) << "\n";
  config << "connect-timeout " << (s.dial_timeout + 10) << "\n";
  config << "connect \""
         << (ppp.connect.empty() ? "/bin/sh /etc/diald.connect /var/run/diald.vars." + dev : ppp.connect) << "\"\n";
  config << "disconnect \""
         << (ppp.disconnect.empty() ? "/bin/sh /etc/diald.disconnect /var/run/diald.vars." + dev : ppp.disconnect)
         << "\"\n";
  if (port < 0) {
    config << "speed " << DEFAULT_SPEED << "\n";
  } else if (zlb::serial::serial_stub* stub = arena_.serial.get_controller().get_serial_stub(port)) {
    config << "speed " << stub->get_parameter(zlb::serial::async::speed) << "\n";
    unsigned long flow = stub->get_parameter(zlb::serial::async::flow_control);
    if (flow == zlb::serial::async::flow_hardware || flow == zlb::serial::async::flow_both) config << "crtscts\n";
    if (flow == zlb::serial::async::flow_software || flow == zlb::serial::async::flow_both) config << "xonxoff\n";
  }
  config << "redial-timeout " << (backoff_.load() ? s.backoff_seconds : s.redial_seconds) << "\n";
  config << "redial-backoff-start 1\n";
  config << "redial-backoff-limit " << s.backoff_seconds << "\n";
  if (s.mode == MODE_DEMAND) {
    config << "retry-count " << s.max_attempts << "\n";
    config << "buffer-packets\n";
    config << "set idle " << (s.idle_minutes * 60) << "\n";
    config << "include /etc/diald.dynamic\n";
  } else {
    config << "-buffer-packets\n";
  }
  if (!zt::qnv::write_new_file("/tmp/diald." + dev, config.str(), FILE_MODE)) {
    failed();
    return;
  }

  write_variables();

  std::ostringstream options;
  options << "unit " << ppp.unit << "\n";
  // An empty name would make pppd take the next word for it.
  if (!client.empty()) options << "name " << client << "\n";
  if (!server.empty()) options << "remotename " << server << "\n";
  options << "ipcp-accept-local\nipcp-accept-remote\nmodem\n";
  options << ppp.local.get_addr_port_str() << ":" << ppp.remote.get_addr_port_str() << "\n";
  options << "ipcp-max-configure 15\nipcp-max-failure 15\nipcp-restart 10\n";
  options << "lcp-max-configure 15\nlcp-max-failure 15\nlcp-restart 10\n";
  if (s.debug) options << "debug\n";
  if (!zt::qnv::write_new_file("/tmp/pppd.dialout." + dev, options.str(), FILE_MODE)) {
    failed();
    return;
  }

  ::unlink(zt::platform::unit_path("/var/run/diald.pid." + dev).c_str());
  open_fifos();
  launcher_.start((get_command() + " &").c_str(), 0, false);
}

void manager::open_fifos() {
  std::string dev = base_name();
  if (!ZT_ASSERT(control_fifo_ < 0)) {
    ::close(control_fifo_);
    control_fifo_ = -1;
  }
  control_fifo_ = open_fifo("/var/run/diald.fifo." + dev);
  if (control_fifo_ < 0)
    std::cout << "SERIAL: couldn't open control FIFO" << std::endl;
  else
    write_control("block\ndown\nunforce\n");
  if (!ZT_ASSERT(monitor_fifo_ < 0)) {
    ::close(monitor_fifo_);
    monitor_fifo_ = -1;
  }
  monitor_.clear();
  monitor_fifo_ = open_fifo("/var/run/diald.monitor." + dev);
  if (monitor_fifo_ < 0) std::cout << "SERIAL: couldn't open monitor FIFO" << std::endl;
}

void manager::close_fifos() {
  if (control_fifo_ >= 0) ::close(control_fifo_);
  if (monitor_fifo_ >= 0) ::close(monitor_fifo_);
  control_fifo_ = monitor_fifo_ = -1;
}

}  // namespace zt::qnv::diald
