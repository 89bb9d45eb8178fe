// The event hub: callbacks run for their (event, action), in action order,
// and never once unregistered; the table may change while another thread
// triggers.
#include "monitor/events-hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ze = zt::qnv::events;
using hub = ze::EventHub;

namespace {

// Appends its name to a shared journal when run.
struct named_callback : ze::ActionCallback {
  named_callback(std::vector<std::string>& journal, std::string name) : journal(journal), name(std::move(name)) {}
  int Run() override {
    journal.push_back(name);
    return 1;
  }
  std::vector<std::string>& journal;
  std::string name;
};

class EventHubTest : public ::testing::Test {
 protected:
  std::vector<std::string> fired(hub::Events e) {
    journal.clear();
    h.EventTrigger(e, true);
    return journal;
  }
  using names = std::vector<std::string>;
  hub h;
  names journal;
  named_callback connect{journal, "connect"};
  named_callback disconnect{journal, "disconnect"};
  named_callback other{journal, "other"};
};

TEST_F(EventHubTest, NothingRegisteredRunsNothing) {
  EXPECT_EQ(names{}, fired(hub::VrrpActive));
  EXPECT_EQ(names{}, fired(hub::VrrpInactive));
}

TEST_F(EventHubTest, AsTheCellularLinkModeRegistersAndUnregisters) {
  EXPECT_EQ(1, h.RegisterActionOnEvent(hub::VrrpActive, hub::ConnectLink, connect));
  EXPECT_EQ(1, h.RegisterActionOnEvent(hub::VrrpInactive, hub::DisconnectLink, disconnect));
  EXPECT_EQ(names{"connect"}, fired(hub::VrrpActive));
  EXPECT_EQ(names{"disconnect"}, fired(hub::VrrpInactive));
  // The flag is not looked at.
  journal.clear();
  h.EventTrigger(hub::VrrpActive, false);
  EXPECT_EQ(names{"connect"}, journal);

  EXPECT_EQ(1, h.UnregisterActionOnEvent(hub::VrrpActive, hub::ConnectLink));
  EXPECT_EQ(1, h.UnregisterActionOnEvent(hub::VrrpInactive, hub::DisconnectLink));
  EXPECT_EQ(names{}, fired(hub::VrrpActive));
  EXPECT_EQ(names{}, fired(hub::VrrpInactive));
  // Unregistering what was never there is harmless.
  EXPECT_EQ(1, h.UnregisterActionOnEvent(hub::VrrpActive, hub::DisconnectLink));
  EXPECT_EQ(names{}, fired(hub::VrrpActive));

  // Registered again after an unregister.
  h.RegisterActionOnEvent(hub::VrrpActive, hub::ConnectLink, connect);
  EXPECT_EQ(names{"connect"}, fired(hub::VrrpActive));
}

TEST_F(EventHubTest, BothActionsOfOneEventRunConnectFirst) {
  // Registered in the other order, still run by action.
  h.RegisterActionOnEvent(hub::VrrpActive, hub::DisconnectLink, disconnect);
  h.RegisterActionOnEvent(hub::VrrpActive, hub::ConnectLink, connect);
  EXPECT_EQ((names{"connect", "disconnect"}), fired(hub::VrrpActive));
  EXPECT_EQ(names{}, fired(hub::VrrpInactive));
  h.UnregisterActionOnEvent(hub::VrrpActive, hub::ConnectLink);
  EXPECT_EQ(names{"disconnect"}, fired(hub::VrrpActive));
}

TEST_F(EventHubTest, ALaterRegistrationReplacesTheEarlierOne) {
  h.RegisterActionOnEvent(hub::VrrpInactive, hub::DisconnectLink, disconnect);
  h.RegisterActionOnEvent(hub::VrrpInactive, hub::DisconnectLink, other);
  EXPECT_EQ(names{"other"}, fired(hub::VrrpInactive));
}

TEST_F(EventHubTest, OtherActionValuesAreNeverRun) {
  h.RegisterActionOnEvent(hub::VrrpActive, static_cast<hub::Actions>(2), other);
  h.RegisterActionOnEvent(hub::VrrpActive, static_cast<hub::Actions>(-1), other);
  EXPECT_EQ(names{}, fired(hub::VrrpActive));
  // Other event values work like the two in use.
  h.RegisterActionOnEvent(static_cast<hub::Events>(7), hub::ConnectLink, connect);
  EXPECT_EQ(names{"connect"}, fired(static_cast<hub::Events>(7)));
  EXPECT_EQ(names{}, fired(hub::VrrpActive));
}

// A callback that changes the table while it runs: the change is seen by the
// rest of the same trigger.
struct unregistering_callback : ze::ActionCallback {
  unregistering_callback(hub& h, std::vector<std::string>& journal) : h(h), journal(journal) {}
  int Run() override {
    journal.push_back("first");
    h.UnregisterActionOnEvent(hub::VrrpActive, hub::DisconnectLink);
    return 1;
  }
  hub& h;
  std::vector<std::string>& journal;
};

TEST_F(EventHubTest, ACallbackMayChangeTheTableWhileItRuns) {
  unregistering_callback first(h, journal);
  h.RegisterActionOnEvent(hub::VrrpActive, hub::ConnectLink, first);
  h.RegisterActionOnEvent(hub::VrrpActive, hub::DisconnectLink, disconnect);
  EXPECT_EQ(names{"first"}, fired(hub::VrrpActive));
  EXPECT_EQ(names{"first"}, fired(hub::VrrpActive));
}

struct counting_callback : ze::ActionCallback {
  int Run() override {
    runs.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  std::atomic<int> runs{0};
};

// The link mode is applied on another thread while the monitor thread
// triggers the VRRP events.
TEST(EventHubThreads, RegistrationWhileAnotherThreadTriggers) {
  hub h;
  counting_callback up, down;
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    while (!done.load()) {
      h.EventTrigger(hub::VrrpActive, true);
      h.EventTrigger(hub::VrrpInactive, true);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    h.RegisterActionOnEvent(hub::VrrpActive, hub::ConnectLink, up);
    h.RegisterActionOnEvent(hub::VrrpInactive, hub::DisconnectLink, down);
    h.UnregisterActionOnEvent(hub::VrrpActive, hub::ConnectLink);
    h.UnregisterActionOnEvent(hub::VrrpInactive, hub::DisconnectLink);
  }
  done = true;
  monitor.join();
  // Once unregistered, nothing runs any more.
  int before = up.runs + down.runs;
  h.EventTrigger(hub::VrrpActive, true);
  h.EventTrigger(hub::VrrpInactive, true);
  EXPECT_EQ(before, up.runs + down.runs);
}

}  // namespace
