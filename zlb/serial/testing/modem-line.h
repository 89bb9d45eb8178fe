// A modem emulator on a mock serial stub: what it writes to the line and
// to the network is collected, its status messages are recorded and
// answered (503 with the control-line word the test sets), and its timer
// runs on ticks of a simulated clock that the test gives, 100 ms each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/message.h"
#include "zlb/serial/modem-emulator.h"

namespace zlb::serial::testing {

// One simulated clock for the whole test program, installed while a test
// needs it: threads that outlive a test (the name resolver's) may still be
// reading the clock in use when the test ends.
zt::platform::simulated_clock& shared_clock();

class modem_line {
 public:
  struct status {
    int code, value, value2;
    std::string text;
  };

  // The emulator of port `name`, not yet started.
  explicit modem_line(char const* name = "S1");
  ~modem_line();
  modem_line(modem_line const&) = delete;
  modem_line& operator=(modem_line const&) = delete;

  // The device types bytes (one read).
  void type(std::string const& bytes);
  // n stub ticks, the clock moving 100 ms before each.
  void tick(int n = 1);
  // Seconds of ticks.
  void seconds(int s) { tick(s * 10); }
  // Data and messages from the network side.
  void from_net(std::string const& bytes);
  int network(int code, int value = 0);

  // What reached the line since the last take, and clears it.
  std::string take();
  // The codes the emulator sent (503 reads left out), and clears them.
  std::vector<int> codes();
  // The last 504: lines raised and dropped.
  bool last_lines(int& raised, int& dropped) const;

  // The process's one simulated clock (see shared_clock).
  zt::platform::simulated_clock& clock;
  zlb::configs::agent store;
  zlb::buffers::pool pool{"modem"};
  zlb::os::mutex mutex{false};
  zlb::serial::modem::emulator em;
  // The device's control lines as read with 503 (DTR on).
  unsigned long lines = line_dtr;
  std::string line;
  std::string net;
  std::vector<status> sent;
  // Answers a message to the network side (602, 603, 601...); 1 otherwise.
  std::function<int(message&)> network_answer;

 private:
  void to_line(zlb::buffers::handle& h);
  void to_net(zlb::buffers::handle& h);
  int status_out(message& m);

  data_callback line_out_, net_out_;
  status_callback status_;
};

}  // namespace zlb::serial::testing
