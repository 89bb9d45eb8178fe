// The serial stub: a port's line with its serial handlers and filters.
#include <algorithm>

#include "zlb/async/core.h"
#include "zlb/serial/built-in-handlers.h"
#include "zlb/serial/contain.h"
#include "zlb/serial/controller-stubs-polled.h"
#include "zlb/serial/controller.h"
#include "zlb/serserver/bauds.h"

namespace zlb::serial {

namespace {

// The saved-speed operations of code 211.
enum saved_speed_operations : int { speed_set = 0, speed_read = 1, speed_save = 2, speed_restore = 3 };

}  // namespace

// Runs a port's line and routes its data through the selected handler and filter. Bytes read go to
// the handler, then through the filter if there is one, and on to the controller; network data
// passes the filter first, then the handler, then the line. Handlers and filters reply through the
// callbacks made here, which add_handler and add_filter pass on, and status_message carries out
// their line requests. One timer serves the handler's delayed start, the reopening of a failed
// line, and the handler's and filter's ticks.
serial_stub::serial_stub(zlb::configs::agent& store, controller& c, zlb::async::core& loop, zlb::buffers::pool& pool,
                         zlb::os::mutex& m, int port_number, char const* name, char const* device)
    : async::port(store, pool, name, device, queue_limit),
      store_(store),
      port_(port_number),
      controller_(&c),
      loop_(&loop),
      mutex_(&m) {
  filter_to_serial_ = zlb::callbacks::make(&filter_to_serial_, *this, &serial_stub::filter_data_to_serial);
  serial_out_ = zlb::callbacks::make(&serial_out_, *this, &serial_stub::serial_data_out);
  filter_to_net_ = zlb::callbacks::make(&filter_to_net_, *this, &serial_stub::filter_data_to_net);
  network_out_ = zlb::callbacks::make(&network_out_, *this, &serial_stub::net_data_out);
  status_ = zlb::callbacks::make(&status_, *this, &serial_stub::status_message);
  loop.insert_client(*this);
}

serial_stub::~serial_stub() { loop_->remove_client(*this); }

void serial_stub::add_handler(int number, serial_handler& h) {
  h.install_callbacks(serial_out_, network_out_, status_);
  handlers_.push_back({number, &h});
}

void serial_stub::add_filter(int number, filter_handler& f) {
  f.install_callbacks(filter_to_net_, filter_to_serial_, status_);
  filters_.push_back({number, &f});
}

// Does nothing for a number that is already present or that make_serial_handler does not provide.
// The new handler is only registered; select_handler puts it to use.
void serial_stub::initialise_handler(int number) {
  if (get_handler(number)) return;
  auto h = make_serial_handler(number, store_, get_name(), *mutex_, *pool_);
  if (!h) return;
  add_handler(number, *h);
  owned_handlers_.push_back(std::move(h));
}

void serial_stub::initialise_filter(int number) {
  if (get_filter(number)) return;
  auto f = make_filter(number, store_, get_name(), *pool_);
  if (!f) return;
  add_filter(number, *f);
  // Unlike a new handler, a new filter is in use at once. The pointer is taken before the move
  // below empties f.
  filter_ = f.get();
  filter_number_ = number;
  owned_filters_.push_back(std::move(f));
}

// Lookups return the first match, so a custom handler added under a number already taken is not
// found by get_handler, though update and finalise still reach it.
void serial_stub::insert_custom_handler(int number, serial_handler& h) { add_handler(number, h); }

void serial_stub::insert_custom_filter(int number, filter_handler& f) { add_filter(number, f); }

serial_handler* serial_stub::get_handler(int number) const {
  for (auto const& w : handlers_)
    if (w.number == number) return w.handler;
  return nullptr;
}

filter_handler* serial_stub::get_filter(int number) const {
  for (auto const& w : filters_)
    if (w.number == number) return w.handler;
  return nullptr;
}

bool serial_stub::query_handler(int number) const { return number == 0 || get_handler(number) != nullptr; }

bool serial_stub::query_filter(int number) const { return number == 0 || get_filter(number) != nullptr; }

// Number 0 selects no handler. An unknown number returns false and leaves the current choice in
// place.
bool serial_stub::select_handler(int number) {
  serial_handler* h = number == 0 ? nullptr : get_handler(number);
  if (number != 0 && !h) return false;
  handler_ = h;
  handler_number_ = number;
  return true;
}

bool serial_stub::select_filter(int number) {
  filter_handler* f = number == 0 ? nullptr : get_filter(number);
  if (number != 0 && !f) return false;
  filter_ = f;
  filter_number_ = number;
  return true;
}

void serial_stub::update() {
  async::port::update();
  // Covers every registered handler, not just the selected one.
  for (auto const& w : handlers_) w.handler->update();
  for (auto const& w : filters_) w.handler->update();
}

void serial_stub::finalise() {
  async::port::finalise();
  for (auto const& w : handlers_) w.handler->finalise();
  for (auto const& w : filters_) w.handler->finalise();
}

// The handler is not started here: the timer is armed for 1 ms and the first timeout starts it.
void serial_stub::start() {
  zlb::async::core::guard g(*loop_);
  initial_state_setup();
  handler_started_ = false;
  line_wanted_ = false;
  last_armed_ = 1;
  set_timeout(1);
}

void serial_stub::stop() {
  zlb::async::core::guard g(*loop_);
  async::port::stop();
  if (handler_) handler_->stop();
  // Comes after the handler's stop, because a message sent from there can arm the timer again
  // through status_message.
  set_timeout(0);
  line_wanted_ = false;
}

// Arms the one timer for whichever tick is due first and notes the span in last_armed_, which
// timeout later subtracts. The least is 1, because 0 switches the timer off.
void serial_stub::rearm() {
  int t = tick_remaining_;
  if (filter_period_ != 0 && filter_remaining_ < t) t = filter_remaining_;
  t = std::max(t, 1);
  last_armed_ = t;
  set_timeout(t);
}

void serial_stub::open_line() {
  // Opening the line switches the filter's timer off, so a filter has to send msg_filter_timer
  // again after each open.
  filter_period_ = 0;
  tick_remaining_ = tick_ms;
  rearm();
  reset_timeout_on_read(true);
  async::port::start();
}

bool serial_stub::timeout() {
  contain("serserver " + get_name(), lines_, [&] {
    if (!handler_started_) {
      // Switched off before the handler starts, because its start can open the line and arm the
      // timer, and that setting must survive.
      set_timeout(0);
      if (handler_) handler_->start();
      handler_started_ = true;
      return;
    }
    // Reached after on_error has armed the reopen delay. open_line arms the timer before it starts
    // the port, so a line that stays closed is tried again at the next timeout.
    if (line_wanted_ && !is_open()) {
      open_line();
      return;
    }
    if (!handler_) return;
    zlb::buffers::handle tick(*pool_);
    auto empty_buffer = [&]() -> zlb::buffers::handle& {
      // Requested only when a tick is due, and again for the filter if the handler kept the first
      // buffer. Without a buffer the tick is skipped.
      if (!tick.holds_buffer()) tick.request(1, true);
      if (tick.holds_buffer()) tick.set_data_fill(0);
      return tick;
    };
    // With 500 left for the tick and 200 for the filter, the timer was armed for 200; now 300
    // remain for the tick, while the filter reaches 0 and is called.
    tick_remaining_ = std::max(0, tick_remaining_ - last_armed_);
    if (tick_remaining_ == 0) {
      if (empty_buffer().holds_buffer()) handler_->serial_data_in(tick);
      tick_remaining_ = tick_ms;
    }
    if (filter_ && filter_period_ != 0) {
      filter_remaining_ = std::max(0, filter_remaining_ - last_armed_);
      if (filter_remaining_ == 0) {
        if (empty_buffer().holds_buffer()) filter_->serial_data_in(tick);
        filter_remaining_ = filter_period_;
      }
    }
    rearm();
  });
  return true;
}

void serial_stub::read_data(zlb::buffers::handle& h) {
  if (handler_) handler_->serial_data_in(h);
  // Data restarts both countdowns, so ticks come only after the line has been quiet for the whole
  // period.
  tick_remaining_ = tick_ms;
  filter_remaining_ = filter_period_;
  rearm();
}

void serial_stub::on_error() {
  async::port::stop();
  // A line still wanted is tried again after reopen_ms, through the reopen branch of timeout;
  // otherwise the timer stays off.
  if (line_wanted_) {
    last_armed_ = reopen_ms;
    set_timeout(reopen_ms);
  } else {
    set_timeout(0);
  }
}

void serial_stub::take_down() {
  // The error came from inside the line's own handling: close it, and
  // reopen it later while a handler wants it.
  contain("serserver " + get_name(), lines_, [&] { on_error(); });
}

bool serial_stub::readable() {
  if (!contain("serserver " + get_name(), lines_, [&] { async::port::readable(); })) take_down();
  return true;
}

bool serial_stub::writable() {
  if (!contain("serserver " + get_name(), lines_, [&] { async::port::writable(); })) take_down();
  return true;
}

bool serial_stub::errored() {
  contain("serserver " + get_name(), lines_, [&] { on_error(); });
  return true;
}

// With a filter selected, the handler gets the data only when the filter passes it on through
// filter_data_to_serial.
void serial_stub::write(zlb::buffers::handle& h) {
  if (filter_)
    filter_->net_data_in(h);
  else if (handler_)
    handler_->net_data_in(h);
}

void serial_stub::net_data_out(zlb::buffers::handle& h) {
  if (filter_)
    filter_->serial_data_in(h);
  else
    controller_->serial_data_to_net(port_, h);
}

// Takes the filter's own output straight to the controller; going through net_data_out would feed
// it back into the filter.
void serial_stub::filter_data_to_net(zlb::buffers::handle& h) { controller_->serial_data_to_net(port_, h); }

void serial_stub::filter_data_to_serial(zlb::buffers::handle& h) {
  if (handler_) handler_->net_data_in(h);
}

void serial_stub::serial_data_out(zlb::buffers::handle& h) { write_data(h); }

int serial_stub::status_message(message& m) {
  switch (m.code) {
    case msg_line_open:
      // Set before opening, so that an error during the open makes on_error schedule another try
      // instead of switching the timer off.
      line_wanted_ = true;
      open_line();
      return 1;
    case msg_line_close:
      set_timeout(0);
      async::port::stop();
      line_wanted_ = false;
      return 1;
    case msg_line_read_lines:
      m.value = static_cast<int>(get_modem_signals());
      return 1;
    case msg_line_set_lines:
      set_modem_signals(static_cast<unsigned long>(m.value), static_cast<unsigned long>(m.value2));
      return 1;
    case msg_line_read_parameter:
      // The parameter is named in value and its reading returned in value2, within the sender's
      // own message.
      m.value2 = static_cast<int>(get_parameter(static_cast<async::serial_parameters>(m.value)));
      return 1;
    case msg_line_set_parameter:
      set_parameter(static_cast<async::serial_parameters>(m.value), static_cast<unsigned long>(m.value2));
      return 1;
    case msg_filter_timer:
      // A negative period counts as 0, which means no filter ticks.
      filter_period_ = std::max(0, m.value);
      filter_remaining_ = filter_period_;
      // Arms afresh at once, so a filter period shorter than the time already armed is not held up
      // by it.
      rearm();
      return 1;
    case msg_line_backoff:
      backoff(m.value != 0);
      return 1;
    case msg_hang_up_request:
    case msg_line_reserved:
      return 1;
    default:
      // The filter sees the message before the controller does, but only the controller's result
      // is returned.
      if (filter_) filter_->status_message_in(m);
      return controller_->serial_status_message(port_, m);
  }
}

int serial_stub::status_message_in(message& m) {
  if (m.code == msg_saved_speed) {
    // Sent from the call code's own thread as well.
    zlb::async::core::guard g(*loop_);
    return saved_speed(m);
  }
  if (filter_) filter_->status_message_in(m);
  return handler_ ? handler_->status_message_in(m) : 1;
}

// Works on two speeds: the line's current one, through set_parameter and get_parameter, and the
// stored one in d. The operation comes in m.value; 0 is returned for an unknown operation or a
// speed that is refused.
int serial_stub::saved_speed(message& m) {
  auto& d = data();
  switch (m.value) {
    case speed_set:
      // A speed of 0 asks for the stored speed and falls through to the restore case.
      if (m.value2 != 0) {
        // A rate without a baud code is refused before the line is touched.
        if (m.value2 < 0 || zlb::serserver::get_baud(static_cast<unsigned>(m.value2)) == 0) return 0;
        set_parameter(async::speed, static_cast<unsigned long>(m.value2));
        return 1;
      }
      [[fallthrough]];
    case speed_restore:
      set_parameter(async::speed, d.speed);
      return 1;
    case speed_read:
      m.value2 = static_cast<int>(get_parameter(async::speed));
      return 1;
    case speed_save: {
      unsigned long now = get_parameter(async::speed);
      unsigned code = zlb::serserver::get_baud(static_cast<unsigned>(now));
      // Nothing is stored when the speed is unchanged or has no baud code. The call still returns
      // 1, and value2 tells whether a save took place.
      if (now == d.speed || code == 0) {
        m.value2 = 0;
        return 1;
      }
      // The speed and its code are stored together so that they keep describing the same rate.
      d.speed = now;
      d.speed_code = code;
      m.value2 = 1;
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace zlb::serial
