// The modem emulator's network side: its record, the destinations of a
// call, the answers to the network stub, the handshake and the external
// call handlers.
#include "zlb/serial/modem-net-pipe.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

#include "zlb/configs/field-table.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/mutex-guard.h"
#include "zlb/tcpip/resolver.h"

namespace zlb::serial::modem {

namespace {

constexpr int TCP_PROTOCOL = 6;
constexpr int TCP_TRANSPORT = 1;
// The answer to msg_tick_period. Ticks reach net_data_in as empty buffers, so a connect delay is
// only noticed as over at the next tick, up to a second late.
constexpr int TICK_US = 1000000;
constexpr unsigned long US_PER_S = 1000000UL;
// The stub asks again this soon after a destination failed, so that the
// next one is tried at once.
constexpr unsigned long NEXT_DESTINATION_US = 1000;
// A name being looked up: the stub is woken by the answer; this is only
// the fallback, past the look-up's own limit.
constexpr unsigned long LOOKUP_WAIT_US =
    (std::chrono::duration_cast<std::chrono::seconds>(zlb::tcpip::resolver::lookup_limit).count() + 1) * US_PER_S;
constexpr int MAX_PORT = 65535;
// A dialled address of digits only: four groups of three, then the port.
constexpr std::size_t DIGITS_ADDRESS = 17;

// Null gives an empty string. Trailing blanks stay, and they count when dial compares the result
// with the external handlers' dial strings.
std::string without_leading_blanks(char const* text) {
  if (!text) return {};
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// Zero stands for no port, and from_host reports a destination with port zero as unresolved. So
// 99999 becomes a failed try instead of a call to some other port.
int clamp_port(int p) { return p > MAX_PORT ? 0 : p; }

// A port past the last is none here, not the last.
zlb::configs::field_table fields(net_data& d) {
  using namespace zlb::configs;
  // The entries stand in the order in which finalise writes them to the record. The lambdas hold d
  // by reference, so the table must not outlive it.
  return {count('d', d.dial_mode),
          local_address('l', d.listen_address),
          other(
              'm', [&d](const char* v) { d.listen_address.set_port(clamp_port(read_count(v))); },
              [&d] { return std::to_string(d.listen_address.get_host_port()); }),
          count_flag('q', d.use_loopback),
          count_flag('n', d.listen),
          host('c', d.connect_address),
          other(
              'f',
              [&d](const char* v) {
                // The clamp has to come before the cast: 70000 cast straight to unsigned short
                // would wrap to 4464, a valid but wrong port.
                d.connect_address.port = static_cast<unsigned short>(clamp_port(read_count(v)));
              },
              [&d] { return std::to_string(d.connect_address.port); }),
          count_flag('s', d.handshake),
          other(
              'b', [&d](const char* v) { d.connect_delay = read_count(v); }, [&d] { return std::to_string(static_cast<unsigned>(d.connect_delay)); }),
          count('k', d.keepalive),
          count_flag('p', d.no_delay),
          other(
              'a', [&d](const char* v) { d.address_separator = static_cast<unsigned char>(read_count(v)); },
              [&d] { return std::to_string(d.address_separator); }),
          other(
              't', [&d](const char* v) { d.connect_timeout = read_count(v); }, [&d] { return std::to_string(static_cast<unsigned>(d.connect_timeout)); })};
}

}  // namespace

net_pipe::net_pipe(zlb::configs::agent& store, char const* port_name, zlb::buffers::pool& pool, zlb::os::mutex& m,
                   int port)
    : store_(store), pool_(pool), port_name_(port_name), mutex_(m) {
  // One port serves as the default for both listening and calling, until the record's m or f
  // replaces it.
  data_.listen_address = zlb::tcpip::address(0UL, static_cast<unsigned short>(port));
  data_.connect_address.port = static_cast<unsigned short>(port);
  data_.record.insert(store, ("ss-modem-em-net-" + port_name_).c_str(), "");
  // These three are bound to this object and stand in for an external handler's outputs while it
  // has the call; see activate.
  own_net_out_ = zlb::callbacks::make(&own_net_out_, *this, &net_pipe::handler_net_data_out);
  own_serial_out_ = zlb::callbacks::make(&own_serial_out_, *this, &net_pipe::handler_serial_data_out);
  own_status_out_ = zlb::callbacks::make(&own_status_out_, *this, &net_pipe::handler_status_message_out);
}

net_pipe::~net_pipe() = default;

// ---- records and the book ----

void net_pipe::read_record() { zlb::configs::read_fields(data_.record, fields(data_)); }

void net_pipe::CreateBaseConfigElements() {
  // Only a book made by initialise_phone_book gets the configuration calls. One lent through
  // set_phone_book is left alone, here and in the methods below.
  if (data_.owns_book) data_.book->CreateBaseConfigElements();
}

void net_pipe::CreateDynamicConfigElements() {
  if (data_.owns_book) data_.book->CreateDynamicConfigElements();
}

void net_pipe::CreateDynamicDynamicConfigElements() {
  if (data_.owns_book) data_.book->CreateDynamicDynamicConfigElements();
}

void net_pipe::ReadConfigurationElements() {
  {
    // The lock covers this object's own fields only and is given up before the book is called.
    mutex_guard g(mutex_);
    read_record();
  }
  if (data_.owns_book) data_.book->ReadConfigurationElements();
}

void net_pipe::finalise() {
  {
    mutex_guard g(mutex_);
    zlb::configs::write_fields(data_.record, fields(data_));
  }
  if (data_.owns_book) data_.book->finalise();
}

void net_pipe::initialise_phone_book(unsigned capacity) {
  // The book's records get the same name prefix as this port's own record. From here on
  // set_phone_book has no effect, because an owned book takes precedence.
  own_book_ = std::make_unique<phone_book>(store_, ("ss-modem-em-net-" + port_name_).c_str(), capacity);
  data_.book = own_book_.get();
  data_.owns_book = true;
}

void net_pipe::set_phone_book(phone_book* book) {
  if (data_.owns_book) return;
  // The pointer is borrowed, so the book must live as long as it is set here. Null is allowed:
  // phone book dialling then finds no destination.
  data_.book = book;
}

void net_pipe::register_external_handler(network_handler& handler, char const* dial_string) {
  // Only the handler's address is kept, so it must outlive its use here. A null dial string is
  // stored as an empty one.
  externals_.push_back({&handler, dial_string ? dial_string : ""});
}

// ---- dialling ----

int net_pipe::send(int code, int value) {
  message m(code);
  m.value = value;
  // The result is the receiver's answer; accept relies on it to learn whether the device took the
  // ring.
  return status_message_out(m);
}

// The text is first compared with the external handlers' dial strings, where the first exact match
// takes the call and no network connection is asked for. Otherwise the call's state is reset and
// msg_reconnect makes the stub ask connect for a destination.
void net_pipe::dial(char const* text) {
  std::string dialled = without_leading_blanks(text);
  for (auto& external : externals_)
    if (external.dial_string == dialled) {
      activate(external);
      return;
    }
  attempt_ = 0;
  dial_string_ = dialled;
  // On an outgoing call the handshake byte is awaited; on an incoming one it is sent, which accept
  // arranges.
  wait_for_handshake_ = data_.handshake;
  start_deadline_ = 0;
  send_handshake_ = false;
  state_ = session_calling;
  send(msg_reconnect);
}

// A name that fails to resolve still counts as a destination, only an unresolved one. That lets
// connect report it and go on to the next, where found::none would end the call.
net_pipe::found net_pipe::from_host(std::string const& host, unsigned short port, destination& d) {
  d.host = host;
  unsigned long ip = 0;
  switch (lookup(host, ip)) {
    case zlb::tcpip::resolver::state::pending:
      return found::pending;
    case zlb::tcpip::resolver::state::known:
      d.address = zlb::tcpip::address(ip, port);
      // A zero address or port can't be called, even if the look-up itself succeeded.
      d.resolved = ip != 0 && port != 0;
      return found::destination;
    default:
      d.resolved = false;
      return found::destination;
  }
}

net_pipe::found net_pipe::parse_dialled(std::string const& dialled, destination& d) {
  d.label = "parsed address";
  std::string text = dialled;
  auto separator = static_cast<char>(data_.address_separator);
  std::size_t at = data_.address_separator ? text.find(separator) : std::string::npos;
  if (at != std::string::npos) text[at] = ':';
  std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    std::string port = text.substr(colon + 1);
    // The limit of five digits keeps std::stoi within range. 99999 passes this check and is then
    // turned into 0 by clamp_port.
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    int p = digits ? clamp_port(std::stoi(port)) : 0;
    found f = from_host(zlb::tcpip::trim_blanks(text.substr(0, colon)), static_cast<unsigned short>(p), d);
    if (!digits) d.resolved = false;
    return f;
  }
  if (text.size() == DIGITS_ADDRESS &&
      std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    unsigned long ip = 0;
    bool valid = true;
    for (int group = 0; group < 4; ++group) {
      int byte = std::stoi(text.substr(static_cast<std::size_t>(group) * 3, 3));
      // The try is marked bad but parsing goes on, so that connect can name the dialled text in
      // its message.
      if (byte > 255) valid = false;
      ip = (ip << 8) | static_cast<unsigned long>(byte & 0xFF);
    }
    int port = std::stoi(text.substr(12));
    d.host = text;
    d.address = zlb::tcpip::address(ip, static_cast<unsigned short>(clamp_port(port)));
    d.resolved = valid && ip != 0 && port > 0 && port <= MAX_PORT;
    return found::destination;
  }
  // Text in neither form is no destination at all, so the call fails without a "Cannot connect"
  // line.
  return found::none;
}

// attempt_ selects the destination. The fixed and parsed modes have just one, at attempt 0; the
// phone book is indexed by it until the entry has no more addresses.
net_pipe::found net_pipe::find_destination(destination& d) {
  switch (data_.dial_mode) {
    case net_data::dial_fixed:
      if (attempt_ != 0 || data_.connect_address.host.empty()) return found::none;
      d.label = "fixed address";
      return from_host(data_.connect_address.host, data_.connect_address.port, d);
    case net_data::dial_parsed:
      if (attempt_ != 0) return found::none;
      return parse_dialled(dial_string_, d);
    case net_data::dial_phone_book: {
      if (!data_.book) return found::none;
      // The address is copied out while the book is locked, so the name look-up below runs without
      // holding the book's mutex. connect already holds mutex_ here, so the order is mutex_ first,
      // then the book's.
      zlb::tcpip::FQDNAddress where;
      {
        // The web pages change the book from their thread.
        zlb::os::mutex_guard g(data_.book->get_mutex());
        PhoneBookEntry const* entry = data_.book->GetEntry(dial_string_.c_str());
        ConnectAddressEntry const* a = entry ? entry->GetConnectAddress(static_cast<unsigned>(attempt_)) : nullptr;
        if (!a) return found::none;
        d.label = "phone book address";
        if (!entry->description.empty()) d.label += " " + entry->description;
        // With a description this gives "phone book address Office:main", without one "phone book
        // address :last".
        if (!a->text.empty()) d.label += (entry->description.empty() ? " :" : ":") + a->text;
        where = a->address;
      }
      return from_host(where.host, where.port, d);
    }
    default:
      return found::none;
  }
}

// The stub calls this for each try. False means there is nothing to connect; true with an invalid
// remote means ask again later. During a call being answered it returns true and leaves remote
// untouched.
bool net_pipe::connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
                       unsigned long& connect_timeout, unsigned long& reconnect_delay) {
  mutex_guard g(mutex_);
  connect_timeout = 0;
  if (data_.use_loopback)
    local = zlb::tcpip::address(c.get_loopback_ip().get_host_address(), 0);
  else
    local.invalidate();
  if (state_ == session_idle || state_ == session_active) {
    reconnect_delay = 0;
    return false;
  }
  if (state_ == session_answering) {
    reconnect_delay = 0;
    return true;
  }
  // Unresolved destinations are skipped within one call. The loop ends because each skip raises
  // attempt_, until find_destination has a usable address, a pending name or nothing left.
  for (;;) {
    destination d;
    found f = find_destination(d);
    // attempt_ is not raised here, so the next call asks for the same destination again.
    if (f == found::pending) {
      // Asked again once the name cache has the answer.
      remote.invalidate();
      reconnect_delay = LOOKUP_WAIT_US;
      return true;
    }
    if (f == found::none) {
      // The state is idle before the failure is reported, so the receiver of msg_call_failed finds
      // the call already over.
      state_ = session_idle;
      dial_string_.clear();
      reconnect_delay = 0;
      send(msg_call_failed, 0);
      return false;
    }
    ++attempt_;
    if (!d.resolved) {
      // A failed try, never a connection to 0.0.0.0: on to the next one.
      std::cout << "Modem Emulator " << port_name_ << ": Cannot connect to " << d.label << " (" << d.host << ")"
                << std::endl;
      continue;
    }
    std::cout << "Modem Emulator " << port_name_ << ": Connecting to " << d.label << " ("
              << d.address.get_addr_port_str() << ")" << std::endl;
    remote = d.address;
    connect_timeout = static_cast<unsigned long>(data_.connect_timeout) * US_PER_S;
    // If this connection fails, the stub comes back after this delay and gets the next
    // destination, or the end of the call.
    reconnect_delay = NEXT_DESTINATION_US;
    return true;
  }
}

