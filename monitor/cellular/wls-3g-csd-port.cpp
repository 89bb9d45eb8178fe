// The CSD port handler (a port's network handler 100) and the CSD PPP
// server, pppd on a pseudo-terminal joined to the call.
//
// options.csd is made afresh, owner-only; the user and password reach only
// the secrets files, never the options or the log.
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

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-csd.h"
#include "monitor/file-writer.h"
#include "monitor/network/interface-data.h"
#include "monitor/network/interface-manager.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/time.h"
#include "zlb/serial/message.h"

namespace zt::qnv::wls_3g::csd {

namespace {
// Carries a call's bytes between the call pipe and its two kinds of user: a serial port, and a
// pppd that serves the caller. The port side turns pipe events into serial status messages, and
// the port's dial, answer and hang-up messages into calls on the pipe. The PPP side opens a
// pseudo-terminal, writes the options, starts pppd on the slave end and moves bytes through the
// master end. A timer then drives its state, from starting through waiting to connected and from
// stopping to ended, finding pppd by its command line at each check.
constexpr int UNIT = 6;
constexpr mode_t OPTIONS_MODE = 0600;
constexpr char const* PPPD_LINE = "/bin/pppd file /tmp/config/options.csd";

bool printable_word(std::string const& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}
}  // namespace

// ---- ext_pipe ----

ext_pipe::ext_pipe(data_pipe& pipe, zlb::configs::agent& store, int port, zlb::buffers::pool* pool, zlb::os::mutex& m)
    : speed_(*this), pipe_(pipe), pool_(pool), mutex_(m), port_(port) {
  char key[32];
  std::snprintf(key, sizeof key, "csd-port-%d", port);
  element_.insert(store, key, "");
}

void ext_pipe::ReadConfigurationElements() {
  char const* t = element_.peek();
  // A record without a leading e= leaves the flag as it was. A non-zero number counts as on, so
  // e=2 is read as true and finalise() writes it back as e=1.
  if (t && std::strncmp(t, "e=", 2) == 0) emulate_ = std::atoi(t + 2) != 0;
}

void ext_pipe::finalise() {
  char t[16];
  std::snprintf(t, sizeof t, "e=%d", emulate_.load() ? 1 : 0);
  element_.set(t);
}

void ext_pipe::stop() { pipe_.event(port_, ev_hangup); }

void ext_pipe::serial_data_in(zlb::buffers::handle& h) {
  if (h.holds_buffer() && h.get_data_fill() > 0)
    pipe_.payload_data_in(port_, reinterpret_cast<unsigned char const*>(h[0]), h.get_data_fill());
  h.release();
}

int ext_pipe::status_message_in(zlb::serial::message& m) {
  // The port's requests run under the call pipe's lock, as its own changes do.
  zlb::os::mutex_guard g(mutex_);
  switch (m.code) {
    case zlb::serial::msg_hang_up: pipe_.event(port_, ev_hangup); break;
    case zlb::serial::msg_dial: pipe_.dial_request(port_, m.text ? m.text : ""); break;
    case zlb::serial::msg_answer: pipe_.event(port_, ev_answer); break;
    default: break;
  }
  return 1;
}

// Failures share one message and differ in its value: no answer gives 0, busy 7, and a hang-up its
// own code, with a negative code sent as 0. Events outside the switch send nothing.
void ext_pipe::event(events e, int code) {
  zlb::serial::message m(0);
  switch (e) {
    case ev_ring: m.code = zlb::serial::msg_ring; break;
    case ev_no_answer: m.code = zlb::serial::msg_call_failed; m.value = 0; break;
    case ev_busy: m.code = zlb::serial::msg_call_failed; m.value = 7; break;
    case ev_connected: m.code = zlb::serial::msg_session_start; break;
    case ev_hangup: m.code = zlb::serial::msg_call_failed; m.value = code >= 0 ? code : 0; break;
    default: return;
  }
  status_message_out(m);
}

void ext_pipe::session_start() {
  zlb::serial::message m(emulate_.load() ? zlb::serial::msg_ring : zlb::serial::msg_session_start);
  status_message_out(m);
}

void ext_pipe::session_stop() {
  zlb::serial::message m(zlb::serial::msg_session_end);
  status_message_out(m);
}

// A chunk that cannot be copied into a pooled buffer is dropped whole, not cut short.
void ext_pipe::payload_data_in(char const* bytes, int length) {
  if (pool_ == nullptr || length <= 0) return;
  zlb::buffers::handle h(*pool_);
  try {
    h.copy(bytes, length);
  } catch (...) {
    std::cout << "Warning: buffer overflow - dropping data" << std::endl;
    return;
  }
  serial_data_out(h);
}

// ---- ppp_client ----

ppp_client::ppp_client(data_pipe& pipe, arena* a) : pipe_(pipe), arena_(a) {
  // The part of PPPD_LINE after the program name is appended to the unit's path, so the string
  // that launches pppd is also the one check_process() looks for.
  command_ = zt::platform::unit_path("/bin/pppd") + (PPPD_LINE + std::strlen("/bin/pppd"));
  // Without an arena there is no runner and no interface: the options are still written, but no
  // pppd is launched and the state cannot pass beyond waiting.
  if (a != nullptr) {
    runner_ = std::make_unique<process>();
    iface_ = a->interfaces.register_interface(UNIT, "WLS CSD", "ppp6", interface::CLASS_DIAL, false);
    a->ppp_passwords.register_entry(&secret_);
  }
}

ppp_client::~ppp_client() {
  if (auto* c = get_core()) c->remove_client(*this);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (arena_ != nullptr) {
    // The password handler was given the address of this member, so the entry is withdrawn before
    // the object goes.
    zt::qnv::ppp::password_handler::deregister_entry(&secret_);
    arena_->interfaces.delete_interface(UNIT);
  }
}

void ppp_client::log(std::string const& text) const { std::cout << label_ << " / CSD: " << text << std::endl; }

bool ppp_client::pppd_runs() const { return zt::qnv::check_process(command_.c_str()) != 0; }

std::string ppp_client::options_text(data const& d, std::string const& slave) {
  std::string o = slave + "\n19200\n";
  if (!d.keep_local) o += "ipcp-accept-local\n";
  if (!d.keep_remote) o += "ipcp-accept-remote\n";
  o += "name csddialup\nlocal\nnoccp\nnovj\nnovjccomp\n";
  o += d.local.get_address_str() + ":" + d.remote.get_address_str() + "\n";
  if (d.proxy_arp) o += "proxyarp\n";
  o += "ms-dns " + d.local.get_address_str() + "\n";
  o += "unit " + std::to_string(UNIT) + "\n";
  o += "ipcp-max-configure 15\nipcp-max-failure 15\nipcp-restart 10\n";
  o += "lcp-max-configure 15\nlcp-max-failure 15\nlcp-restart 10\n";
  if (d.auth == 1) o += "require-pap\n";
  if (d.auth != 0 && d.auth != 1) o += "require-chap\n";
  return o;
}

bool ppp_client::set_secret(data const& d, int chap_flags) {
  if (d.auth == 0) {
    secret_.in_use = false;
    return true;
  }
  // The secrets files hold one entry to a line, so a control character such as a newline in the
  // password would break the entry. A space is accepted in the password but not in the user name.
  if (!printable_word(d.user) || d.password.empty() ||
      std::any_of(d.password.begin(), d.password.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    log("PPP authentication needs a user name and a password");
    secret_.in_use = false;
    return false;
  }
  secret_.in_use = true;
  secret_.flags = d.auth == 1 ? zt::qnv::ppp::password_entry::PAP : chap_flags;
  secret_.client = d.user;
  secret_.server = "csddialup";
  secret_.secret = d.password;
  return true;
}

void ppp_client::start() {
  // A pppd left from an earlier session has the same command line, and pppd_runs() would take it
  // for the new one.
  if (int pid = zt::qnv::check_process(command_.c_str())) ::kill(pid, SIGKILL);
  running_ = true;
  startup_session();
}

// The exchange makes the shutdown run once per start. With wait, up to 25 delays are spent
// watching the state, which timeout() has to move meanwhile, and the result is true even when they
// run out.
bool ppp_client::stop(bool wait) {
  if (running_.exchange(false)) restart_session();
  if (!wait) return state_ == idle || state_ == ended;
  for (int i = 0; i < 25 && state_ != idle && state_ != ended; ++i) zlb::os::delay(2000000);
  return true;
}

void ppp_client::data_to_ppp(char const* bytes, int length) {
  if (length <= 0) return;
  // The queue is capped at 8192 bytes and the front of the chunk is kept: with 8000 queued, a
  // chunk of 300 loses its last 108.
  std::size_t room = 8192 - std::min<std::size_t>(out_.size(), 8192);
  if (static_cast<std::size_t>(length) > room) {
    std::cout << "Warning: buffer overflow - dropping data" << std::endl;
    length = static_cast<int>(room);
  }
  out_.insert(out_.end(), bytes, bytes + length);
}

void ppp_client::startup_session() {
  // The slave end is kept open as well: on Linux, reading a master whose slave nobody holds fails,
  // which would end the session before pppd had opened it.
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    master_ = slave_ = -1;
    log("PPP error generating proxy port");
    pipe_.ppp_session_error();
    return;
  }
  if (!zt::qnv::serial_raw_mode(master_)) {
    log("PPP error preparing proxy port");
    pipe_.ppp_session_error();
    return;
  }
  zt::qnv::descriptor_nonblocking(master_, true);
  out_.clear();
  data const& d = pipe_.settings;
  char name[128] = {};
  if (::ttyname_r(slave_, name, sizeof name) != 0) name[0] = '\0';
  // The login is checked first, so a missing one leaves no new options file behind.
  if (!set_secret(d, zt::qnv::ppp::password_entry::CHAP) || !zt::qnv::write_new_file(options_path, options_text(d, name), OPTIONS_MODE)) {
    log("error generating PPP config");
    // The order matters: restart_session() closes the pseudo-terminal but sets stopping and a
    // timer, and session_dead() then settles the state at ended with the timer off.
    restart_session();
    session_dead();
    return;
  }
  // pppd looks up the login in these files, so they are rebuilt before it is launched.
  if (arena_) arena_->ppp_passwords.rebuild_files();
  if (runner_) {
    runner_->start("ifconfig ppp6 down", 5, false);
    runner_->start((command_ + " &").c_str(), 0, false);
  }
  state_ = starting;
  set_timeout(5000);
}

void ppp_client::restart_session() {
  zt::qnv::kill_process(command_.c_str(), false);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  // Each check in the stopping state uses up one of these, so the tenth check that still finds
  // pppd sends SIGKILL.
  countdown_ = 10;
  state_ = stopping;
  set_timeout(1000);
}

void ppp_client::session_dead() {
  pipe_.ppp_session_error();
  state_ = ended;
  set_timeout(0);
}

bool ppp_client::timeout() {
  switch (state_.load()) {
    case starting:
      if (!pppd_runs()) {
        log("PPP server failed to start");
        session_dead();
      } else {
        state_ = waiting;
        set_timeout(1000);
      }
      break;
    case waiting:
      if (!pppd_runs()) {
        log("PPP server died");
        session_dead();
        break;
      }
      if (iface_ && iface_->link_up.load() == 1) {
        state_ = connected;
        std::string local, remote;
        {
          zlb::os::mutex_guard g(iface_->lock);
          local = iface_->current_address.get_address_str();
          remote = iface_->peer_address.get_address_str();
        }
        log("PPP server connected: L: " + local + ", R: " + remote);
      }
      set_timeout(3000);
      break;
    case connected:
      if (!pppd_runs()) {
        log("PPP server died");
        session_dead();
      }
      break;
    case stopping: {
      int pid = zt::qnv::check_process(command_.c_str());
      if (pid == 0) {
        session_dead();
      } else if (--countdown_ <= 0) {
        ::kill(pid, SIGKILL);
        session_dead();
      }
      break;
    }
    default:
      set_timeout(0);
      break;
  }
  return true;
}

bool ppp_client::get_event_set(int& fd, int& events) {
  if (master_ < 0) return false;
  fd = master_;
  // Writing is asked for only while bytes are queued, since an idle descriptor is nearly always
  // writable and would keep waking the loop.
  events = out_.empty() ? 1 : 3;
  return true;
}

bool ppp_client::readable() {
  char buf[128];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return errored();
  pipe_.payload_data_in(data_pipe::ppp_port, reinterpret_cast<unsigned char const*>(buf), static_cast<int>(n));
  return true;
}

bool ppp_client::writable() {
  if (out_.empty() || master_ < 0) return true;
  ssize_t n = ::write(master_, out_.data(), out_.size());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n < 0) return errored();
  // A short write keeps the rest: of 100 bytes with 60 taken, the last 40 wait for the next call.
  out_.erase(out_.begin(), out_.begin() + n);
  return true;
}

bool ppp_client::errored() {
  restart_session();
  return false;
}

}  // namespace zt::qnv::wls_3g::csd
