// The unit's own DNP3 outstation over IP: the settings, the points that
// publish the unit's state, output commands on the digital outputs, the
// firewall opening, and the network side (a TCP listener, a UDP socket, four
// master sessions and the dial-out to masters that take unsolicited
// responses), driven by the thread "dnp3 ".
//
// Threads: the "dnp3 " thread owns the sockets, the sessions and every call
// into the outstation's receive, tick and datalink operations; it holds the
// endpoint mutex for each whole pass, and restart takes the same mutex, so a
// restart never closes a socket that a pass is using; a restart from another
// thread is let in before the next pass. The web thread only
// asks for one (request_restart): the loop runs it, and the page does not
// wait out its second.
// Events are raised from the callers' threads (the stack locks its queues).
//
// Output commands and time writes are taken only from a configured master,
// known by its IP (and port over UDP) and its link address; other peers are
// refused and still get their reads. A UDP sender's address can be forged.
// With limit-to-masters on, a peer must have a master's IP and its frames
// that master's link address: the endpoint assembles the frames itself and
// hands the stack only those.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "monitor/dnp3/cellular-points.h"
#include "monitor/dnp3/endpoint-data.h"
#include "monitor/network/firewall-service-access.h"
#include "monitor/service-links.h"
#include "zlb/callbacks/functor.h"
#include "zlb/dnp3/outstation.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/socket.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::dnp3 {

// The wall clock in milliseconds, wrapping at 32 bits.
std::uint32_t time_in_msecs();

struct session {
  zlb::tcpip::address address;
  zlb::tcpip::socket* socket = nullptr;
  std::list<zlb::dnp3::Bytes> queue;
  unsigned long last_activity = 0;  // seconds of uptime
  bool reserved = false;
  int pending_channel = -1;
};

class endpoint : public dnp3_temperature_event, public gpio_dnp3_event {
 public:
  static constexpr int SESSIONS = 4;
  static constexpr int SOCKETS = 6;
  static constexpr int BROADCAST_DATALINK = 4;
  static constexpr int BUFFER_SIZE = 512;
  static constexpr std::size_t QUEUE_LIMIT = 21;
  static constexpr int POLL_MS = 100;

  struct connect_control {
    int channel;
    bool cancel;
  };

  explicit endpoint(arena& a);
  ~endpoint() override;
  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;

  void update();
  void finalise();
  // Without the thread, the caller drives loop_pass itself (the tests).
  void start(bool run_thread = true);
  void restart();
  // From another thread: the loop restarts at its next pass (at once when
  // there is no thread).
  void request_restart();

  void temp_event() override;
  // 0 registration, 1 RF level, 2 packet session, 3 circuit-switched call.
  void wls_event(int e);
  void gpio_event(gpio::point& p, int index) override;
  bool crob_handler(bool select_only, int index, zlb::dnp3::crob_parameters& c);
  void set_up_firewall();

  // The stack's receive of one session's bytes (the loop's, and the fuzz
  // target's); a malformed request is dropped, the session stays.
  void receive(int datalink, zlb::dnp3::Bytes& bytes, std::string& id);

  // One pass of the loop (thread_loop repeats it); false when the loop ends.
  bool loop_pass(int& pass);

  endpoint_data& settings() { return settings_; }
  zlb::dnp3::outstation& get_outstation() { return outstation_; }
  bool ready() const { return ready_.load(); }
  bool started() const { return started_.load(); }
  firewall::service_access& access() { return access_; }

  // For the tests: the sessions and sockets as the loop sees them.
  session& get_session(int i) { return sessions_[i]; }
  zlb::tcpip::socket& get_socket(int i) { return *sockets_[i]; }

 private:
  void thread_loop();
  void tick();
  void check_connect(int pass);
  void new_tcp_connection(int socket);
  void tcp_data_received(int socket, int session);
  void udp_data_received(int socket);
  void udp_broadcast_data_received(int socket);
  void transmit_handler(int datalink, zlb::dnp3::Lpdu const& frame);
  bool tcp_transmit_handler(int session);
  void connect_post_handler(int session);
  void connect_handler(int channel, bool cancel);
  void configure_channels();
  bool permit_handler(zlb::dnp3::association const& peer, zlb::dnp3::application::function_codes f);
  // Closes the session's socket, ends its datalink and empties its queue.
  void drop_session(int session, bool end_datalink);
  bool master_ip(unsigned long host) const;
  // A master record with this IP has this link address.
  bool master_frame(unsigned long host, std::uint16_t source) const;
  // Into the stack: everything, or with limit-to-masters on only the whole
  // frames from a master's link address.
  void serve(int datalink, unsigned long host, zlb::dnp3::Bytes& bytes, std::string& id);
  unsigned long uptime_s() const;
  int mode() const { return settings_.mode.load(); }

  arena& arena_;
  std::unique_ptr<zlb::dnp3::binary_input_point<int>> post_;
  std::unique_ptr<zlb::dnp3::analog_input_point<int>> temperature_;
  // With a cellular manager only.
  std::unique_ptr<zlb::dnp3::binary_input_point<bool>> circuit_registered_;
  std::unique_ptr<zlb::dnp3::analog_input_point<int>> rf_level_;
  std::unique_ptr<wls_not_packet_mode> not_packet_mode_;
  std::unique_ptr<wls_ppp_connected> ppp_connected_;
  std::unique_ptr<InterfaceCounter> sent_packets_;
  std::unique_ptr<InterfaceCounter> received_packets_;
  std::unique_ptr<wls_csd_connected> csd_connected_;
  std::unique_ptr<zlb::dnp3::counter_point<std::atomic<int>>> csd_sessions_;
  std::unique_ptr<zlb::dnp3::binary_input_point<bool>> packet_registered_;
  std::vector<std::unique_ptr<zlb::dnp3::binary_input_point<bool>>> inputs_;
  std::vector<std::unique_ptr<zlb::dnp3::binary_output_point<bool>>> outputs_;
  std::vector<session> sessions_;
  std::vector<std::unique_ptr<zlb::tcpip::socket>> sockets_;
  zlb::callbacks::functor_2<int, zlb::dnp3::Lpdu const&> transmit_callback_;
  zlb::dnp3::outstation::crob_functor crob_callback_;
  zlb::dnp3::outstation::connection_functor connection_callback_;
  zlb::dnp3::outstation::permit_functor permit_callback_;
  std::list<connect_control> requests_;
  // Per datalink (the sessions, then broadcast): the frame being assembled
  // while limit-to-masters is on.
  std::array<zlb::dnp3::Lpdu, SESSIONS + 1> assembly_;
  unsigned char rx_[BUFFER_SIZE] = {};
  unsigned char tx_[BUFFER_SIZE] = {};
  zlb::dnp3::outstation outstation_;
  zlb::os::thread<endpoint> thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> threaded_{false};
  std::atomic<bool> restart_requested_{false};
  // Set once start has made every point: events before that are ignored.
  std::atomic<bool> points_made_{false};
  zlb::os::mutex mutex_;
  // Threads other than the loop waiting for the mutex in restart.
  std::atomic<int> waiting_{0};
  std::atomic<bool> ready_{false};
  // Set by the destructor: the loop ends at its next step.
  std::atomic<bool> stopping_{false};
  firewall::service_access access_;
  zlb::tcpip::address bind_address_;
  endpoint_data settings_;
  std::int64_t last_tick_ms_ = 0;
};

}  // namespace zt::qnv::dnp3
