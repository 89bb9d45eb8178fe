// The modem emulator's mock stub.
#include "zlb/serial/testing/modem-line.h"

namespace zlb::serial::testing {

namespace {

// Drives a modem emulator by hand and gathers what it produces. Typed bytes, ticks and network
// data go in through pool buffers; output comes back through callbacks that append to strings and
// release the buffer. Status messages are recorded and answered on the spot. The clock is
// installed for the whole process, so two of these objects should not overlap.
std::string bytes_of(zlb::buffers::handle& h) {
  if (!h.holds_buffer() || h.get_data_fill() == 0) return {};
  return std::string(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
}

}  // namespace

zt::platform::simulated_clock& shared_clock() {
  // Allocated once and never deleted, so no destructor at exit can end the clock under a thread
  // still reading it.
  static zt::platform::simulated_clock* clock = new zt::platform::simulated_clock(true);
  return *clock;
}

modem_line::modem_line(char const* name)
    : clock(shared_clock()), store("/nonexistent/modem", 1, 1000, false, false, false), em(store, name, mutex, pool, 10) {
  zlb::buffers::pool_setup table[] = {{64, 25}, {512, 80}, {2048, 15}, {-1, 0}};
  pool.initialise(table);
  zt::platform::use_clock(&clock);
  line_out_ = zlb::callbacks::make(&line_out_, *this, &modem_line::to_line);
  net_out_ = zlb::callbacks::make(&net_out_, *this, &modem_line::to_net);
  status_ = zlb::callbacks::make(&status_, *this, &modem_line::status_out);
  em.install_callbacks(line_out_, net_out_, status_);
}

modem_line::~modem_line() { zt::platform::use_clock(nullptr); }

void modem_line::to_line(zlb::buffers::handle& h) {
  line += bytes_of(h);
  h.release();
}

void modem_line::to_net(zlb::buffers::handle& h) {
  net += bytes_of(h);
  h.release();
}

int modem_line::status_out(message& m) {
  // Answered before the recording below, which keeps these frequent reads out of codes().
  if (m.code == msg_line_read_lines) {
    m.value = static_cast<int>(lines);
    return 1;
  }
  // Recorded as sent, before network_answer can change m. A null text becomes "", as a std::string
  // cannot be built from null.
  sent.push_back({m.code, m.value, m.value2, m.text ? m.text : ""});
  if (m.code >= msg_hang_up && network_answer) return network_answer(m);
  return 1;
}

void modem_line::type(std::string const& bytes) {
  zlb::buffers::handle h(pool);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  em.serial_data_in(h);
}

void modem_line::tick(int n) {
  for (int i = 0; i < n; ++i) {
    // The clock moves first, so the emulator sees the new time when the empty buffer arrives;
    // tick(10) is one second.
    clock.advance(std::chrono::milliseconds(100));
    zlb::buffers::handle h(pool);
    h.request(1, true);
    h.set_data_fill(0);
    em.serial_data_in(h);
  }
}

void modem_line::from_net(std::string const& bytes) {
  zlb::buffers::handle h(pool);
  h.copy(bytes.data(), static_cast<int>(bytes.size()));
  em.net_data_in(h);
}

int modem_line::network(int code, int value) {
  message m(code);
  m.value = value;
  return em.status_message_in(m);
}

std::string modem_line::take() {
  std::string out;
  out.swap(line);
  return out;
}

std::vector<int> modem_line::codes() {
  std::vector<int> out;
  for (auto const& s : sent) out.push_back(s.code);
  // This drops the whole records, so call last_lines before codes, not after.
  sent.clear();
  return out;
}

bool modem_line::last_lines(int& raised, int& dropped) const {
  // Searched from the newest back; if none is found, raised and dropped stay as they were.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it)
    if (it->code == msg_line_set_lines) {
      raised = it->value;
      dropped = it->value2;
      return true;
    }
  return false;
}

}  // namespace zlb::serial::testing
