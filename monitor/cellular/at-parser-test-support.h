// Test doubles for the status-port driver: a manager that records what the
// driver asks of it, and a module on the far side of a pseudo-terminal that
// answers the driver's commands, records them with the simulated time and
// can be made silent, echo-less or chatty.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/cellular/at-parser-manager.h"

namespace zt::qnv::wls_3g::testing {

// Answers the driver from plain fields and keeps what it asked for. Requests are written as short
// texts into calls, under lock, and a test counts them by their exact wording; SIM verdicts go to
// working_calls instead, and recheck_events just adds to rechecks. A test sets the fields (record,
// mask, blocked, outgoing and the keep flags) before or between the driver's passes, and the next
// request sees the new value.
class recording_sim : public SimManager {
 public:
  void SetSimWorking(bool working) override {
    std::lock_guard<std::mutex> l(lock);
    working_calls.push_back(working);
  }
  bool PinValidAndEnterOnRequest() const override { return pin_enabled && !pin_text.empty(); }
  std::string pin() const override { return pin_text; }

  std::mutex lock;
  std::vector<bool> working_calls;
  bool pin_enabled = false;
  std::string pin_text;
};

class recording_manager : public at_parser_manager {
 public:
  data& get_data() override { return record; }
  bool debug() const override { return debug_on; }
  unsigned band_mask() const override { return mask; }
  void restart_module(bool count) override { note(count ? "restart_module(true)" : "restart_module(false)"); }
  void rotate_sim(bool count) override { note(count ? "rotate_sim(true)" : "rotate_sim(false)"); }
  bool port_blocked() override { return blocked; }
  void recheck_events() override { ++rechecks; }
  void process_bands() override { note("process_bands"); }
  SimManager& GetCurrentSimManager() override { return sim; }
  void sim_pin_refused(SimManager&) override { note("sim_pin_refused"); }
  void WorkAroundATParserBeingUnresponsive(bool on) override { note(on ? "workaround(true)" : "workaround(false)"); }
  void set_network_time(long utc, int zone) override {
    note("time " + std::to_string(utc) + " " + std::to_string(zone));
  }
  void incoming_call_notify(std::string& line) override { note("call " + line); }
  // The return value tells the driver whether it may delete the message, so keep_new = true leaves
  // it in the module's store and in the known list.
  bool sms_received(zt::qnv::SMS::RxSMS const& m) override {
    note("sms " + m.GetAddress() + " " + m.GetText());
    return !keep_new;
  }
  bool sms_keep_known() override { return keep_known; }
  // First in, first out. With nothing queued, out is left as it was.
  bool sms_pop(WlsCommon::SMS::TxMessage& out) override {
    std::lock_guard<std::mutex> l(lock);
    if (outgoing.empty()) return false;
    out = outgoing.front();
    outgoing.erase(outgoing.begin());
    return true;
  }
  void forward_cds(int length, std::string const& pdu) override {
    note("cds " + std::to_string(length) + " " + pdu);
  }

  // Takes lock itself, and std::mutex is not recursive: do not call it with lock held.
  void note(std::string const& what) {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(what);
  }
  int count(std::string const& what) {
    std::lock_guard<std::mutex> l(lock);
    int n = 0;
    for (auto const& c : calls) n += c == what;
    return n;
  }

  data record;
  recording_sim sim;
  bool keep_new = false;
  bool keep_known = false;
  std::vector<WlsCommon::SMS::TxMessage> outgoing;
  bool debug_on = true;
  // Bits 0 to 3 and 8 to 11: the eight bands that the module double reports as on, so an ordinary
  // cycle sends no band setting.
  unsigned mask = 0xf0f;
  std::atomic<bool> blocked{false};
  int rechecks = 0;
  std::mutex lock;
  std::vector<std::string> calls;
};

}  // namespace zt::qnv::wls_3g::testing
