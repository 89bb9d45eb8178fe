// The two stubs of every port of the controller. The serial stub is the
// port's line with its serial handlers and filters: it opens and closes the
// line when its handlers ask, hands on read data and timer ticks, and
// carries out the line commands (500-509, 211). The network stub holds the
// port's network handlers, one listening socket and one connection, both
// clients of the controller's loop: it asks the selected handler where to
// listen and connect, opens, accepts, closes and reopens connections, queues
// stream data with flow control, and tells the handler each step (100-115).
//
// All of it runs in the controller's loop thread, except start and stop
// (called with the loop paused) and code 211 and the line parameters, which
// take the loop's guard themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zlb/async/client.h"
#include "zlb/async/core.h"
#include "zlb/buffers/pool.h"
#include "zlb/buffers/queue.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/line-limiter.h"
#include "zlb/serial/message.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/resolver.h"
#include "zlb/tcpip/socket.h"

namespace zlb::serial {

class controller;
class network_stub;

// A port's connection as the web pages and the SNMP table show it.
struct network_data {
  std::string name;
  bool started = false;
  int state = 0;  // 0 none, 1 outgoing connection in progress, 2 connected
  zlb::tcpip::address peer;
  unsigned long connect_time = 0;  // uptime when the last connection came up
  // As the handler last reported them (code 114).
  bool status_valid = false;
  int status_state = 0;
  zlb::tcpip::address status_address;
  unsigned long status_time = 0;  // uptime when the state last became 2
};

// The port's one connection: an outgoing or accepted TCP connection, or the
// UDP socket.
class connection_client : public zlb::async::client {
 public:
  enum modes : int { tcp = 1, udp = 2 };
  enum states : int { closed = 0, connecting = 1, connected = 2 };
  // The send queue's limits: back-off is signalled at 30 buffers and lifted
  // at 20; plain data beyond 40 is dropped, and anything beyond 80.
  static constexpr int backoff_on = 30;
  static constexpr int backoff_off = 20;
  static constexpr int data_limit = 40;
  static constexpr int queue_limit = 80;

  connection_client(network_stub& stub, zlb::buffers::pool& pool);
  ~connection_client() override;

  void connect_tcp(zlb::tcpip::address const& local, zlb::tcpip::address const& remote, unsigned long timeout_us);
  // False, with a line, when the socket cannot be set up.
  bool connect_udp(zlb::tcpip::address const& local, zlb::tcpip::address const& remote);
  // Takes over an accepted connection, dropping the current one unannounced.
  void attach(int descriptor, zlb::tcpip::address& peer);
  void write(zlb::buffers::handle& h, zlb::tcpip::address* to);
  // Closes the socket and drops the queue; back-off in force is lifted.
  void stop();
  void enable_keepalive(unsigned long minutes);
  void enable_tcp_nodelay(bool on);

  int mode() const { return mode_; }
  int state() const { return state_; }
  int queued() const { return send_queue_.count(); }

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 private:
  void fail();
  void set_backoff(bool on);

  zlb::tcpip::socket socket_{"conn"};
  zlb::tcpip::address peer_;
  zlb::buffers::pool* pool_;
  zlb::buffers::queue send_queue_;
  network_stub* stub_;
  int mode_ = tcp;
  int state_ = closed;
  bool backed_off_ = false;
  bool starved_ = false;
  line_limiter lines_;
};

// The port's listening socket.
class listen_client : public zlb::async::client {
 public:
  static constexpr int retry_ms = 5000;
  // Out of descriptors (or memory) an accept fails while the caller waits:
  // the listener says so once, then rests this long before each new try.
  static constexpr int rest_ms = 100;

  explicit listen_client(network_stub& stub);
  ~listen_client() override;

  // A failure to listen prints one line and is retried every 5 s until it
  // works or the listener is stopped.
  void start(zlb::tcpip::address const& local);
  void stop();
  bool listening() const { return socket_.get_fd() >= 0; }

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 private:
  bool open(bool report);
  void fail_later();

  zlb::tcpip::socket socket_{"list"};
  network_stub* stub_;
  zlb::tcpip::address local_;
  bool wanted_ = false;
  // Not watched until the rest's timer runs out.
  bool resting_ = false;
  // A run of accepts failing for want of resources, said once.
  bool exhausted_ = false;
  line_limiter lines_;
};

// Wakes the network stub's loop when the resolver has an answer for it: the
// resolver thread only writes an event counter, the loop does the rest.
class resolver_wake : public zlb::async::client, public zlb::tcpip::resolver::waiter {
 public:
  explicit resolver_wake(network_stub& stub);
  ~resolver_wake() override;

  void resolved() override;
  bool get_event_set(int& fd, int& events) override;
  bool timeout() override { return true; }
  bool readable() override;
  bool writable() override { return true; }
  bool errored() override { return true; }

 private:
  network_stub* stub_;
  int fd_ = -1;
};

class serial_stub : public async::port {
 public:
  // The line's send queue holds at most this many buffers (one more is
  // taken; beyond that data is dropped).
  static constexpr int queue_limit = 40;
  static constexpr int tick_ms = 100;
  static constexpr int reopen_ms = 5000;

  serial_stub(zlb::configs::agent& store, controller& c, zlb::async::core& loop, zlb::buffers::pool& pool,
              zlb::os::mutex& m, int port, char const* name, char const* device);
  ~serial_stub() override;

  // Creates the built-in handler or filter of that number when the stub has
  // none yet; a filter created becomes the selected one at once.
  void initialise_handler(int number);
  void initialise_filter(int number);
  // The caller keeps the handler.
  void insert_custom_handler(int number, serial_handler& h);
  void insert_custom_filter(int number, filter_handler& f);