bool net_pipe::listen(controller const& c, zlb::tcpip::address& local) {
  if (!data_.listen) return false;
  local = data_.listen_address;
  // Only the host part is replaced; the configured listening port stays.
  if (data_.use_loopback) local.set_address(c.get_loopback_ip().get_host_address());
  return true;
}

bool net_pipe::accept(zlb::tcpip::address&) {
  if (active_) return false;
  // The device is asked before any state changes, so a refused ring leaves a call in progress as
  // it was.
  if (send(msg_ring) == 0) return false;
  wait_for_handshake_ = false;
  dial_string_.clear();
  send_handshake_ = data_.handshake;
  start_deadline_ = 0;
  state_ = session_answering;
  return true;
}

// ---- the session ----

void net_pipe::arm_start_deadline() {
  start_deadline_ = 0;
  if (data_.connect_delay == 0) return;
  start_deadline_ = time_in_msecs() + static_cast<unsigned>(data_.connect_delay) * 1000U;
  // Zero means that no deadline is set. The millisecond counter wraps, so a sum of exactly 0 is
  // moved on by one millisecond.
  if (start_deadline_ == 0) start_deadline_ = 1;
}

void net_pipe::start_when_ready() {
  // A caller needs both the delay to be over and the handshake byte, in whichever order they come.
  // The answering side waits for the delay alone.
  bool ready = (state_ == session_calling && start_deadline_ == 0 && !wait_for_handshake_) ||
               (state_ == session_answering && start_deadline_ == 0);
  if (ready) start_session();
}

