// The library's simple network time client: up to ten NTP servers, polled by
// the thread "ntpd ", which finds a server that answers, sets the system
// clock from it, sleeps for the polling interval and starts again; and a
// single query on demand. The clock holds local wall time: the server's UTC
// plus the zone offset. Every setting is reported through set_external_clock.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/sntp/packet.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/socket.h"

namespace zlb::sntp {

class service {
 public:
  static constexpr int MAX_SERVERS = 10;
  static constexpr unsigned short NTP_PORT = 123;

  // No servers, zone 0, not running; the thread starts and parks.
  service();
  virtual ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Appends a server while fewer than ten are stored.
  bool add_ntp_server(const char* server);
  // Appends the address's dotted text when there is room and the address is
  // valid and not 0.0.0.0.
  bool add_ntp_server(zlb::tcpip::address& server);
  void clear_ntp_servers();
  // Minutes east of UTC.
  void set_timezone(int minutes);

  // Switches the polling on (when it is off) with the interval in seconds
  // between clock settings (at least 1). strict: when the offset check of a
  // reply fails, do not fall back to its transmit time. lenient: skip the
  // leap-indicator and stratum checks. The second argument is not used.
  // Returns true.
  bool start(int interval_s, bool, bool strict, bool lenient);
  // Switches the polling off and waits up to 25 x 250 ms for the thread to
  // park; false at once when not running, and false (with a line on standard
  // output) when the thread never parks.
  bool stop();

  bool valid_ntp_packet(ntp_packet_small* reply, bool lenient);
  // Sets the clock from the offset of a reply that arrived at `arrival`
  // (now when null); false, untouched, when the offset is too large.
  bool process_ntp_packet(ntp_packet_small* reply, const timestamp* arrival = nullptr);
  // Sets the clock to the timestamp's local second, with no fraction, then
  // reports it through set_external_clock. Returns true.
  bool set_local_clock(timestamp* t);
  // One exchange with one server, up to three attempts while running; with
  // set_clock the clock is set from a valid reply.
  bool poll_server(const char* server, bool set_clock);
  // One query of the first server, checked strictly; the clock set from its
  // transmit time.
  bool ntpdate();
  bool set_sys_clock() { return ntpdate(); }

  // Called on the setting thread after every setting with the new clock.
  virtual void set_external_clock(long seconds);

  // Whether the polling is switched on.
  bool running() const;
  // For watching the thread: the seconds of the timed wait it is in (0 when
  // in none) and the number of timed waits it has begun.
  void wait_status(unsigned long& seconds, unsigned long& begun) const;

 protected:
  // Ends the thread for good; a derived class calls it first thing in its
  // destructor, so that no clock report reaches it half destroyed.
  void shutdown();

 private:
  // The polling thread.
  void ntpd_thread();
  void poll_loop(unsigned long generation);
  // True while the polling that began with this generation goes on.
  bool active(unsigned long generation) const;
  // A timed wait on the condition of at most 1000 s at a time, cut short by
  // start, stop or shutdown; false when the polling was stopped.
  bool pause(unsigned long seconds, unsigned long generation);
  // Sends a request on a connected socket; sent is its transmit time.
  bool send_request(zlb::tcpip::socket& to, timestamp& sent);
  // The current time as an NTP timestamp.
  timestamp current_timestamp();
  // The server after `index`, cycling; empty when there is none.
  std::string next_server(int& index) const;

  mutable zlb::os::mutex mutex_{false};
  zlb::os::event::condition condition_;
  // Signalled by the thread each time it parks; stop waits on it.
  zlb::os::event::logged_condition parked_;
  zlb::tcpip::socket socket_{"ntpd"};
  // Guarded by mutex_.
  std::array<std::string, MAX_SERVERS> servers_;
  int server_count_ = 0;
  unsigned long interval_ = 0;
  bool running_ = false;
  bool idle_ = false;
  bool strict_ = false;
  bool lenient_ = false;
  bool ending_ = false;
  // Counts starts and stops, so that a wait begun before one of them ends.
  unsigned long generation_ = 0;
  unsigned long wait_seconds_ = 0;
  unsigned long waits_begun_ = 0;
  // Seconds added to UTC.
  std::atomic<long> zone_offset_{0};
  // Last, so that it starts when everything it uses is there.
  zlb::os::thread<service> thread_;
};

}  // namespace zlb::sntp
