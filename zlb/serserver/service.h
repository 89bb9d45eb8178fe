// One started serial server: a TCP peer (accepted by the listening side or
// called by the client side) joined to a serial port by two copy threads.
//
// Two flags order the threads without a lock on the data path: a copy
// thread marks itself busy before it looks whether a connection is up, and
// whoever ends a connection clears "up" first, then waits for both threads
// to be idle before it closes the socket and the port. So no descriptor is
// closed under a thread that still uses it. The listening side reaps an
// ended connection on its listener thread; the client side on "ssN", which
// also makes the calls.
#pragma once

#include <atomic>
#include <string>

#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/socket.h"
#include "zlb/tcpip/tcp-server.h"

namespace zlb::serserver {

struct serserver_params;

class service : public zlb::tcpip::tcp_server {
 public:
  // name: the server's (its first character names the threads).
  service(std::string const& name, int priority);
  ~service() override;

  // Starts with these settings: true when running (already running counts).
  // vmin and vtime are brought into range and stored back.
  bool start(serserver_params& settings);
  void stop();
  bool running() const { return running_.load(); }
  // The live status (state, peer, counters) into p.
  void status(serserver_params& p) const;

  void accept(int fd, zlb::tcpip::address& peer) override;
  void accept_again() override;
  void close_all() override;

  // The thread stack asked for, raised to what the host needs at least.
  static int thread_stack();
  // The settings' vmin and vtime brought into 1..255 and 0..255.
  static void clamp(serserver_params& p);

 private:
  void net_rx();   // "ssN": network to serial (and the client's calls)
  void term_rx();  // "ssT": serial to network
  void start_threads();
  // Waits in 250 ms steps, at most `steps`, for both copy threads to be idle.
  bool wait_idle(unsigned steps);
  // Opens and sets the serial port for a new connection on fd.
  bool open_session(int fd, zlb::tcpip::address const& peer);
  // Ends the connection for good: up cleared, threads idle, all closed.
  void end_session(unsigned steps, char const* timeout_text);
  // Closes socket and port of an ended connection once both threads are idle.
  void reap();
  bool open_serial();
  void log(std::string const& text) const;
  // A client's call: true when connected.
  bool call();
  // Waits up to seconds (in 250 ms steps) while the client still wants to run.
  void pause(unsigned seconds);
  // All of data written to fd, a full descriptor waited for while both
  // directions are up; false once one is down or a write fails.
  bool write_while_up(int fd, unsigned char const* data, int len);

  const std::string name_;
  const int priority_;
  zlb::tcpip::socket client_{"SSCli"};
  zlb::os::thread<service> net_thread_;
  zlb::os::thread<service> term_thread_;
  zlb::os::event::condition net_signal_;
  zlb::os::event::condition term_signal_;
  zlb::os::mutex lock_;     // the connection's descriptors and peer
  zlb::os::mutex control_;  // start and stop; never taken on the listener thread

  // Settings of the current start, written under lock_ while stopped.
  std::atomic<bool> listen_{false};
  bool accept_new_ = false;
  zlb::tcpip::address address_;
  unsigned tba_ = 30;
  std::string device_;
  unsigned baud_code_ = 0;
  int data_bits_ = 8, stop_bits_ = 1, parity_ = 0, flow_ = 0;
  std::atomic<unsigned> vmin_{1};
  std::atomic<unsigned> vtime_{0};

  std::atomic<bool> threads_started_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> up_{false};
  std::atomic<bool> net_busy_{false};
  std::atomic<bool> term_busy_{false};
  std::atomic<int> serial_fd_{-1};
  std::atomic<int> state_{0};
  std::atomic<unsigned> attempts_{0};
  std::atomic<unsigned> restarts_{0};
  std::atomic<bool> connected_once_{false};
  std::atomic<unsigned long> connected_at_{0};
  std::atomic<unsigned long> serial_bytes_{0};
  std::atomic<unsigned long> network_bytes_{0};
  zlb::tcpip::address peer_;  // under lock_
};

}  // namespace zlb::serserver
