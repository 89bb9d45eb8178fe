// The cellular status-port driver on its own, for the system tests and
// `make run` until the cellular manager starts it: the driver on an event
// loop of its own, on the module's application port under the unit root,
// with a manager that prints what the driver asks of it.
//   usage: zt-cellular-at-unit DEVICE
// Ends on SIGTERM or SIGINT. ZT_CLOCK_SCALE speeds its clock up.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "monitor/cellular/at-parser.h"
#include "platform/clock.h"
#include "platform/scaled-clock.h"
#include "zlb/async/core.h"

namespace {

using namespace zt::qnv::wls_3g;

class printed_sim : public SimManager {
 public:
  void SetSimWorking(bool working) override { say(std::string("SetSimWorking(") + (working ? "true" : "false") + ")"); }
  bool PinValidAndEnterOnRequest() const override { return !pin().empty(); }
  std::string pin() const override {
    char const* p = std::getenv("ZT_SIM_PIN");
    return p ? p : "";
  }
  static void say(std::string const& what) { std::cout << "manager: " << what << std::endl; }
};

class printed_manager : public at_parser_manager {
 public:
  data& get_data() override { return record; }
  bool debug() const override { return true; }
  unsigned band_mask() const override { return 0xf0f; }
  void restart_module(bool count) override { printed_sim::say(std::string("restart_module(") + (count ? "true)" : "false)")); }
  void rotate_sim(bool count) override { printed_sim::say(std::string("rotate_sim(") + (count ? "true)" : "false)")); }
  bool port_blocked() override { return false; }
  void recheck_events() override {}
  void process_bands() override { printed_sim::say("process_bands()"); }
  SimManager& GetCurrentSimManager() override { return sim; }
  void sim_pin_refused(SimManager&) override { printed_sim::say("sim_pin_refused()"); }
  void WorkAroundATParserBeingUnresponsive(bool) override {}
  void set_network_time(long utc, int zone) override {
    printed_sim::say("set_network_time(" + std::to_string(utc) + ", " + std::to_string(zone) + ")");
  }

  data record;
  printed_sim sim;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zt-cellular-at-unit DEVICE" << std::endl;
    return 2;
  }
  std::unique_ptr<zt::platform::scaled_clock> scaled;
  if (char const* s = std::getenv(zt::platform::CLOCK_SCALE_VARIABLE)) {
    double f = std::atof(s);
    if (f > 1) {
      scaled = std::make_unique<zt::platform::scaled_clock>(f);
      zt::platform::use_clock(scaled.get());
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  printed_manager manager;
  auto loop = std::make_unique<zlb::async::core>(100);
  loop->set_max_timeout_ms(1000);
  auto driver = std::make_unique<at_parser>(manager);
  driver->initialise(*loop);
  driver->set_module_type(5, "WLS-3G");
  loop->start();
  driver->start(argv[1], true);
  int signal = 0;
  sigwait(&stop, &signal);
  driver->stop();
  driver.reset();
  loop.reset();
  zt::platform::use_clock(nullptr);
  return 0;
}