void net_pipe::start_session() {
  // Kept because the state is overwritten next, and what follows depends on which side of the call
  // this is.
  int was = state_;
  state_ = session_active;
  if (was == session_calling) dial_string_.clear();
  if (was == session_answering && send_handshake_) {
    send_handshake_ = false;
    zlb::buffers::handle h(pool_);
    h.request(1, true);
    if (h.holds_buffer()) {
      *h[0] = handshake_byte;
      h.set_data_fill(1);
      // The byte goes out before msg_session_start, so it is ahead of anything the device sends
      // once it is told of the session.
      net_data_out(h, nullptr);
    }
  }
  send(msg_session_start);
}

int net_pipe::status_message_in(message& m) {
  mutex_guard g(mutex_);
  switch (m.code) {
    case msg_ready:
      // On an incoming call a ready connection is not enough: the session waits for msg_answer
      // from the device.
      if (state_ != session_calling) break;
      [[fallthrough]];
    case msg_answer:
      arm_start_deadline();
      start_when_ready();
      break;
    case msg_connect_failed:
      // While calling, a failure is not passed on, as the phone book may hold another address.
      // connect reports the failed call when no destination is left.
      if (state_ == session_answering || state_ == session_active) {
        state_ = session_idle;
        send(msg_call_failed, m.value);
      }
      break;
    case msg_disconnected:
      if (state_ == session_answering || state_ == session_active) {
        state_ = session_idle;
        send(msg_session_end);
      }
      break;
    case msg_hang_up:
      // An external handler's call has no network connection of the modem's to close, so no
      // msg_close is sent.
      if (active_) {
        deactivate();
        break;
      }
      state_ = session_idle;
      dial_string_.clear();
      send(msg_close);
      break;
    case msg_tick_period:
      m.value = TICK_US;
      break;
    case msg_keepalive:
      m.value = data_.keepalive;
      break;
    case msg_transport:
      m.value = TCP_TRANSPORT;
      break;
    case msg_listen_port:
      if (data_.listen) {
        m.value = TCP_PROTOCOL;
        m.value2 = data_.listen_address.get_host_port();
      } else {
        m.value = 0;
      }
      break;
    case msg_send_backoff:
      send(msg_backoff, m.value);
      break;
    case msg_no_delay:
      m.value = data_.no_delay ? 1 : 0;
      break;
    case msg_dial:
      dial(m.text);
      break;
    default:
      break;
  }
  return 1;
}

