// The handlers' outputs: each calls what its stub installed, if anything.
#include "zlb/serial/handlers.h"

namespace zlb::serial {

namespace {

// Keeps the callbacks a stub installs and calls them when a handler sends something out. Each
// output tests its functor first, because one that was never installed has no callee to call.
// Handles and messages go through by reference, so the callback works on the sender's own object,
// and with no callback the sender's handle stays as it was.
bool installed(zlb::callbacks::functor_base const& f) { return f.callee() != nullptr; }

}  // namespace

void serial_handler::install_callbacks(data_callback const& serial_out, data_callback const& net_out,
                                       status_callback const& status) {
  serial_out_ = serial_out;
  net_out_ = net_out;
  status_out_ = status;
}

void serial_handler::serial_data_out(zlb::buffers::handle& h) {
  if (installed(serial_out_)) serial_out_(h);
}

void serial_handler::net_data_out(zlb::buffers::handle& h) {
  if (installed(net_out_)) net_out_(h);
}

// Without a stub the answer here is 0, while the filter and network handlers answer 1, so the
// three defaults are not interchangeable.
int serial_handler::status_message_out(message& m) { return installed(status_out_) ? status_out_(m) : 0; }

// The network output comes first here but second in the serial handler. Both are data_callback, so
// swapped arguments would still compile and send data the wrong way.
void filter_handler::install_callbacks(data_callback const& net_out, data_callback const& serial_out,
                                       status_callback const& status) {
  net_out_ = net_out;
  serial_out_ = serial_out;
  status_out_ = status;
}

void filter_handler::net_data_out(zlb::buffers::handle& h) {
  if (installed(net_out_)) net_out_(h);
}

void filter_handler::serial_data_out(zlb::buffers::handle& h) {
  if (installed(serial_out_)) serial_out_(h);
}

int filter_handler::status_message_out(message& m) { return installed(status_out_) ? status_out_(m) : 1; }

// All three outputs are replaced together; passing an empty callback disconnects that output.
void network_handler::install_callbacks(datagram_callback const& net_out, data_callback const& serial_out,
                                        status_callback const& status) {
  net_out_ = net_out;
  serial_out_ = serial_out;
  status_out_ = status;
}

void network_handler::net_data_out(zlb::buffers::handle& h, zlb::tcpip::address* to) {
  if (installed(net_out_)) net_out_(h, to);
}

void network_handler::serial_data_out(zlb::buffers::handle& h) {
  if (installed(serial_out_)) serial_out_(h);
}

int network_handler::status_message_out(message& m) { return installed(status_out_) ? status_out_(m) : 1; }

// The resolver is one instance shared by the handlers; waiter_ says whom to tell about the answer
// and is null until install_resolver_waiter() sets it.
bool network_handler::resolve(zlb::tcpip::FQDNAddress const& remote, zlb::tcpip::address& out) const {
  return zlb::tcpip::resolver::instance().resolve(remote, out, waiter_);
}

zlb::tcpip::resolver::state network_handler::lookup(std::string const& host, unsigned long& address) const {
  return zlb::tcpip::resolver::instance().lookup(host, address, waiter_);
}

}  // namespace zlb::serial
