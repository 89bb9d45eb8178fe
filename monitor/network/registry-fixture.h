// The interface registry of a service built in a test root (its monitor
// thread left idle), over a kernel the test sets, on a clock that moves by
// itself when the registry sleeps.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/network/interface-manager.h"
#include "monitor/network/interface-test-support.h"
#include "monitor/service-test-support.h"
#include "zlb/log/debug-log.h"

namespace zt::qnv::interface::testing {

using namespace zt::qnv::testing;

class registry_fixture : public unit_fixture {
 protected:
  registry_fixture() { rebuild(); }
  ~registry_fixture() override {
    zt::platform::use_clock(nullptr);
    s.reset();
    log::set_mask(1u << log::sys);
  }

  // A fresh service. Built on the host clock: its constructor waits there
  // for the monitor thread to begin.
  void rebuild() {
    zt::platform::use_clock(nullptr);
    s.reset();
    s = std::make_unique<service>("/web");
    registry().set_probe(&kernel);
    zt::platform::use_clock(&quick_clock());
  }

  manager& registry() { return s->get_arena().interfaces; }
  data& lan() { return *registry().find_interface(IFACE_LAN); }
  data& loopback() { return *registry().find_interface(IFACE_LOOPBACK); }

  // The events queued since the last call, as (label, letters).
  std::vector<std::pair<std::string, std::string>> events() {
    std::list<event_record> queued;
    registry().pop_events(queued);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : queued) out.emplace_back(e.iface->label, event_letters(e.events));
    return out;
  }

  // The stand-ins' records since the last call, one line per call.
  std::string new_records() {
    std::string all = records();
    std::string fresh = all.substr(std::min(records_seen_, all.size()));
    records_seen_ = all.size();
    return fresh;
  }

  fake_kernel kernel;
  std::unique_ptr<service> s;
  // How much of the records new_records() has handed out.
  std::size_t records_seen_ = 0;
};

}  // namespace zt::qnv::interface::testing
