// The handler probe's outputs.
#include "zlb/serial/testing/handler-probe.h"

namespace zlb::serial::testing {

namespace {

// Hooks a handler's outputs to recorders, so that a test can compare what leaves it with what was
// put in. Data buffers are copied into strings and then released, since the bytes lie in pool
// memory; plain and addressed network data end up in the same list. Status messages are answered
// first and logged afterwards. The callbacks are bound to this object, so it must outlive the
// handler's use of them.
std::string bytes_of(zlb::buffers::handle& h) {
  if (!h.holds_buffer() || h.get_data_fill() == 0) return {};
  return std::string(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
}

}  // namespace

handler_probe::handler_probe(int ports) : store("/nonexistent/probe", 1, 1000, false, false, false) {
  if (ports > 0) {
    // The second numbers scale with ports: 2 ports give 50, 160 and 30. No length is passed, so
    // the -1 row has to end the table.
    zlb::buffers::pool_setup table[] = {{64, 25 * ports}, {512, 80 * ports}, {2048, 15 * ports}, {-1, 0}};
    pool.initialise(table);
  }
  net_out_ = zlb::callbacks::make(&net_out_, *this, &handler_probe::data_to_net);
  serial_out_ = zlb::callbacks::make(&serial_out_, *this, &handler_probe::data_to_serial);
  datagram_out_ = zlb::callbacks::make(&datagram_out_, *this, &handler_probe::datagram_to_net);
  status_ = zlb::callbacks::make(&status_, *this, &handler_probe::status_out);
}

handler_probe::~handler_probe() = default;

void handler_probe::attach(serial_handler& h) { h.install_callbacks(serial_out_, net_out_, status_); }

// A filter takes its network output first, the reverse of a serial handler.
void handler_probe::attach(filter_handler& h) { h.install_callbacks(net_out_, serial_out_, status_); }

void handler_probe::attach(network_handler& h) { h.install_callbacks(datagram_out_, serial_out_, status_); }

std::unique_ptr<zlb::buffers::handle> handler_probe::buffer(std::string const& bytes) {
  auto h = std::make_unique<zlb::buffers::handle>(pool);
  if (bytes.empty()) {
    // A tick is a buffer that is held but has no data, so one is requested even for no bytes.
    h->request(1, true);
    h->set_data_fill(0);
  } else {
    h->copy(bytes.data(), static_cast<int>(bytes.size()));
  }
  return h;
}

void handler_probe::data_to_net(zlb::buffers::handle& h) { datagram_to_net(h, nullptr); }

void handler_probe::datagram_to_net(zlb::buffers::handle& h, zlb::tcpip::address* to) {
  sent s;
  s.bytes = bytes_of(h);
  s.has_address = to != nullptr;
  if (to) s.to = *to;
  s.flags = h.holds_buffer() ? h.get_flags() : 0;
  to_net.push_back(s);
  // Taken over, as a connection's queue would.
  h.release();
}

void handler_probe::data_to_serial(zlb::buffers::handle& h) {
  to_serial.push_back(bytes_of(h));
  h.release();
}

int handler_probe::status_out(message& m) {
  int result = answer ? answer(m) : 1;
  // Logged after the answer, so values the answer wrote into m are what messages shows.
  messages.push_back({m.code, m.value, m.value2, m.address});
  return result;
}

std::string handler_probe::net_bytes() const {
  std::string out;
  for (auto const& s : to_net) out += s.bytes;
  return out;
}

std::string handler_probe::serial_bytes() const {
  std::string out;
  for (auto const& s : to_serial) out += s;
  return out;
}

std::vector<int> handler_probe::codes() const {
  std::vector<int> out;
  for (auto const& m : messages) out.push_back(m.code);
  return out;
}

void handler_probe::clear() {
  to_net.clear();
  to_serial.clear();
  messages.clear();
}

}  // namespace zlb::serial::testing
