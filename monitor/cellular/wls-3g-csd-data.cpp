// The CSD settings records, the bearer-speed table and the ports' saved
// line speed with its worker.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/cellular/wls-3g-csd.h"
#include "zlb/configs/agent.h"
#include "zlb/os/time.h"
#include "zlb/serial/message.h"
#include "zlb/serserver/bauds.h"

namespace zt::qnv::wls_3g::csd {

// Keeps the CSD settings as short key=value texts and applies line-speed changes from a worker
// thread. data::read takes four stored records apart into the fields and data::write builds the
// texts again, so both sides must agree on the key letters. The speed table decides which bearer
// codes are accepted. A PersistentBaud hands a new speed to the one worker shared by all ports,
// which waits and then has it sent to the owning pipe as a message; query, save and reset send
// theirs directly.
char const* const short_states[5] = {"Offline", "Dialing", "Ringing", "Answering", "Online"};
// The index is also the numeric result code: for n = 3 matches_result takes a line containing "NO
// CARRIER" or a lone "3".
char const* const verbose_results[9] = {"OK",    "CONNECT",     "RING", "NO CARRIER", "ERROR",
                                        "UNKNOWN", "NO DIALTONE", "BUSY", "NO ANSWER"};

bool matches_result(std::string const& line, int n) {
  if (n < 0 || n > 8) return false;
  if (line.find(verbose_results[n]) != std::string::npos) return true;
  return line.size() == 1 && line[0] == static_cast<char>('0' + n);
}

namespace {

struct speed_row {
  int code;
  char const* text;
};
// A code has to be listed here to pass ConvertCbstSpeeds, and with it both "+CBST" and the stored
// "s" value.
constexpr speed_row SPEEDS[] = {{0, "autobaud"},        {7, "V.32 9600bps"},    {12, "V.34 9600bps"},
                                {14, "V.34 14400bps"},  {39, "V.120 9600bps"},  {43, "V.120 14400bps"},
                                {71, "V.110 9600bps"},  {75, "V.110 14400bps"}, {80, "V.110 28800bps"},
                                {81, "V.110 38400bps"}, {83, "V.110 56000bps"}};

// A whole decimal number (optionally signed); false for anything else.
bool number(std::string const& text, int& out) {
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // Trailing characters refuse the whole value, so "12x" is not 12, and out keeps what it had.
  if (*end != '\0') return false;
  out = static_cast<int>(v);
  return true;
}

template <class F>
void each_item(char const* text, F f, bool last_p = false) {
  if (!text) return;
  std::string s(text);
  std::size_t pos = 0;
  while (pos < s.size()) {
    // A password may hold semicolons, so here "p=" takes all the rest: "u=ab;p=x;y" yields "ab"
    // and "x;y".
    if (last_p && s.compare(pos, 2, "p=") == 0) {
      f('p', s.substr(pos + 2));
      return;
    }
    std::size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    if (item.size() >= 2 && item[1] == '=') f(item[0], item.substr(2));
    pos = end + 1;
  }
}

void fix_address(zlb::tcpip::address& a, char const* fallback) {
  if (!a.is_valid_and_nonzero()) a.set_address(fallback);
}

}  // namespace

char const* CbstSpeedsStr(int code) {
  for (auto const& r : SPEEDS)
    if (r.code == code) return r.text;
  return "INVALILD SPEED";
}

bool ValidateCbstSpeeds(int code) {
  for (auto const& r : SPEEDS)
    if (r.code == code) return true;
  return false;
}

bool ConvertCbstSpeeds(int code, CbstSpeeds& out) {
  if (!ValidateCbstSpeeds(code)) return false;
  out = static_cast<CbstSpeeds>(code);
  return true;
}

// ---- records ----

data::data() : local("10.100.100.1"), remote("10.100.100.2") {}

void data::insert(zlb::configs::agent& store) {
  config.insert(store, "csd-config", "");
  mux_params.insert(store, "csd-mux-params", "");
  ppp_params.insert(store, "csd-ppp-params", "");
  ppp_userpass.insert(store, "csd-ppp-userpass", "");
}

void read_config(char const* text, data& d) {
  each_item(text, [&](char k, std::string const& v) {
    int n = 0;
    // A value that is no number is passed over and the field keeps what it held, as does a field
    // whose key is absent.
    if (!number(v, n)) return;
    if (k == 'm') d.mode = n;
    if (k == 'i') d.fixed_port = n;
    if (k == 's') {
      CbstSpeeds s{};
      // An unlisted code falls back to 0, autobaud. Saved and current start out equal; "+CBST"
      // later changes current alone.
      if (!ConvertCbstSpeeds(n, s)) s = CbstSpeeds{};
      d.bearer.saved = d.bearer.current = s;
    }
  });
}

void read_mux(char const* text, data& d) {
  each_item(text, [&](char k, std::string const& v) {
    int n = 0;
    if (!number(v, n)) return;
    switch (k) {
      case 'p': d.mux_prompt = n != 0; break;
      case 'd': d.escape_enabled = n != 0; break;
      // Kept as a decimal code, "c=43" for '+'. mux_text goes through unsigned char so that codes
      // above 127 are not written as negative numbers.
      case 'c': d.escape_char = static_cast<char>(n); break;
      case 'e': d.escape_guard_s = n; break;
      case 'm': d.default_port = n; break;
      case 'n': d.hold_threshold = n; break;
      case 'o': d.default_timeout_s = n; break;
      default: break;
    }
  });
}

void read_ppp(char const* text, data& d) {
  // Without a stored choice the server asks for CHAP.
  d.auth = 2;
  each_item(text, [&](char k, std::string const& v) {
    int n = 0;
    switch (k) {
      case 'l': d.local.set_address(v); break;
      case 'r': d.remote.set_address(v); break;
      case 'p': if (number(v, n)) d.proxy_arp = n != 0; break;
      case 'a': if (number(v, n)) d.auth = n; break;
      case 'e': if (number(v, n)) d.keep_local = n != 0; break;
      case 'f': if (number(v, n)) d.keep_remote = n != 0; break;
      default: break;
    }
  });
  // Done after the items, so that an absent or zero address ends up as the default.
  fix_address(d.local, "10.100.100.1");
  fix_address(d.remote, "10.100.100.2");
}

void read_userpass(char const* text, data& d) {
  each_item(
      text,
      [&](char k, std::string const& v) {
        if (k == 'u') d.user = v;
        if (k == 'p') d.password = v;
      },
      true);
}

std::string config_text(data const& d) {
  char t[96];
  std::snprintf(t, sizeof t, "m=%d;i=%d;s=%d", d.mode, d.fixed_port, static_cast<int>(d.bearer.saved));
  return t;
}

std::string mux_text(data& d) {
  // Corrects d itself, not just the text: 0 becomes 50 and 9000 becomes 8192. read_mux does not
  // check these ranges.
  if (d.hold_threshold <= 0) d.hold_threshold = 50;
  if (d.hold_threshold > 8192) d.hold_threshold = 8192;
  if (d.default_timeout_s <= 0) d.default_timeout_s = 15;
  char t[128];
  std::snprintf(t, sizeof t, "p=%d;d=%d;c=%d;e=%d;m=%d;n=%d;o=%d", d.mux_prompt ? 1 : 0, d.escape_enabled ? 1 : 0,
                static_cast<int>(static_cast<unsigned char>(d.escape_char)), d.escape_guard_s, d.default_port,
                d.hold_threshold, d.default_timeout_s);
  return t;
}

std::string ppp_text(data& d) {
  fix_address(d.local, "10.100.100.1");
  fix_address(d.remote, "10.100.100.2");
  return "l=" + d.local.get_address_str() + ";r=" + d.remote.get_address_str() + ";p=" +
         std::to_string(d.proxy_arp ? 1 : 0) + ";a=" + std::to_string(d.auth) +
         ";e=" + std::to_string(d.keep_local ? 1 : 0) + ";f=" + std::to_string(d.keep_remote ? 1 : 0);
}

void data::read() {
  read_config(config.peek(), *this);
  read_mux(mux_params.peek(), *this);
  read_ppp(ppp_params.peek(), *this);
  read_userpass(ppp_userpass.peek(), *this);
}

void data::write() {
  config.set(config_text(*this).c_str());
  mux_params.set(mux_text(*this).c_str());
  ppp_params.set(ppp_text(*this).c_str());
  // The password must stay last, because read_userpass takes everything after "p=" as its value.
  ppp_userpass.set(("u=" + user + ";p=" + password).c_str());
}

// ---- the saved line speed ----

// One change at a time for all ports: `slot` is taken by SetCurrent and
// given back by the worker once the change is applied.
struct PersistentBaud::worker {
  std::binary_semaphore slot{1};
  std::binary_semaphore wake{0};
  std::atomic<PersistentBaud*> active{nullptr};
  zlb::os::thread<worker> thread;

