// The serial service as the daemon builds it: in the arena, with the
// controller that other managers put their clients on, started with the
// daemon.
#include "monitor/serial/serial-service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "hardware/factory-config.h"
#include "monitor/service.h"
#include "monitor/watchdog.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"
#include "zlb/async/client.h"
#include "zlb/os/thread.h"

namespace {

namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;

void no_feeder(const char*, bool, const char*, bool) {}

// A client of another manager: counts the passes of the loop it runs on.
struct visitor : zlb::async::client {
  std::atomic<int> timeouts{0};
  std::atomic<bool> on_core{false};
  bool get_event_set(int&, int&) override { return false; }
  bool timeout() override {
    // The registered thread it runs in.
    zlb::os::thread_handle self;
    on_core = self.is_connected() && self->name() == "core";
    ++timeouts;
    return true;
  }
  bool readable() override { return true; }
  bool writable() override { return true; }
  bool errored() override { return true; }
};

bool eventually(std::function<bool()> const& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) usleep(1000);
  return condition();
}

}  // namespace

TEST(SerialService, TheArenasControllerServesOtherManagersOnceStarted) {
  zt::qnv::watchdog::stop_outside_feeder = &no_feeder;
  zp::testing::temp_root root;
  zp::factory_image image;
  image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_PRODUCT_CODE, 2050);
  std::filesystem::create_directories(root("/dev"));
  ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
  {
    zt::qnv::service daemon("/web");
    auto& controller = daemon.get_arena().serial.get_controller();
    EXPECT_EQ(controller.port_count(), 0);
    EXPECT_EQ(controller.get_serial_stub(0), nullptr);
    EXPECT_EQ(controller.get_serial_stub(-1), nullptr);
    EXPECT_FALSE(controller.is_started());

    visitor v;
    v.set_timeout(5);
    controller.insert_async_client(v);
    usleep(50000);
    EXPECT_EQ(v.timeouts, 0);  // the loop waits for the start
    daemon.get_arena().serial.start();
    EXPECT_TRUE(controller.is_started());
    ASSERT_TRUE(eventually([&] { return v.timeouts > 2; }));
    EXPECT_TRUE(v.on_core);
    controller.get_core().remove_client(v);
  }
  zt::qnv::watchdog::stop_outside_feeder = &zt::qnv::kill_process;
}
