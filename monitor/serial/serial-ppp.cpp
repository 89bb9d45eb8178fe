// The serial PPP endpoint: pppd's options file and chat script, its launch
// and supervision, the pseudo-terminal pump behind the modem emulator, dial-
// out through diald and the link state sent to the port's network stub.
//
// The files live in /tmp, where others may write: whatever stands in a
// file's place (a planted link included) is removed and the file made anew,
// owner-only. Names from the settings reach pppd's options and the secrets
// only as single printable words; otherwise nothing is started.
#include "monitor/serial/serial-ppp.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/interface-data.h"
#include "monitor/network/interface-manager.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/message.h"
#include "zlb/serial/port-config.h"
#include "zlb/serserver/bauds.h"

namespace zt::qnv::serial::ppp {

namespace {

// Supervises one port's pppd through state_, which start, stop and the repeating loop timer move
// on. initiate_ppp turns the settings into a secret, an options file and a shell command;
// terminate_ppp is the common way back, after which timeout starts pppd again if requested_ still
// holds. In the emulated case, line bytes pass through serial_data_in and transmit_ to the pty
// master, and pppd's answers return through readable. Dial-out leaves this machine unused: the
// timer then only reports the state of dialer_.
constexpr int PPP_SERVER = 102;
constexpr int PPP_DIALOUT = 103;
// Serves as interface number, ppp device number and pppd unit alike, so the interface registered
// at construction is the one pppd brings up: port 2 is ppp32 throughout.
constexpr int INTERFACE_BASE = 30;
constexpr mode_t FILE_MODE = 0700;
// ifconfig is awaited so that the link is down before pppd starts.
constexpr unsigned long IFCONFIG_LIMIT_S = 5;

// The format must hold exactly one %d; a result over 63 characters is cut.
std::string numbered(char const* format, int n) {
  char text[64];
  std::snprintf(text, sizeof text, format, n);
  return text;
}


// Keeps the terminal out of programs this process executes. A child holding a copy of the master
// would keep the terminal alive after close_pty.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// Names shown to people count ports from 1, while records, files and devices count from 0: port 0
// is "Serial 1" on ppp30. secret_ is registered by its address, so the entry must stay registered
// no longer than this object lives.
endpoint::endpoint(arena& a, zlb::serial::controller& c, int port)
    : settings(port),
      arena_(a),
      controller_(c),
      port_(port),
      pool_(nullptr),
      dialer_(a, numbered("Serial %d", port + 1).c_str()),
      params_(a.store, numbered("serial-ppp-ep-params-%d", port), ""),
      userpass_(a.store, numbered("serial-ppp-ep-userpass-%d", port), "") {
  // Stays null when the port has no configuration; readable then uses the controller's pool.
  if (auto* config = c.get_port_config(port)) pool_ = config->pool;
  iface_ = a.interfaces.register_interface(INTERFACE_BASE + port, numbered("Serial %d", port + 1).c_str(),
                                           numbered("ppp%d", INTERFACE_BASE + port).c_str(), interface::CLASS_DIAL,
                                           false);
  c.insert_async_client(dialer_);
  if (iface_) dialer_.register_interface(*iface_);
  a.ppp_passwords.register_entry(&secret_);
  // For port 2 this gives "/bin/pppd file /tmp/options.serial2"; command_ below swaps the program
  // for its path under the root and keeps the tail from " file" on.
  std::snprintf(line_, sizeof line_, "/bin/pppd file /tmp/options.serial%d", port);
  // The unit's program under the root: the process check compares the whole
  // leading words, so one port's pppd is never taken for another's.
  command_ = zt::platform::unit_path("/bin/pppd") + (line_ + std::strlen("/bin/pppd"));
}

// Both clients leave the loop before the descriptors close, so the loop is not left polling
// numbers that may be reused.
endpoint::~endpoint() {
  controller_.get_core().remove_client(*this);
  controller_.get_core().remove_client(dialer_);
  close_pty();
  zt::qnv::ppp::password_handler::deregister_entry(&secret_);
  arena_.interfaces.delete_interface(INTERFACE_BASE + port_);
}

// ---- records ----

void endpoint::ReadConfigurationElements() {
  // Starts from the port's defaults, not from the current settings, so a key absent from the
  // records falls back to its default.
  data fresh(port_);
  read_params(params_.peek(), fresh);
  read_userpass(userpass_.peek(), fresh);
  settings = fresh;
  dialer_.update();
}

void endpoint::finalise() {
  params_.set(params_text(settings));
  userpass_.set(userpass_text(settings));
  dialer_.finalise();
}

// ---- the network side ----

void endpoint::net_data_in(zlb::buffers::handle&, zlb::tcpip::address*) {}

// Takes what still fits: with 8000 bytes held and 500 arriving, 192 are kept and 308 dropped.
// Before pppd's first output the bytes are left to the writable event instead of being written at
// once.
void endpoint::serial_data_in(zlb::buffers::handle& h) {
  if (!h.holds_buffer()) return;
  unsigned fill = fill_.load();
  int n = std::min<int>(h.get_data_fill(), static_cast<int>(transmit_size - fill));
  if (n <= 0) return;  // full: the rest is dropped
  std::memcpy(transmit_ + fill, h[0], static_cast<std::size_t>(n));
  fill_ = fill + static_cast<unsigned>(n);
  if (reader_seen_) pass_on();
}

void endpoint::pass_on() {
  unsigned fill = fill_.load();
  if (master_ < 0 || fill == 0) return;
  ssize_t n = ::write(master_, transmit_, fill);
  if (n <= 0) return;
  // A short write keeps the order: if 600 of 1000 bytes went out, the other 400 slide to the
  // front. The ranges can overlap, hence memmove.
  std::memmove(transmit_, transmit_ + n, fill - static_cast<unsigned>(n));
  fill_ = fill - static_cast<unsigned>(n);
}

int endpoint::status_message_in(zlb::serial::message&) { return 1; }

bool endpoint::connect(zlb::serial::controller const&, zlb::tcpip::address&, zlb::tcpip::address&, unsigned long&,
                       unsigned long&) {
  return false;
}

bool endpoint::listen(zlb::serial::controller const&, zlb::tcpip::address&) { return false; }

bool endpoint::accept(zlb::tcpip::address&) { return false; }

int endpoint::function_in_force() const {
  auto* config = controller_.get_port_config(port_);
  return config ? config->in_force() : 0;
}

// The server is recognised by the configured function, dial-out by the one in force, so a port
// configured as server is never emulated, whatever is in force. A port without configuration
// counts as emulated.
bool endpoint::modem_emulated() const {
  auto* config = controller_.get_port_config(port_);
  if (!config) return true;
  return config->function.load() != PPP_SERVER && config->in_force() != PPP_DIALOUT;
}

// May run outside the loop thread, so the interface counters are read under the interface's lock,
// after a refresh.
std::uint64_t endpoint::getBytes(bool transmit) {
  int f = function_in_force();
  if ((f == PPP_SERVER || f == PPP_DIALOUT) && iface_) {
    iface_->UpdateCounters();
    zlb::os::mutex_guard g(iface_->lock);
    return transmit ? iface_->tx_bytes.Get() : iface_->rx_bytes.Get();
  }
  auto* stub = controller_.get_serial_stub(port_);
  if (!stub) return 0;
  return transmit ? stub->data().tx_bytes.load() : stub->data().rx_bytes.load();
}

// ---- start and stop ----

void endpoint::arm(int ms) {
  timer_ms_ = ms;
  set_timeout(ms);
}

// Looks for the command line among the processes, not for a child's pid, as pppd is started in the
// background of a shell.
bool endpoint::pppd_runs() const { return zt::qnv::check_process(command_.c_str()) != 0; }

// Dial-out sets neither requested_ nor state_; its 1 s timer only repeats the link report.
// Otherwise a pppd already running for this port is ended first, and the restart that follows
// launches one with the present settings.
void endpoint::start() {
  if (function_in_force() == PPP_DIALOUT) {
    start_dial_out();
    arm(dial_out_ms);
    return;
  }
  requested_ = true;
  if (!pppd_runs()) {
    state_ = restart_pending;
    arm(first_start_ms);
  } else {
    terminate_ppp();
  }
}

// requested_ is cleared first, so the termination ends with the timer off instead of a new launch.
void endpoint::stop() {
  requested_ = false;
  dialer_.stop(false);
  terminate_ppp();
}

// Calling it again does nothing. Clearing reader_seen_ makes the next pppd prove itself before
// line bytes are written to it directly.
void endpoint::close_pty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  reader_seen_ = false;
}

// Does not wait for pppd to go: the timer does that. Each call begins a new count of ten checks.
void endpoint::terminate_ppp() {
  zt::qnv::kill_process(command_.c_str(), false);
  close_pty();
  countdown_ = terminate_checks;
  state_ = terminating;
  arm(terminate_step_ms);
}

void endpoint::report(char const* what) const {
  std::cout << "SERIAL " << (port_ + 1) << ": " << what << std::endl;
}

// Only an emulated call that is still wanted is closed; after stop this stays silent.
void endpoint::signal_failure() {
  if (!requested_.load() || !modem_emulated()) return;
  zlb::serial::message m(zlb::serial::msg_close);
  status_message_out(m);
}

// ---- the state machine ----

bool endpoint::timeout() {
  switch (state_.load()) {
    case launched:
      if (pppd_runs()) {
        state_ = running;
        arm(running_check_ms);
      } else {
        terminate_ppp();
      }
      break;
    // The first look comes 1 s after entering this state, later ones every 3 s until the link is
    // up.
    case running:
      if (!pppd_runs()) {
        terminate_ppp();
      } else {
        if (iface_ && iface_->link_up.load() == 1) state_ = link_up;
        arm(link_check_ms);
      }
      break;
    case link_up:
      if (!pppd_runs()) terminate_ppp();
      break;
    case terminating: {
      int pid = zt::qnv::check_process(command_.c_str());
      // The count falls only while the process is found. With 10 to begin with, the tenth check
      // reaches 0 and kills it, and the process then counts as gone without another look.
      if (pid != 0 && --countdown_ <= 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
      if (pid != 0) break;
      // State and timer are set before signal_failure because a stop run inside it sets
      // terminating and its own 1 s timer, which later assignments here would overwrite.
      state_ = restart_pending;
      arm(modem_emulated() ? restart_emulated_ms : restart_ms);
      // Last: closing the call stops this endpoint from inside the call.
      signal_failure();
      return true;
    }
    case restart_pending:
      // Without a request the timer is switched off, and state_ stays at restart_pending until the
      // next start.
      if (requested_.load())
        initiate_ppp();
      else
        arm(0);
      break;
    default:
      break;
  }
  update_net_state();
  return true;
}

// ---- the launch ----

bool endpoint::set_secret(bool reversed_when_chap) {
  data const& s = settings;
  // secret_ is also reachable through the registered list, so it changes under the list's lock.
  // The callers rebuild the files after this has returned and released it.
  zlb::os::mutex_guard g(arena_.ppp_passwords.lock);
  if (s.auth_mode == 0) {
    secret_.in_use = false;
    return true;
  }
  if (pppd_word(s.username).empty() || !printable(s.password)) return false;
  secret_.in_use = true;
  secret_.flags = s.auth_mode == 1 ? zt::qnv::ppp::password_entry::PAP : zt::qnv::ppp::password_entry::CHAP;
  // Only mode 2 can be reversed: with the argument true it yields CHAP and REVERSE, while PAP and
  // other CHAP values ignore the argument.
  if (reversed_when_chap && s.auth_mode == 2) secret_.flags |= zt::qnv::ppp::password_entry::REVERSE;
  secret_.client = s.username;
  // Must equal the serialN given as name or remotename in the options, since pppd picks the secret
  // by that pair of names.
  secret_.server = numbered("serial%d", port_);
  secret_.secret = s.password;
  return true;
}

bool endpoint::write_chat_script() {
  // In mode 1 chat waits up to 60 s for CLIENT, then answers. Otherwise it sends CLIENT at once
  // and waits 1 s for CLIENTSERVER, repeating CLIENT up to three times: four sends, giving up
  // after about 4 s. The \c stops chat from adding a carriage return.
  std::string text = settings.dcc_mode == 1
                         ? "TIMEOUT 60\nCLIENT CLIENTSERVER\\c\n"
                         : "TIMEOUT 1\n'' CLIENT\\c CLIENTSERVER-CLIENT\\c-CLIENTSERVER-CLIENT\\c-CLIENTSERVER-CLIENT\\c-"
                           "CLIENTSERVER\n";
  return zt::qnv::write_new_file(numbered("/tmp/chat.serial%d", port_), text, FILE_MODE);
}

// A failure before the launch leaves state_ at restart_pending, so the timer brings the next
// attempt while requested_ holds.
void endpoint::initiate_ppp() {
  data const s = settings;
  const bool emulated = modem_emulated();
  auto fail = [&](char const* what) {
    report(what);
    close_pty();
    // A fault in the settings would come back at once: try again no sooner
    // than a restart would.
    if (!emulated && timer_ms_.load() < restart_ms) arm(restart_ms);
    // Last here too, and callers return straight after it: a stop may run inside this call.
    signal_failure();
  };

  if (!set_secret(s.auth_client)) {
    fail("error generating PPP config");
    return;
  }

  std::string device;
  if (emulated) {
    char name[128] = {};
    // The slave is kept open here as well: on Linux, reading the master fails while nobody holds
    // the slave, and readable would end the session before pppd had opened it.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      // close_pty, called by fail, must not close whatever a failed openpty left here.
      master_ = slave_ = -1;
      fail("PPP error generating proxy port");
      return;
    }
    set_cloexec(master_);
    set_cloexec(slave_);
    if (!zt::qnv::serial_raw_mode(master_)) {
      fail("PPP error preparing proxy port");
      return;
    }
    // readable reads until nothing is left; on a blocking master that last read would stall the
    // loop thread.
    zt::qnv::descriptor_nonblocking(master_, true);
    device = name;
  }
  // Bytes held for the previous pppd must not reach the new one.
  fill_ = 0;

  std::ostringstream o;
  zlb::serial::serial_stub* stub = controller_.get_serial_stub(port_);
  if (emulated) {
    o << device << "\n" << fallback_speed << "\n";
  } else {
    o << (stub ? stub->data().device : std::string()) << "\n";
    unsigned long speed = stub ? stub->data().speed : fallback_speed;
    if (speed == 0 || zlb::serserver::get_baud(static_cast<unsigned>(speed)) == 0) {
      std::cout << "SERIAL " << (port_ + 1) << ": speed " << speed << " not supported, " << fallback_speed
                << " used" << std::endl;
      speed = fallback_speed;
    }
    o << speed << "\n";
    int flow = stub ? stub->data().flow : zlb::serial::async::flow_none;
    // flow_both meets both conditions and writes both options.
    if (flow == zlb::serial::async::flow_hardware || flow == zlb::serial::async::flow_both) o << "crtscts\n";
    if (flow == zlb::serial::async::flow_software || flow == zlb::serial::async::flow_both) o << "xonxoff\n";
  }
  // With modem, pppd heeds the carrier and drives DTR; with local it ignores the modem control
  // lines.
  o << (s.ppp_mode == 1 ? "modem\n" : "local\n");
  o << "noccp\nnovj\nnovjccomp\n";
  if (s.debug) o << "debug\n";
  if (s.proxy_arp) o << "proxyarp\n";
  // The addresses are written below in either case; without these options pppd insists on them,
  // with them it accepts the peer's idea.
  if (!s.specify_local) o << "ipcp-accept-local\n";
  if (!s.specify_remote) o << "ipcp-accept-remote\n";
  // Fifteen requests 10 s apart let each negotiation go unanswered for about 150 s.
  o << "ipcp-max-configure 15\nipcp-max-failure 15\nipcp-restart 10\n";
  o << "lcp-max-configure 15\nlcp-max-failure 15\nlcp-restart 10\n";
  // A modem on the port takes precedence: dcc_mode is then ignored and no chat script is written.
  if (s.ppp_mode == 1) {
    o << "connect \"/bin/chat -v -f /etc/chat-dial-in\"\n";
  } else if (s.dcc_mode != 0) {
    o << "connect 'chat " << (s.debug ? "-v " : "") << "-f /tmp/chat.serial" << port_ << "'\n";
    if (!write_chat_script()) {
      fail("error generating PPP config");
      return;
    }
  }
  o << s.local.get_address_str() << ":" << s.remote.get_address_str() << "\n";
  o << "ms-dns " << s.local.get_address_str() << "\n";
  o << "unit " << (INTERFACE_BASE + port_) << "\n";
  if (s.auth_mode != 0) {
    // As server, pppd demands that the peer prove itself and calls itself serialN. As client,
    // serialN names the peer and the user name is its own.
    if (!s.auth_client) {
      o << (s.auth_mode == 1 ? "require-pap\n" : "require-chap\n");
      o << "name serial" << port_ << "\n";
    } else {
      o << "remotename serial" << port_ << "\n";
      o << "name " << pppd_word(s.username) << "\n";
    }
  }
  if (!zt::qnv::write_new_file(numbered("/tmp/options.serial%d", port_), o.str(), FILE_MODE)) {
    fail("error generating PPP config");
    return;
  }
  // Done only once the options are written, and before the launch, so that pppd finds its secret
  // when it authenticates.
  arena_.ppp_passwords.rebuild_files();

  runner_.start(numbered("ifconfig ppp%d down", INTERFACE_BASE + port_).c_str(), IFCONFIG_LIMIT_S, false);
  // The & returns control at once, so a failed start is not seen here; the check 5 s later finds
  // out.
  runner_.start((command_ + " &").c_str(), 0, false);
  state_ = launched;
  arm(launch_check_ms);
}

// If the names cannot be written, diald is not started, but the timer armed by start still reports
// the link.
void endpoint::start_dial_out() {
  if (!set_secret(true)) {
    report("error generating PPP config");
    return;
  }
  arena_.ppp_passwords.rebuild_files();
  diald::ppp_config config;
  config.auth = settings.auth_mode;
  config.credentials = &secret_;
  config.unit = INTERFACE_BASE + port_;
  config.local = settings.local;
  config.remote = settings.remote;
  zlb::serial::serial_stub* stub = controller_.get_serial_stub(port_);
  std::string device = stub ? stub->data().device : std::string();
  dialer_.start(port_, device.c_str(), config);
}

// ---- the link state ----

void endpoint::update_net_state() {
  const bool dial_out = function_in_force() == PPP_DIALOUT;
  if (!requested_.load() && !dial_out) return;
  zlb::serial::message m(zlb::serial::msg_connection_status);
  // The address stays zero unless the link is up; peer then fills it in under the interface's
  // lock.
  m.address = zlb::tcpip::address(0UL, 0);
  auto peer = [&] {
    if (!iface_) return;
    zlb::os::mutex_guard g(iface_->lock);
    m.address = iface_->peer_address;
  };
  if (dial_out) {
    int link = dialer_.get_dial_state();
    // Both must hold: an up link counts only while the diald process is being monitored.
    if (dialer_.get_process_state() == diald::PROCESS_MONITORING && link == diald::STATE_UP) {
      m.value = 1;
      m.value2 = 2;
      peer();
    } else if (link == diald::STATE_CONNECT || link == diald::STATE_START_LINK) {
      m.value = 1;
      m.value2 = 1;
    }
  } else {
    switch (state_.load()) {
      case link_up:
        m.value = 1;
        m.value2 = 2;
        peer();
        break;
      case launched:
      case running:
        m.value = 1;
        m.value2 = 1;
        break;
      default:
        break;
    }
  }
  status_message_out(m);
}

// ---- the pseudo-terminal ----

bool endpoint::get_event_set(int& fd, int& events) {
  if (master_ < 0) return false;
  fd = master_;
  events = zlb::async::readable_event | (fill_.load() > 0 ? zlb::async::writable_event : 0);
  return true;
}

bool endpoint::readable() {
  zlb::buffers::pool& pool = pool_ ? *pool_ : controller_.get_pool();
  // master_ is tested on each round because serial_data_out may lead to a stop, which closes the
  // pty.
  while (master_ >= 0) {
    zlb::buffers::handle h(pool);
    h.request(read_size, true);
    // With no buffer to be had, the data stays in the terminal for a later event.
    if (!h.holds_buffer()) return true;
    ssize_t n = ::read(master_, h[0], static_cast<std::size_t>(std::min(read_size, h.get_data_size())));
    if (n > 0) {
      // Set before the bytes go out, so an answer arriving during serial_data_out is already
      // written directly.
      reader_seen_ = true;
      h.set_data_fill(static_cast<int>(n));
      serial_data_out(h);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    // Reached on end of file as well as on real errors.
    errored();
    return true;
  }
  return true;
}

// Unlike pass_on, which leaves a failed write alone, this ends the session on an error that is not
// temporary.
bool endpoint::writable() {
  unsigned fill = fill_.load();
  if (master_ < 0 || fill == 0) return true;
  ssize_t n = ::write(master_, transmit_, fill);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    errored();
    return true;
  }
  std::memmove(transmit_, transmit_ + n, fill - static_cast<unsigned>(n));
  fill_ = fill - static_cast<unsigned>(n);
  return true;
}

// Not final: while requested_ holds, the termination leads to a new launch.
bool endpoint::errored() {
  terminate_ppp();
  return true;
}

}  // namespace zt::qnv::serial::ppp
