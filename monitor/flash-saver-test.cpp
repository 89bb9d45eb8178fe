// The flash saver's three calls reach the stand-in flatfsd of the simulated
// unit, found under a root whose path needs quoting, without the launcher;
// the restart makes the flash safe first.
#include "monitor/flash-saver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "monitor/process.h"
#include "monitor/reboot-handler.h"
#include "platform/clock.h"
#include "platform/testing/restart-catcher.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv {
namespace {

namespace fs = std::filesystem;

TEST(FlashSaver, SavesClearsAndPreparesTheRestartThroughFlatfsd) {
  platform::testing::temp_root base;
  // A root whose path holds a space and a quote: the program's path on the
  // command line must stay one word.
  std::string root = base("/unit root's");
  fs::create_directories(root + "/bin");
  for (const char* f : {"flatfsd", "stand-in.sh"})
    fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root + "/bin/" + f);
  setenv("ZT_ROOT", root.c_str(), 1);
  // "flatfsd -w" names no path: the unit's PATH finds it.
  std::string path = root + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  base.write("/unit root's/etc/config/qnv1", "settings");

  process runner;  // no launcher here: the commands run locally
  flatfs::save(runner);
  EXPECT_EQ("settings", base.read("/unit root's/var/lib/flatfsd/config/qnv1"));
  flatfs::clear(runner);
  EXPECT_FALSE(fs::exists(root + "/var/lib/flatfsd/config"));
  // The restart after a clear keeps the flash cleared: the next start finds
  // no saved configuration, whatever etc/config still holds.
  flatfs::prepare_restart();
  EXPECT_FALSE(fs::exists(root + "/var/lib/flatfsd/config"));
  EXPECT_EQ("flatfsd -s\nflatfsd -w\nflatfsd -b\n", base.read("/unit root's/var/log/stand-ins.log"));
  // Once saved again, a restart saves as well.
  flatfs::save(runner);
  base.write("/unit root's/etc/config/qnv1", "changed");
  flatfs::prepare_restart();
  EXPECT_EQ("changed", base.read("/unit root's/var/lib/flatfsd/config/qnv1"));
}

TEST(RebootHandler, SavesTheFlashWaitsTenSecondsThenRestarts) {
  platform::testing::temp_root root;
  fs::create_directories(root("/bin"));
  for (const char* f : {"flatfsd", "stand-in.sh"})
    fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root("/bin/" + std::string(f)));
  platform::simulated_clock clock(true);
  platform::use_clock(&clock);
  platform::testing::restart_catcher restarts;
  auto before = clock.monotonic();
  reboot_handler();
  platform::use_clock(nullptr);
  EXPECT_EQ(restarts.count(), 1);
  EXPECT_EQ(clock.monotonic() - before, std::chrono::seconds(10));
  EXPECT_EQ(root.read("/var/log/stand-ins.log"), "flatfsd -b\n");
  EXPECT_EQ(root.read("/var/log/platform.log"), "reboot\n");
}

}  // namespace
}  // namespace zt::qnv