void net_pipe::net_data_in(zlb::buffers::handle& h, zlb::tcpip::address*) {
  // An empty buffer is a tick, not data. The deadline is compared through a signed difference,
  // which stays right when the counter wraps.
  if (!h.holds_buffer() || h.get_data_fill() == 0) {
    // The once-a-second tick.
    if (start_deadline_ != 0 && static_cast<int>(time_in_msecs() - start_deadline_) >= 0) {
      start_deadline_ = 0;
      start_when_ready();
    }
    return;
  }
  if (state_ == session_calling && wait_for_handshake_) {
    // The answering side's byte: the far device answered. It is not data.
    wait_for_handshake_ = false;
    // The session starts before the rest of the buffer is passed on, so that without a connect
    // delay msg_session_start comes ahead of the first data.
    start_when_ready();
    int n = h.get_data_fill();
    if (n == 1) return;
    // "\x01hello" is 6 bytes, of which the last 5 move to the front. The ranges overlap, hence
    // memmove.
    std::memmove(h[0], h[1], static_cast<std::size_t>(n - 1));
    h.set_data_fill(n - 1);
  }
  serial_data_out(h);
}

void net_pipe::serial_data_in(zlb::buffers::handle& h) {
  if (active_)
    active_->handler->serial_data_in(h);
  else
    net_data_out(h, nullptr);
}