  bool query_handler(int number) const;
  bool query_filter(int number) const;
  serial_handler* get_handler(int number) const;
  filter_handler* get_filter(int number) const;
  // 0 selects none; false (and no change) for a number the stub lacks.
  bool select_handler(int number);
  bool select_filter(int number);
  int selected_handler() const { return handler_number_; }
  int selected_filter() const { return filter_number_; }
  std::string const& get_name() const { return data().name; }
  int port_number() const { return port_; }
  bool line_wanted() const { return line_wanted_; }

  void update();
  void finalise();
  void start();
  void stop();
  // Data from the network side.
  void write(zlb::buffers::handle& h);
  // A message from the network side.
  int status_message_in(message& m);

  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

 protected:
  void read_data(zlb::buffers::handle& h) override;
  void on_error() override;

 private:
  // The outputs installed into the handlers and filters.
  void net_data_out(zlb::buffers::handle& h);
  void filter_data_to_net(zlb::buffers::handle& h);
  void filter_data_to_serial(zlb::buffers::handle& h);
  void serial_data_out(zlb::buffers::handle& h);
  int status_message(message& m);

  void add_handler(int number, serial_handler& h);
  void add_filter(int number, filter_handler& f);
  void open_line();
  void rearm();
  int saved_speed(message& m);
  void take_down();

  zlb::configs::agent& store_;
  int port_;
  controller* controller_;
  zlb::async::core* loop_;
  zlb::os::mutex* mutex_;
  std::vector<serial_handler_wrap> handlers_;
  serial_handler* handler_ = nullptr;
  int handler_number_ = 0;
  std::vector<filter_handler_wrap> filters_;
  filter_handler* filter_ = nullptr;
  int filter_number_ = 0;
  std::vector<std::unique_ptr<serial_handler>> owned_handlers_;
  std::vector<std::unique_ptr<filter_handler>> owned_filters_;
  bool handler_started_ = false;
  bool line_wanted_ = false;
  int filter_period_ = 0;
  int filter_remaining_ = 0;
  int tick_remaining_ = tick_ms;
  int last_armed_ = 0;
  data_callback filter_to_serial_;
  data_callback serial_out_;
  data_callback filter_to_net_;
  data_callback network_out_;
  status_callback status_;
  line_limiter lines_;
};

class network_stub {
 public:
  network_stub(zlb::configs::agent& store, controller& c, zlb::async::core& loop, zlb::buffers::pool& pool,
               zlb::os::mutex& m, int port, char const* name);
  virtual ~network_stub();
  network_stub(network_stub const&) = delete;
  network_stub& operator=(network_stub const&) = delete;

  // Creates the built-in handler of that number when the stub has none yet.
  void initialise_handler(int number);
  // The caller keeps the handler.
  void insert_custom_handler(int number, network_handler& h);
  bool query_handler(int number) const;
  network_handler* get_handler(int number) const;
  // Another number than the selected one cancels a pending reconnect.
  bool select_handler(int number);
  int selected_handler() const { return handler_number_; }
  std::string const& get_name() const { return data_.name; }
  int port_number() const { return port_; }

  void CreateBaseConfigElements();
  void CreateDynamicConfigElements();
  void CreateDynamicDynamicConfigElements();
  void ReadConfigurationElements();
  void finalise();
  bool get_use_loopback() const;
  // The handler's listening port (code 111), for the firewall; only for the
  // built-in handlers 1 to 5.
  bool listen_port(int& protocol, int& port);

  void start();
  void stop();
  // Data from the serial side.
  void write(zlb::buffers::handle& h);
  int status_message_in(message& m);

  // A copy of the connection record, taken with the loop paused.
  network_data get_network_data();
  bool started() const { return data_.started; }
  bool listening() const { return listener_.listening(); }
  int connection_state() const { return data_.state; }
  bool reconnect_pending() const { return reconnect_pending_; }

  // Called by its clients.
  void client_read(zlb::buffers::handle& h, zlb::tcpip::address* from);
  void client_connect(zlb::tcpip::address const& peer);
  void client_error();
  void incoming_listen(int descriptor, zlb::tcpip::address& peer);
  void serial_backoff(bool on);
  void timeout();
  // Whether the serial side can take more data: reading from the network
  // waits while the line's send queue is full.
  bool serial_ready() const;
  // A name this port asked for has been looked up.
  void on_resolved();

 private:
  // The outputs installed into the handlers.
  void serial_data_out(zlb::buffers::handle& h);
  void net_data_out(zlb::buffers::handle& h, zlb::tcpip::address* to);
  int status_message(message& m);

  void add_handler(int number, network_handler& h);
  // Asks the handler's connect and opens the connection it names.
  void connect_now();
  void set_up();
  int send(int code, zlb::tcpip::address const* peer = nullptr, int value = 0);

  zlb::configs::agent& store_;
  int port_;
  controller* controller_;
  zlb::async::core* loop_;
  zlb::buffers::pool* pool_;
  zlb::os::mutex* mutex_;
  listen_client listener_;
  connection_client connection_;
  resolver_wake waker_;
  bool set_up_ = false;
  std::vector<network_handler_wrap> handlers_;
  network_handler* handler_ = nullptr;
  int handler_number_ = 0;
  std::vector<std::unique_ptr<network_handler>> owned_handlers_;
  data_callback serial_out_;
  datagram_callback network_out_;
  status_callback status_;
  unsigned long reconnect_delay_ = 0;
  bool reconnect_pending_ = false;
  // A UDP socket that could not be set up is tried again every 5 s.
  bool udp_retry_ = false;
  network_data data_;
  line_limiter lines_;
};

}  // namespace zlb::serial
