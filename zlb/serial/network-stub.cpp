// The network stub: a port's network handlers, its listener and its one
// connection, and the status messages 100 to 115.
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "zlb/dump/report.h"
#include "zlb/os/time.h"
#include "zlb/serial/built-in-handlers.h"
#include "zlb/serial/controller-stubs-polled.h"
#include "zlb/serial/controller.h"

namespace zlb::serial {

namespace {

// Runs one port's network side as a state machine: data_.state is 0 when idle, 1 while dialling
// and 2 once connected. start() only arms a timer; the first timeout() after it starts the
// selected handler and has it listen, dial or open a UDP socket. Later timeouts mean a retry, a
// redial or a tick, depending on the state. Received bytes go to the handler, which sends its own
// through the callbacks given to it in add_handler(). Connection events reach it as status
// messages, and it answers questions in the same message.
constexpr int FIRST_TIMEOUT_MS = 1;
// A UDP socket that could not be set up is tried again this often.
constexpr int UDP_RETRY_MS = 5000;
constexpr int DATAGRAM_TRANSPORT = 2;

// Gives at least 1, because a timeout of 0 switches the timer off: 500 us becomes 1 ms, 45000000
// us becomes 45000 ms.
int milliseconds(unsigned long us) { return static_cast<int>(std::clamp<unsigned long>(us / 1000, 1, INT_MAX)); }

}  // namespace

network_stub::network_stub(zlb::configs::agent& store, controller& c, zlb::async::core& loop,
                           zlb::buffers::pool& pool, zlb::os::mutex& m, int port_number, char const* name)
    : store_(store),
      port_(port_number),
      controller_(&c),
      loop_(&loop),
      pool_(&pool),
      mutex_(&m),
      listener_(*this),
      connection_(*this, pool),
      waker_(*this) {
  data_.name = name;
  serial_out_ = zlb::callbacks::make(&serial_out_, *this, &network_stub::serial_data_out);
  network_out_ = zlb::callbacks::make(&network_out_, *this, &network_stub::net_data_out);
  status_ = zlb::callbacks::make(&status_, *this, &network_stub::status_message);
  loop.insert_client(listener_);
  loop.insert_client(connection_);
  loop.insert_client(waker_);
}

network_stub::~network_stub() {
  // The resolver is shared by the whole process and may still hold the waker that add_handler()
  // handed out, so it must let go before the waker is destroyed.
  zlb::tcpip::resolver::instance().forget(&waker_);
  loop_->remove_client(listener_);
  loop_->remove_client(connection_);
  loop_->remove_client(waker_);
}

void network_stub::add_handler(int number, network_handler& h) {
  h.install_callbacks(network_out_, serial_out_, status_);
  h.install_resolver_waiter(&waker_);
  handlers_.push_back({number, &h});
}

void network_stub::initialise_handler(int number) {
  // A number already registered keeps its handler, so a custom one inserted earlier is not
  // replaced.
  if (get_handler(number)) return;
  auto h = make_network_handler(number, store_, get_name(), *pool_, *mutex_, port_);
  if (!h) return;
  add_handler(number, *h);
  owned_handlers_.push_back(std::move(h));
}

// The handler stays the caller's and must outlive its use here. With a duplicate number,
// get_handler() finds the one registered first.
void network_stub::insert_custom_handler(int number, network_handler& h) { add_handler(number, h); }

network_handler* network_stub::get_handler(int number) const {
  for (auto const& w : handlers_)
    if (w.number == number) return w.handler;
  return nullptr;
}

bool network_stub::query_handler(int number) const { return number == 0 || get_handler(number) != nullptr; }

bool network_stub::select_handler(int number) {
  // A redial still waiting belongs to the handler being replaced, so a new number cancels it;
  // selecting the same number again leaves it running.
  if (number != handler_number_) {
    reconnect_pending_ = false;
    connection_.set_timeout(0);
  }
  network_handler* h = number == 0 ? nullptr : get_handler(number);
  if (number != 0 && !h) return false;
  handler_ = h;
  handler_number_ = number;
  return true;
}

void network_stub::CreateBaseConfigElements() {
  for (auto const& w : handlers_) w.handler->CreateBaseConfigElements();
}

void network_stub::CreateDynamicConfigElements() {
  for (auto const& w : handlers_) w.handler->CreateDynamicConfigElements();
}

void network_stub::CreateDynamicDynamicConfigElements() {
  for (auto const& w : handlers_) w.handler->CreateDynamicDynamicConfigElements();
}

void network_stub::ReadConfigurationElements() {
  for (auto const& w : handlers_) w.handler->ReadConfigurationElements();
}

void network_stub::finalise() {
  for (auto const& w : handlers_) w.handler->finalise();
}

bool network_stub::get_use_loopback() const { return handler_ && handler_->get_use_loopback(); }

bool network_stub::listen_port(int& protocol, int& port) {
  if (!handler_ || handler_number_ < network_raw || handler_number_ > network_telnet) return false;
  message m(msg_listen_port);
  handler_->status_message_in(m);
  // The raw handler as a TCP server on 5001 answers 6 and 5001. With 0 there is no port to report,
  // and the caller's variables stay untouched.
  if (m.value == 0) return false;
  protocol = m.value;
  port = m.value2;
  return true;
}

// The handler answers by overwriting the value, so a question it ignores returns the value passed
// in, by default 0.
int network_stub::send(int code, zlb::tcpip::address const* peer, int value) {
  if (!handler_) return 0;
  message m(code);
  m.value = value;
  if (peer) m.address = *peer;
  handler_->status_message_in(m);
  return m.value;
}

void network_stub::start() {
  zlb::async::core::guard g(*loop_);
  if (data_.started) return;
  data_.started = true;
  if (handler_) {
    set_up_ = false;
    connection_.set_timeout(FIRST_TIMEOUT_MS);
    data_.status_valid = false;
  } else {
    listener_.stop();
    client_error();
  }
}

void network_stub::stop() {
  zlb::async::core::guard g(*loop_);
  if (!data_.started) return;
  data_.started = false;
  listener_.stop();
  // Must come before the handler's stop(), so that it still hears how its connection ended, and
  // before the clearing below, because this call may itself arm a redial.
  client_error();
  // Nothing reconnects a stopped port.
  reconnect_pending_ = false;
  udp_retry_ = false;
  set_up_ = false;
  connection_.set_timeout(0);
  if (handler_) handler_->stop();
  data_.status_valid = false;
}

void network_stub::write(zlb::buffers::handle& h) {
  if (handler_) handler_->serial_data_in(h);
}

int network_stub::status_message_in(message& m) { return handler_ ? handler_->status_message_in(m) : 1; }

network_data network_stub::get_network_data() {
  zlb::async::core::guard g(*loop_);
  return data_;
}

void network_stub::set_up() {
  zlb::tcpip::address local, remote;
  message m(msg_transport);
  handler_->status_message_in(m);
  if (m.value == DATAGRAM_TRANSPORT) {
    // The result and the times are not used: a UDP port is always "up".
    unsigned long connect_timeout = 0, delay = 0;
    handler_->connect(*controller_, local, remote, connect_timeout, delay);
    if (!connection_.connect_udp(local, remote)) {
      // The state stays 0, which is where timeout() looks for this flag and runs set_up() again.
      udp_retry_ = true;
      connection_.set_timeout(UDP_RETRY_MS);
    }
    return;
  }
  if (handler_->listen(*controller_, local)) listener_.start(local);
  // Runs for listening ports too, since a handler may do both; its connect() decides whether to
  // dial.
  connect_now();
}

void network_stub::connect_now() {
  if (!handler_) return;
  zlb::tcpip::address local, remote;
  unsigned long connect_timeout = 0;
  if (!handler_->connect(*controller_, local, remote, connect_timeout, reconnect_delay_)) return;
  // Set before the attempt, so that client_error() reports a failure as msg_connect_failed.
  data_.state = 1;
  connection_.connect_tcp(local, remote, connect_timeout);
}

void network_stub::timeout() {
  if (!set_up_) {
    data_.state = 0;
    connection_.set_timeout(0);
    reconnect_delay_ = 0;
    if (!handler_) return;
    handler_->start();
    set_up_ = true;
    udp_retry_ = false;
    set_up();
    return;
  }
  if (data_.state == 0) {
    if (udp_retry_) {
      udp_retry_ = false;
      if (handler_) set_up();
      return;
    }
    // A timer that fires while idle with nothing pending has no work.
    if (!reconnect_pending_) return;
    reconnect_pending_ = false;
    if (!handler_) {
      ZLB_ASSERT(handler_ != nullptr);
      return;
    }
    connect_now();
    return;
  }
  if (!handler_) return;
  // Past the idle state the timer is the handler's tick: a buffer filled with 0 bytes and no
  // sender. When the pool has no buffer, this tick is skipped.
  zlb::buffers::handle tick(*pool_);
  tick.request(1, true);
  if (!tick.holds_buffer()) return;
  tick.set_data_fill(0);
  handler_->net_data_in(tick, nullptr);
}

void network_stub::client_read(zlb::buffers::handle& h, zlb::tcpip::address* from) {
  if (handler_) handler_->net_data_in(h, from);
}

void network_stub::client_connect(zlb::tcpip::address const& peer) {
  if (!handler_) {
    connection_.stop();
    return;
  }
  message m(msg_connected);
  m.address = peer;
  handler_->status_message_in(m);
  data_.state = 2;
  data_.peer = peer;
  // Sent only after state and peer are recorded, because a handler may write its waiting data as
  // soon as it hears this.
  m.code = msg_ready;
  handler_->status_message_in(m);
  data_.connect_time = zlb::os::uptime();
  // The period is in microseconds; 0 or less means no ticks.
  int tick = send(msg_tick_period);
  if (tick > 0)
    connection_.set_timeout(milliseconds(static_cast<unsigned long>(tick)));
  else
    connection_.set_timeout(0);
  int keepalive = send(msg_keepalive);
  connection_.enable_keepalive(keepalive > 0 ? static_cast<unsigned long>(keepalive) : 0);
  connection_.enable_tcp_nodelay(send(msg_no_delay) != 0);
}

void network_stub::client_error() {
  connection_.stop();
  if (data_.state == 1)
    send(msg_connect_failed);
  else if (data_.state == 2)
    send(msg_disconnected);
  // The delay serves one redial and is then cleared; connect_now() has the handler supply it
  // afresh. With 0 the port stays idle until something else dials or calls.
  if (reconnect_delay_ != 0) {
    reconnect_pending_ = true;
    connection_.set_timeout(milliseconds(reconnect_delay_));
    reconnect_delay_ = 0;
  } else {
    reconnect_pending_ = false;
    connection_.set_timeout(0);
  }
  data_.state = 0;
}

void network_stub::incoming_listen(int descriptor, zlb::tcpip::address& peer) {
  // A refused caller's descriptor is closed here; an accepted one passes to the connection, where
  // it takes the place of a connection already up.
  if (!handler_ || !handler_->accept(peer)) {
    ::close(descriptor);
    return;
  }
  connection_.attach(descriptor, peer);
  if (connection_.state() != connection_client::connected) return;
  data_.state = 2;
  send(msg_accepted, &peer);
  data_.peer = peer;
}

void network_stub::serial_backoff(bool on) { send(msg_send_backoff, nullptr, on ? 1 : 0); }

bool network_stub::serial_ready() const { return controller_->serial_side_ready(port_); }

// Only shortens a wait already armed by client_error(): timeout() then finds the pending redial
// and dials.
void network_stub::on_resolved() {
  // A connection that failed for want of an address is tried again at once.
  if (set_up_ && data_.state == 0 && reconnect_pending_) connection_.set_timeout(FIRST_TIMEOUT_MS);
}

void network_stub::serial_data_out(zlb::buffers::handle& h) { controller_->network_data_to_serial(port_, h); }

void network_stub::net_data_out(zlb::buffers::handle& h, zlb::tcpip::address* to) { connection_.write(h, to); }

int network_stub::status_message(message& m) {
  // This range test relies on the numeric order of the codes: those outside it belong to the
  // controller.
  if (m.code < msg_connect_failed || m.code > msg_no_delay) return controller_->network_status_message(port_, m);
  switch (m.code) {
    case msg_reconnect:
      // Ends the present connection first, so the handler hears of it, then dials without waiting
      // for the delay.
      client_error();
      connect_now();
      break;
    case msg_close:
      client_error();
      break;
    case msg_restart_network:
      stop();
      // Set-up runs again from the timer and asks for the transport anew, so a port can change
      // between TCP and UDP here.
      start();
      break;
    case msg_connection_status:
      data_.status_valid = m.value != 0;
      if (data_.status_valid) {
        // Stamped only on entering state 2, so a later report with another address keeps the
        // original time.
        if (m.value2 == 2 && data_.status_state != 2) data_.status_time = zlb::os::uptime();
        data_.status_state = m.value2;
        data_.status_address = m.address;
      }
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace zlb::serial