// ---- external call handlers ----

void net_pipe::activate(external_call_handler& external) {
  network_handler& h = *external.handler;
  // The handler's own outputs are kept so that deactivate can put them back.
  saved_net_out_ = h.installed_net_out();
  saved_serial_out_ = h.installed_serial_out();
  saved_status_out_ = h.installed_status_out();
  h.install_callbacks(own_net_out_, own_serial_out_, own_status_out_);
  active_ = &external;
  // The outputs and active_ are set before the start, so whatever the handler sends while starting
  // already goes to the modem.
  h.start();
  send(msg_session_start);
}

void net_pipe::deactivate() {
  // Makes it harmless to call without an external call, as stop may do.
  if (!active_) return;
  network_handler& h = *active_->handler;
  // The handler stops while the modem's outputs are still installed, so its last messages don't
  // reach its former owner.
  h.stop();
  h.install_callbacks(saved_net_out_, saved_serial_out_, saved_status_out_);
  active_ = nullptr;
  state_ = session_idle;
  dial_string_.clear();
  // Clears a connection status the handler may have raised during the call.
  message m(msg_connection_status);
  m.value = 0;
  status_message_out(m);
}

void net_pipe::stop() { deactivate(); }

// The call has no network peer, so the data is dropped and its buffer released here.
void net_pipe::handler_net_data_out(zlb::buffers::handle& h, zlb::tcpip::address*) { h.release(); }

void net_pipe::handler_serial_data_out(zlb::buffers::handle& h) { serial_data_out(h); }

// Only the end of the call and the connection status matter to the modem. Other requests, such as
// msg_restart_network, are answered with 1 and go no further.
int net_pipe::handler_status_message_out(message& m) {
  switch (m.code) {
    case msg_close:
      // The handler is detached first, so the device gets the cleared status and then the end of
      // the session. A second msg_close from the handler goes to its own restored output.
      deactivate();
      send(msg_session_end);
      return 1;
    case msg_connection_status:
      return status_message_out(m);
    default:
      return 1;
  }
}

}  // namespace zlb::serial::modem
