// The three exchangeable pieces of a port: the serial handler beside the
// line, the filter (framer) in the middle and the network handler beside the
// sockets. The port's stubs install each piece's outputs; an output that no
// stub installed does nothing. Everything here runs in the serial server's
// event-loop thread.
//
// Payload goes as buffer handles: a receiver may take the buffer over (a
// queue push empties the handle) or leave it, and the sender's handle gives
// back whatever is left.
#pragma once

#include "zlb/buffers/handle.h"
#include "zlb/callbacks/functor.h"
#include "zlb/serial/message.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/fqdn-address.h"
#include "zlb/tcpip/resolver.h"

namespace zlb::serial {

class controller;

using data_callback = zlb::callbacks::functor_1<zlb::buffers::handle&>;
using datagram_callback = zlb::callbacks::functor_2<zlb::buffers::handle&, zlb::tcpip::address*>;
using status_callback = zlb::callbacks::functor_1_w_ret<message&, int>;

class serial_handler {
 public:
  serial_handler() = default;
  virtual ~serial_handler() = default;
  serial_handler(serial_handler const&) = delete;
  serial_handler& operator=(serial_handler const&) = delete;

  virtual void update() {}
  virtual void finalise() {}
  virtual void start() {}
  virtual void stop() {}
  // From the network side.
  virtual int status_message_in(message& m) = 0;
  // Read from the line; every 100 ms while the line is open, an empty
  // buffer as a tick.
  virtual void serial_data_in(zlb::buffers::handle& h) = 0;
  // From the network side (through the filter when there is one).
  virtual void net_data_in(zlb::buffers::handle& h) = 0;

  void install_callbacks(data_callback const& serial_out, data_callback const& net_out, status_callback const& status);

 protected:
  // Towards the line.
  void serial_data_out(zlb::buffers::handle& h);
  // Towards the network (the filter, or the controller).
  void net_data_out(zlb::buffers::handle& h);
  // To the serial stub; 0 when none is installed.
  int status_message_out(message& m);

 private:
  data_callback serial_out_;
  data_callback net_out_;
  status_callback status_out_;
};

class filter_handler {
 public:
  filter_handler() = default;
  virtual ~filter_handler() = default;
  filter_handler(filter_handler const&) = delete;
  filter_handler& operator=(filter_handler const&) = delete;

  virtual void update() {}
  virtual void finalise() {}
  virtual void start() {}
  virtual void stop() {}
  // From the network side, on its way to the serial handler.
  virtual void net_data_in(zlb::buffers::handle& h) = 0;
  // The serial handler's output towards the network; an empty buffer when
  // the filter timer (code 508) expired.
  virtual void serial_data_in(zlb::buffers::handle& h) = 0;
  virtual int status_message_in(message& m) = 0;

  void install_callbacks(data_callback const& net_out, data_callback const& serial_out, status_callback const& status);

 protected:
  // Towards the network: to the controller.
  void net_data_out(zlb::buffers::handle& h);
  // Towards the line: to the serial handler.
  void serial_data_out(zlb::buffers::handle& h);
  // To the serial stub; 1 when none is installed.
  int status_message_out(message& m);

 private:
  data_callback net_out_;
  data_callback serial_out_;
  status_callback status_out_;
};

class network_handler {
 public:
  network_handler() = default;
  virtual ~network_handler() = default;
  network_handler(network_handler const&) = delete;
  network_handler& operator=(network_handler const&) = delete;

  // The three creation passes of the configuration store.
  virtual void CreateBaseConfigElements() {}
  virtual void CreateDynamicConfigElements() {}
  virtual void CreateDynamicDynamicConfigElements() {}
  virtual void ReadConfigurationElements() {}
  // Writes the records back and applies changes.
  virtual void finalise() {}
  virtual void start() {}
  virtual void stop() {}
  // True when the handler binds to the unit's loopback address, so that a
  // change of that address restarts it.
  virtual bool get_use_loopback() const { return false; }
  // Received on the connection; from: the sender of a datagram, null on a
  // stream. An empty buffer is the tick asked for with code 108.
  virtual void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) = 0;
  virtual void serial_data_in(zlb::buffers::handle& h) = 0;
  virtual int status_message_in(message& m) = 0;
  // Whether to open an outgoing connection now: the local address to bind
  // (invalid: any), the remote, the time allowed to connect and the delay
  // before the next attempt once it ends, in microseconds (0: none).
  virtual bool connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
                       unsigned long& connect_timeout, unsigned long& reconnect_delay) = 0;
  // Whether to accept TCP connections, and on which local address.
  virtual bool listen(controller const& c, zlb::tcpip::address& local) = 0;
  // Asked for every incoming connection; false refuses it.
  virtual bool accept(zlb::tcpip::address& peer) = 0;

  void install_callbacks(datagram_callback const& net_out, data_callback const& serial_out,
                         status_callback const& status);
  // Who is told when a name this handler asked for has been looked up.
  void install_resolver_waiter(zlb::tcpip::resolver::waiter* w) { waiter_ = w; }
  // The outputs installed now, for a handler that takes this one over for a
  // while and puts them back after.
  datagram_callback const& installed_net_out() const { return net_out_; }
  data_callback const& installed_serial_out() const { return serial_out_; }
  status_callback const& installed_status_out() const { return status_out_; }

 protected:
  // To the stub's connection; to: a datagram's destination, null for the
  // connected peer or the default destination.
  void net_data_out(zlb::buffers::handle& h, zlb::tcpip::address* to);
  // Towards the serial side, through the controller.
  void serial_data_out(zlb::buffers::handle& h);
  // To the network stub; 1 when none is installed.
  int status_message_out(message& m);
  // A configured peer from the name cache only, so that the loop never waits
  // for a look-up: true with the address (and the port, when set); false with
  // an invalid address while the name is being looked up or does not resolve.
  // The stub is woken when the answer arrives.
  bool resolve(zlb::tcpip::FQDNAddress const& remote, zlb::tcpip::address& out) const;
  // A host from the name cache, telling a name still being looked up from
  // one that does not resolve.
  zlb::tcpip::resolver::state lookup(std::string const& host, unsigned long& address) const;

 private:
  datagram_callback net_out_;
  data_callback serial_out_;
  status_callback status_out_;
  zlb::tcpip::resolver::waiter* waiter_ = nullptr;
};

// The entries of a stub's handler lists.
struct serial_handler_wrap {
  int number;
  serial_handler* handler;
};
struct filter_handler_wrap {
  int number;
  filter_handler* handler;
};
struct network_handler_wrap {
  int number;
  network_handler* handler;
};

}  // namespace zlb::serial
