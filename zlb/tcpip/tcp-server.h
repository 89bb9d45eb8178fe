// The base of every listening TCP service: a listening socket and one
// listener thread, named after the server, that accepts clients and hands
// each new descriptor to the subclass. The thread is created on the first
// open and outlives close: after a close it waits for the next open, so a
// service is switched off and on again without a new thread.
#pragma once

#include <atomic>
#include <string>

#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/socket.h"

namespace zlb::tcpip {

class tcp_server {
 public:
  tcp_server(const std::string& name, int backlog);
  // Ends the listener thread. A subclass whose accept or accept_again uses
  // its own members calls stop_listener() in its destructor first.
  virtual ~tcp_server();
  tcp_server(const tcp_server&) = delete;
  tcp_server& operator=(const tcp_server&) = delete;

  // Starts the listener thread on the first call (priority and stack are the
  // thread's), then opens, binds and listens on `at` and wakes the listener;
  // each accept wait lasts 500 ms. Does nothing while already open. Socket
  // failures throw zlb::tcpip::error and leave the server closed.
  virtual void open(int priority, int stack, address& at, bool reuse, bool keepalive);
  // Ends the subclass's connections (close_all), closes the listening socket
  // and waits for the listener to be idle again. Nothing when never opened.
  virtual void close();
  // Takes over a connected descriptor (still blocking) and the client's
  // address. Runs on the listener thread, so it returns quickly; if it
  // throws, the descriptor is closed and the next client is served.
  virtual void accept(int fd, address& peer) = 0;
  // Called on the listener thread after each accept wait without a client.
  virtual void accept_again();
  // Called by close before the listening socket is closed.
  virtual void close_all() = 0;

  // The length of each accept wait, and so the period of accept_again.
  // Throws "socket::set_recv_timeout" / "instance closed" when not open.
  void set_timeout(unsigned long us);

 protected:
  // Ends the listener thread for good and waits until it has gone.
  void stop_listener();

 private:
  void listener();
  void serve();
  // Waits, with lock_ held, up to 50 x 250 ms for the listener to be idle.
  void wait_until_idle();

  const std::string name_;
  const int backlog_;
  socket listening_;
  zlb::os::thread<tcp_server> thread_;
  std::atomic<bool> started_{false};
  zlb::os::event::condition open_signal_;
  bool waiting_ = false;   // under lock_: the listener waits for an open
  bool stopping_ = false;  // under lock_: the listener is to end
  zlb::os::mutex lock_;
};

}  // namespace zlb::tcpip
