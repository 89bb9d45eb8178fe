// The endpoint's settings, points, output commands, events and firewall
// opening; the network side is in endpoint-loop.cpp.
#include "monitor/dnp3/endpoint.h"

#include <sys/time.h>

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/network/interface-manager.h"
#include "monitor/service.h"
#include "monitor/system/gpio-service.h"
#include "platform/clock.h"

namespace zt::qnv::dnp3 {

// Builds the outstation's points over live data of the unit and routes changes and output commands
// between them. Construction binds the callbacks and registers the firewall entry; start then sets
// up the channels, creates the points, sessions and sockets, and optionally launches the thread.
// After that, event calls from other threads find the matching point and queue an event on it,
// while crob_handler carries a master's command to a digital output. The flag points_made_
// separates these phases: events that arrive before it is set are dropped.
std::uint32_t time_in_msecs() {
  timespec t = zt::platform::current_clock().wall();
  // The sum is made in 64 bits and then cut to the low 32, so it wraps about every 49.7 days:
  // 4294968 s gives 4294968000 ms, which is returned as 704.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1000000u);
}

// The functors call back into this object and the firewall receives the address of access_, so the
// endpoint has to stay at one address for its whole life.
endpoint::endpoint(arena& a)
    : arena_(a),
      transmit_callback_(zlb::callbacks::make(&transmit_callback_, *this, &endpoint::transmit_handler)),
      crob_callback_(zlb::callbacks::make(&crob_callback_, *this, &endpoint::crob_handler)),
      connection_callback_(zlb::callbacks::make(&connection_callback_, *this, &endpoint::connect_handler)),
      permit_callback_(zlb::callbacks::make(&permit_callback_, *this, &endpoint::permit_handler)),
      access_(a.store, "DNP3"),
      settings_(a.store) {
  bind_address_.invalidate();
  a.firewall.register_service_access(&access_);
}

endpoint::~endpoint() {
  // Set before waiting on the thread, so that the loop can see it and end; without a thread there
  // is nothing to wait for.
  stopping_.store(true);
  if (threaded_.load()) zlb::os::thread_erased(thread_, 200000, 100);
}

void endpoint::update() {
  settings_.update();
  set_up_firewall();
}

// Unlike update, this also passes the timezone offset on to the outstation.
void endpoint::finalise() {
  settings_.finalise();
  set_up_firewall();
  outstation_.set_timezone_offset(settings_.use_local_time ? 0 : arena_.time.ActualTimezone());
}

void endpoint::set_up_firewall() {
  const int m = mode();
  if (m == endpoint_data::mode_off) {
    // The old rules stay in access_ but are disabled; the next call with another mode clears them
    // before adding new ones.
    access_.enabled.store(false);
    return;
  }
  access_.clear_setup();
  // Protocol 17 is UDP and is opened in every mode except off; 6 is TCP and is left out in
  // UDP-only mode. Port 20000 in a TCP mode therefore gives two rules, both for 20000.
  access_.add_rule(17, settings_.port.load());
  if (m != endpoint_data::mode_udp) access_.add_rule(6, settings_.port.load());
  access_.enabled.store(true);
}

void endpoint::start(bool run_thread) {
  // A repeated start must not create the points again or append another set of sockets, so it only
  // restarts the network side.
  if (started_.load()) {
    restart();
    return;
  }
  // Four sessions plus the broadcast datalink make five datalinks: 0 to 3 for the sessions and 4
  // for broadcast.
  outstation_.init_channels(100, SESSIONS, SESSIONS + 1, transmit_callback_, connection_callback_);
  outstation_.set_timezone_offset(settings_.use_local_time ? 0 : arena_.time.ActualTimezone());
  outstation_.set_crob_callback(crob_callback_);
  outstation_.set_permit_callback(permit_callback_);

  // In the order of the point map; each takes the next index of its kind.
  datastore& ds = arena_.owner.get_datastore();
  post_ = std::make_unique<zlb::dnp3::binary_input_point<int>>(outstation_, ds.post_result);
  temperature_ = std::make_unique<zlb::dnp3::analog_input_point<int>>(outstation_, ds.temperature);
  wls_3g::manager* wls = arena_.wls;
  if (wls != nullptr) {
    wls_3g::data& cellular = wls->get_data();
    interface::data* link = nullptr;
    {
      zlb::os::mutex_guard g(arena_.interfaces.get_lock());
      link = arena_.interfaces.find_interface(interface::IFACE_WLS);
    }
    circuit_registered_ =
        std::make_unique<zlb::dnp3::binary_input_point<bool>>(outstation_, cellular.registration.circuit_registered);
    rf_level_ = std::make_unique<zlb::dnp3::analog_input_point<int>>(outstation_, cellular.rssi);
    not_packet_mode_ = std::make_unique<wls_not_packet_mode>(outstation_, *wls);
    ppp_connected_ = std::make_unique<wls_ppp_connected>(outstation_, wls->get_ppp());
    sent_packets_ = std::make_unique<InterfaceCounter>(outstation_, link, InterfaceCounter::sent_packets);
    received_packets_ = std::make_unique<InterfaceCounter>(outstation_, link, InterfaceCounter::received_packets);
    csd_connected_ = std::make_unique<wls_csd_connected>(outstation_, wls->get_csd());
    csd_sessions_ = std::make_unique<zlb::dnp3::counter_point<std::atomic<int>>>(
        outstation_, wls->get_csd().settings.call_count, false, false);
  }
  // Without a cellular manager, digital input 0 is the second binary input, after post_. Outputs
  // are the only binary outputs, so their point index equals their GPIO index, which crob_handler
  // relies on.
  if (gpio::service* g = arena_.gpio) {
    for (int i = 0; i < g->get_count(gpio::input); ++i)
      inputs_.push_back(std::make_unique<zlb::dnp3::binary_input_point<bool>>(
          outstation_, g->get_point(gpio::input, i)->closed));
    for (int i = 0; i < g->get_count(gpio::output); ++i)
      outputs_.push_back(std::make_unique<zlb::dnp3::binary_output_point<bool>>(
          outstation_, g->get_point(gpio::output, i)->closed));
  }
  // Last of the binary inputs, after the digital inputs.
  if (wls != nullptr)
    packet_registered_ = std::make_unique<zlb::dnp3::binary_input_point<bool>>(
        outstation_, wls->get_data().registration.packet_registered);

  // Stored only after the last pointer is written, so a thread that reads true also sees every
  // point that was made.
  points_made_.store(true);

  sessions_.assign(SESSIONS, session{});
  for (int i = 0; i < SOCKETS; ++i) sockets_.push_back(std::make_unique<zlb::tcpip::socket>("dnp3"));
  restart();
  if (run_thread) {
    thread_.insert("dnp3 ", *this, &endpoint::thread_loop, 110, 8192, 0);
    threaded_.store(true);
  }
  started_.store(true);
}

void endpoint::temp_event() {
  if (points_made_.load()) temperature_->new_event();
}

void endpoint::wls_event(int e) {
  // Without a cellular manager the points are absent.
  if (!points_made_.load() || circuit_registered_ == nullptr) return;
  // The null check on circuit_registered_ covers all the cellular points used here, since they are
  // created under the same condition.
  switch (e) {
    case wls_3g::network_registration:
      circuit_registered_->new_event();
      packet_registered_->new_event();
      break;
    case wls_3g::rssi_event: rf_level_->new_event(); break;
    case wls_3g::packet_session: ppp_connected_->new_event(); break;
    case wls_3g::csd_call: csd_connected_->new_event(); break;
    default: break;
  }
}

void endpoint::gpio_event(gpio::point& p, int index) {
  if (!points_made_.load()) return;
  // Rejected before the conversion to unsigned; an index past the end of the vectors is ignored
  // below.
  if (index < 0) return;
  const auto i = static_cast<std::size_t>(index);
  if (p.type == gpio::output) {
    if (i < outputs_.size()) outputs_[i]->new_event();
  } else if (i < inputs_.size()) {
    inputs_[i]->new_event();
  }
}

bool endpoint::crob_handler(bool select_only, int index, zlb::dnp3::crob_parameters& c) {
  // Only latch on (3) and latch off (4) are accepted; pulse operations are refused.
  if (c.operation != 3 && c.operation != 4) return false;
  gpio::service* g = arena_.gpio;
  if (g == nullptr) return false;
  gpio::point* p = g->get_point(gpio::output, index);
  if (p == nullptr) return false;
  // A select passes the same checks as an operate but leaves the output unchanged.
  if (select_only) return true;
  // This is the same field that the binary output point publishes, so 3 stores true and 4 stores
  // false for later reads too.
  p->closed.store(c.operation == 3);
  return true;
}

}  // namespace zt::qnv::dnp3