  void body() {
    for (;;) {
      wake.acquire();
      if (PersistentBaud* p = active.exchange(nullptr)) {
        // After the emulator's "OK" has gone out at the old speed.
        zlb::os::delay(100000);
        p->SetExecute();
      }
      // Given back even when no port was set; without this SetCurrent would refuse from then on.
      slot.release();
    }
  }
};

PersistentBaud::worker& PersistentBaud::the_worker() {
  // Runs for the life of the process; never destroyed under a waiting thread.
  static worker* w = [] {
    auto* made = new worker;
    made->thread.insert("PersistentBaud", *made, &worker::body, 200, 4096, 0);
    return made;
  }();
  return *w;
}

// Starts the shared thread with the first port, before a change can be asked for.
PersistentBaud::PersistentBaud(ext_pipe& owner) : owner_(owner) { the_worker(); }

bool PersistentBaud::SetCurrent(int baud) {
  // 0 is let through without a lookup; other speeds must be known to get_baud.
  if (baud < 0 || (baud != 0 && zlb::serserver::get_baud(static_cast<unsigned>(baud)) == 0)) {
    // A refused call also withdraws this port's earlier change if the worker has not taken it yet.
    pending_ = -1;
    return false;
  }
  worker& w = the_worker();
  // The worker applies a change under the loop's guard, so the loop thread
  // must never wait here for an earlier change: that one is refused.
  if (!w.slot.try_acquire()) {
    pending_ = -1;
    return false;
  }
  pending_ = baud;
  // pending_ is stored before this and wake released last, so the worker finds both values when it
  // wakes. It holds a bare pointer through its delay, so this object must outlive that.
  w.active = this;
  w.wake.release();
  return true;
}

void PersistentBaud::SetExecute() {
  // Takes the value and leaves -1 in one step, so a change is sent once. Finding -1 means another
  // call withdrew it during the delay.
  int p = pending_.exchange(-1);
  if (p == -1) return;
  zlb::serial::message m(zlb::serial::msg_saved_speed);
  // value selects the operation: 0 sets, 1 reads, 2 saves, 3 resets. value2 carries the speed or
  // the result.
  m.value = 0;
  m.value2 = p;
  owner_.send_status(m);
}

int PersistentBaud::GetCurrent() {
  // Asking for the speed withdraws a change that is still waiting.
  pending_ = -1;
  zlb::serial::message m(zlb::serial::msg_saved_speed);
  m.value = 1;
  owner_.send_status(m);
  // The answer is read from m itself, so the message has to be handled before send_status returns.
  return m.value2;
}

bool PersistentBaud::SaveCurrentAsPersistent() {
  pending_ = -1;
  zlb::serial::message m(zlb::serial::msg_saved_speed);
  m.value = 2;
  owner_.send_status(m);
  return m.value2 != 0;
}

void PersistentBaud::Reset() {
  pending_ = -1;
  zlb::serial::message m(zlb::serial::msg_saved_speed);
  m.value = 3;
  owner_.send_status(m);
}

}  // namespace zt::qnv::wls_3g::csd
