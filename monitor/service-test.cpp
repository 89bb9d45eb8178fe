// The central service built in a test root: the monitor thread, the login
// notification, the installed VPN programs and the power-on checks.
#include "monitor/service.h"

#include "hardware/factory-config.h"
#include "hardware/hardware-test-support.h"
#include "hardware/product-codes.h"
#include "hardware/products.h"
#include "monitor/network/interface-manager.h"
#include "monitor/network/interface-test-support.h"
#include "monitor/users-and-groups.h"
#include "monitor/utils.h"
#include "monitor/watchdog.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/serial/testing/serial-testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <algorithm>
#include <string>

namespace {

namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// unit() writes the digest of this password into the root, so a login that offers it succeeds and
// one that offers other text fails.
const std::string ADMIN_PASSWORD = "Sim admin 1";

// Never signals the host's own processes.
void no_feeder(const char*, bool, const char*, bool) {}

// Each test calls unit() before it builds a service, because the constructor already selects the
// board from the factory data. The services are locals of the test bodies, so they are gone before
// TearDown puts the process-wide settings back.
class Service : public ::testing::Test {
 protected:
  // Commands named without a path find the root's stand-ins first, as in
  // the simulated unit: a test never loads the host's kernel modules.
  void SetUp() override {
    // This pointer is global to the program, so TearDown must restore it or later tests would
    // inherit the replacement.
    zt::qnv::watchdog::stop_outside_feeder = &no_feeder;
    if (const char* p = std::getenv("PATH")) path_ = p;
    root_.write("/sbin/modprobe", "#!/bin/sh\necho \"$*\" >> \"$ZT_ROOT/modprobe.log\"\n");
    // Without the execute bit the PATH search would pass over this script and go on to the host's
    // modprobe.
    chmod(root_("/sbin/modprobe").c_str(), 0755);
    setenv("PATH", (root_("/sbin") + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    zt::qnv::watchdog::stop_outside_feeder = &zt::qnv::kill_process;
  }

  // A maker's Belvin with the expansion serial board on its third board
  // revision (on another platform when given), with the given cellular
  // module and features, its register window, its serial ports on
  // pseudo-terminals and the digest file.
  void unit(unsigned module, unsigned features = 0, unsigned platform = 2) {
    // Tests with a table call unit() once per row. The previous row's ports go first, so that two
    // sets with the same device names never exist together.
    ports_.clear();
    // The order matters to callers: ports_[1] is /dev/ttyS1, the port that the power-on test makes
    // vanish.
    for (const char* device : {"/dev/ttyAM0", "/dev/ttyS1", "/dev/ttyS0"})
      ports_.push_back(std::make_unique<zlb::serial::testing::pty_device>(device));
    zp::factory_image image;
    // Platform 2 with this product code selects Belvin2::Rev2; platform 0 with the same code is
    // reported as an unknown board.
    image.set(fc::ITEM_PLATFORM, platform).set(fc::ITEM_PRODUCT_CODE, zt::qnv::BELVIN_REV3_CODE_A);
    image.set(fc::ITEM_VARIANT, 3).set(fc::ITEM_MODULE_TYPE, module).set(fc::ITEM_FEATURE_FLAGS, features);
    std::filesystem::create_directories(root_("/dev"));
    // ASSERT_TRUE needs a void function, and when it fails it leaves only unit(), not the test
    // that called it.
    ASSERT_TRUE(image.write(root_(zp::FACTORY_DEVICE)));
    regs_ = std::make_unique<zthw::testing::register_file>(root_, zthw::testing::bits({2}));
    zlb::acl::initialise_passwords("ZT-Alvora");
    char digest[zlb::acl::DIGEST_BUFFER];
    // The digest is computed here with the library's own encoder, so that check_password accepts
    // ADMIN_PASSWORD against the file written next.
    zlb::acl::encode_password("admin", ADMIN_PASSWORD, digest);
    root_.write("/etc/default-digests", std::string("admin_zt_passwd=") + digest + "\nguest_passwd=" + std::string(32, '1') + "\n");
  }

  // Declared before the registers and ports so that it is destroyed after them: members go in
  // reverse order, and regs_ was built on this root.
  zp::testing::temp_root root_;
  std::unique_ptr<zthw::testing::register_file> regs_;
  std::vector<std::unique_ptr<zlb::serial::testing::pty_device>> ports_;
  std::string path_;
};

TEST_F(Service, ConstructionStartsTheMonitorThreadAndSetsUpTheAccounts) {
  unit(0);
  zt::qnv::service s("/web");
  // This needs no wait in the test, since the constructor returns only after the monitor thread
  // has started.
  EXPECT_TRUE(s.monitor_started());
  EXPECT_EQ(s.state(), zt::qnv::service::constructed);
  EXPECT_EQ(s.web_root(), "/web");
  std::string name;
  // The account must resolve after construction alone; post() has not run.
  zlb::acl::get_username(201, name);
  EXPECT_EQ(name, "admin");
}

TEST_F(Service, TheShellGetsItsDirectoriesVariablesAndAccessLists) {
  unit(0);
  zt::qnv::service s("/web");
  zlb::command::shell& shell = s.get_arena().shell;
  EXPECT_EQ(shell.environ_get("PS1"), "[\\u@\\h \\W] $ ");
  EXPECT_EQ(shell.environ_get("PATH"), ".:/bin:/net:/debug");
  EXPECT_EQ(shell.environ_get("HOME"), "/blvn");
  EXPECT_EQ(shell.auth_context().uid, 0u);
  struct row {
    const char* path;
    zlb::acl::acl* acl;
  };
  // The lists are compared by address, so a node must hold this very object; nullptr means that it
  // has no list of its own.
  const row rows[] = {{"/blvn", nullptr}, {"/bin", nullptr}, {"/config", &zt::qnv::admin_only_acl},
                      {"/debug", &zt::qnv::root_only_acl}};
  for (const row& r : rows) {
    zlb::command::node* n = nullptr;
    // An ASSERT rather than an EXPECT, because n is dereferenced next and stays null when the path
    // is not found.
    ASSERT_TRUE(shell.find(n, r.path)) << r.path;
    EXPECT_EQ(n->get_acl(), r.acl) << r.path;
  }
  // The store's own commands are the administrators'.
  zlb::command::node* config = nullptr;
  ASSERT_TRUE(shell.find(config, "/config"));
  zlb::command::item* write = nullptr;
  ASSERT_TRUE(config->find("write", write));
  EXPECT_EQ(write->get_acl(), &zt::qnv::admin_only_acl);
  // The system and memory commands: where each went, with its own list.
  const struct {
    // The commands in /debug carry no list themselves, although their directory holds
    // root_only_acl. Of these commands only reboot has its own, in a directory without one.
    const char* dir;
    const char* label;
    zlb::acl::acl* acl;
  } commands[] = {{"/debug", "dm", nullptr},   {"/debug", "sm", nullptr},
                  {"/debug", "fm", nullptr},   {"/debug", "pm", nullptr},
                  {"/debug", "kill", nullptr}, {"/debug", "dir", nullptr},
                  {"/bin", "passwd", nullptr}, {"/blvn", "reboot", &zt::qnv::admin_only_acl}};
  for (const auto& c : commands) {
    zlb::command::node* dir = nullptr;
    zlb::command::item* found = nullptr;
    ASSERT_TRUE(shell.find(dir, c.dir) && dir->find(c.label, found)) << c.dir << "/" << c.label;
    EXPECT_EQ(found->get_acl(), c.acl) << c.label;
  }
}

TEST_F(Service, EveryFinishedLoginIsPrintedUntilTheServiceGoes) {
  unit(0);
  auto s = std::make_unique<zt::qnv::service>("/web");
  std::string telnet = "Telnet", console = "console", remote = "127.0.0.1", none, admin = "admin";
  std::string right = ADMIN_PASSWORD, wrong = "not it";
  zlb::acl::context ctx;
  // Capturing starts after construction, so the exact comparison sees nothing but the two login
  // lines.
  CaptureStdout();
  zlb::acl::check_password(telnet, remote, admin, right, ctx, true);
  // The console login has no remote address, so its line has no parentheses.
  zlb::acl::check_password(console, none, admin, wrong, ctx, true);
  EXPECT_EQ(GetCapturedStdout(),
            "AUTH: Login for user admin from Telnet (127.0.0.1) successful.\n"
            "AUTH: Login for user admin from console failed.\n");
  // The notification must end with the service. One left registered would still print below, or
  // run on a destroyed object.
  s.reset();
  CaptureStdout();
  zlb::acl::check_password(telnet, remote, admin, right, ctx, true);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(Service, InstalledVpnProgramsAreFoundUnderTheRoot) {
  unit(0);
  zt::qnv::service s("/web");
  struct row {
    const char* installed;
    unsigned bits;
  };
  // The files stay in place from row to row, so the bits add up: ipsec gives 2, openvpn adds 1 to
  // make 3, and pptp adds 4 to make 7.
  const row rows[] = {{nullptr, 0}, {"/bin/ipsec", 2}, {"/bin/openvpn", 3}, {"/bin/pptp", 7}};
  for (const row& r : rows) {
    if (r.installed) root_.write(r.installed, "#!/bin/sh\n");
    // The same service answers for every row, so the check has to look at the files afresh on each
    // call.
    EXPECT_EQ(s.check_available_vpns(), r.bits) << (r.installed ? r.installed : "none");
  }
}

TEST_F(Service, TheStatusTextsCarryTheLanLineAndTheVpnControlReachesTheSslVpn) {
  unit(0);
  root_.write("/bin/openvpn", "#!/bin/sh\n");
  zt::qnv::service s("/web");
  zt::qnv::interface::testing::fake_kernel kernel;
  s.get_arena().interfaces.set_probe(&kernel);
  // The vpns flag chooses between the two texts and does not add one to the other: with it set,
  // the LAN line is absent even while the LAN is up.
  auto status = [&](bool vpns, bool verbose) {
    std::string text;
    s.iface_status_as_string(text, vpns, verbose);
    return text;
  };
  s.get_arena().interfaces.check();
  EXPECT_EQ(status(false, false), "LAN:Down");
  EXPECT_EQ(status(false, true), "LAN: Down\n");
  using device = zt::qnv::interface::testing::fake_kernel::device;
  kernel.set("eth0", device{true, zt::qnv::interface::testing::fake_kernel::UP, zt::qnv::interface::testing::ip(10, 1, 0, 5),
                            0, zt::qnv::interface::testing::ip(255, 255, 0, 0), {}});
  // The fake's new state shows in the text once check() has read it. Calling it here keeps the
  // test independent of when the monitor thread next looks.
  s.get_arena().interfaces.check();
  EXPECT_EQ(status(false, false), "LAN:Up (10.1.0.5)");
  EXPECT_EQ(status(false, true), "LAN: Up (10.1.0.5)\n");

  // "VPN start SSL" by SMS comes here: the SSL VPN is on, and down.
  ASSERT_NE(s.get_arena().ssl_vpn, nullptr);
  // The tunnel object exists but has not been switched on, so it contributes no text.
  EXPECT_EQ(status(true, false), "");
  // The first argument switches on with 1 and off with 0; the second must name the tunnel.
  s.vpn_control(1, "SSL");
  EXPECT_EQ(status(true, false), "SSL VPN:Down");
  EXPECT_EQ(status(true, true), "SSL VPN: Down\n");
  s.vpn_control(0, "site1");  // another tunnel's name leaves it alone
  EXPECT_EQ(status(true, false), "SSL VPN:Down");
  s.vpn_control(0, "SSL");
  EXPECT_EQ(status(true, false), "");
  // The fake kernel is declared after the service and so dies first. The probe is taken away here,
  // or the service could still use it while shutting down.
  s.get_arena().interfaces.set_probe(nullptr);
}

TEST_F(Service, PowerOnChecksNameAModuleNoManagerServesAndTestTheSerialPorts) {
  struct row {
    unsigned module;
    bool port_missing;
    std::string printed;  // the one line printed begins with this
    int result;
  };
  const row rows[] = {{0, false, "", 1},
                      {3, false, "POST: unknown module ", 0},
                      {0, true, "POST: serial port initialisation failed.\n", 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.module);
    unit(r.module);
    // The port goes after unit() has made it and before the service is built, so only this row
    // meets a missing port.
    if (r.port_missing) ports_[1]->vanish();
    zt::qnv::service s("/web");
    CaptureStdout();
    s.post();
    const std::string out = GetCapturedStdout();
    // An empty prefix matches any output, so for the first row it is the line count below,
    // expected to be 0, that proves silence.
    EXPECT_EQ(out.substr(0, r.printed.size()), r.printed) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), r.printed.empty() ? 0 : 1) << out;
    // The state moves on even when a check fails; only post_result() tells the outcome.
    EXPECT_EQ(s.state(), zt::qnv::service::starting);
    EXPECT_EQ(s.post_result(), r.result);
  }
  // The watchdog was opened and fed by the checks.
  EXPECT_NE(root_.read("/var/log/platform.log").find("watchdog open\nwatchdog feed\nwatchdog feed\n"),
            std::string::npos);
}

TEST_F(Service, RecognisedBoardIsSelectedStartedAndDrivesTheMonitorsLeds) {
  unit(0);
  // Board selection reports while the service is being constructed, so the capture has to begin
  // before it.
  CaptureStdout();
  zt::qnv::service s("/web");
  EXPECT_EQ(GetCapturedStdout().find("board"), std::string::npos);
  EXPECT_TRUE(s.board_selected());
  auto* product = s.get_arena().board_support.get();
  EXPECT_NE(dynamic_cast<zthw::Modems::Belvin2::Rev2*>(product), nullptr);
  // Started: the LED, console and module lines are outputs, the reset switch
  // (line 2) an input.
  EXPECT_EQ(regs_->mode(), zthw::testing::bits({14, 15, 6, 7, 4, 5, 12, 13, 10}));
  // The monitor thread's LED changes reach the product's LEDs.
  auto* leds = s.links.leds.load();
  ASSERT_NE(leds, nullptr);
  leds->set_status(3);
  leds->set_signal(2);
  // The mask keeps the four LED lines only: status 3 and signal 2 together leave 14 and 7 set, 15
  // and 6 clear.
  EXPECT_EQ(regs_->data() & zthw::testing::bits({14, 15, 6, 7}), zthw::testing::bits({14, 7}));
  // An unknown mode changes nothing.
  leds->set_status(1);
  leds->set_status(-1);
  EXPECT_TRUE(regs_->level(14));
}

TEST_F(Service, UnknownBoardRunsOnThePlaceholderAndFailsThePowerOnCheck) {
  unit(0, 0, 0);
  CaptureStdout();
  zt::qnv::service s("/web");
  // Text still held in the stream's buffer would otherwise miss the capture.
  std::cout.flush();
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Unknown board revision\nUnable to select board\n"), std::string::npos) << out;
  EXPECT_FALSE(s.board_selected());
  EXPECT_NE(dynamic_cast<zthw::Modems::UnknownKS8695::Rev*>(s.get_arena().board_support.get()), nullptr);
  // The placeholder's LEDs were started all the same.
  EXPECT_EQ(regs_->mode(), zthw::testing::bits({14, 15, 6, 7}));
  s.post();
  // A recognised board with module 0 and its ports present gives 1, so this 0 comes from the
  // board.
  EXPECT_EQ(s.post_result(), 0);
}

TEST_F(Service, PowerOnChecksLoadTheModulesOfTheFittedHardware) {
  struct row {
    unsigned features;
    // Hexadecimal addresses separated by spaces; "49 4d" creates the files under both 0-0049 and
    // 0-004d.
    const char* sensors;  // temp1_input files present
    const char* loaded;
    unsigned sensor;
  };
  const row rows[] = {
      {0, "", "ppp_async\n", 0},
      {fc::FEATURE_TEMPERATURE_SENSORS, "", "i2c-ks8695\nlm73\nppp_async\n", 0},
      {fc::FEATURE_TEMPERATURE_SENSORS, "49", "i2c-ks8695\nlm73\nppp_async\n", 0x49},
      // Both answer: the last one looked for wins.
      {fc::FEATURE_TEMPERATURE_SENSORS, "49 4d", "i2c-ks8695\nlm73\nppp_async\n", 0x4D},
      // Sensor files without the feature are not looked at.
      {0, "49", "ppp_async\n", 0},
      {fc::FEATURE_POWER_CONTROLLER, "", "i2c-ks8695\npowercon\nppp_async\n", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("features ") + std::to_string(r.features) + " sensors " + r.sensors);
    std::filesystem::remove_all(root_("/sys"));
    std::filesystem::remove(root_("/modprobe.log"));
    for (const char* address : {"49", "4d"})
      if (std::string(r.sensors).find(address) != std::string::npos)
        root_.write(std::string("/sys/bus/i2c/devices/0-00") + address + "/temp1_input", "23456\n");
    unit(0, r.features);
    zt::qnv::service s("/web");
    s.post();
    // The order is part of the check: i2c-ks8695 comes before the drivers of the chips, and
    // ppp_async is loaded last in every row.
    EXPECT_EQ(root_.read("/modprobe.log"), r.loaded);
    EXPECT_EQ(s.temperature_sensor(), r.sensor);
  }
}

// Only static functions are called, so no unit root or service is needed.
TEST(ServiceDevices, NullDeviceAndConsoleAreToldApart) {
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  // st_rdev is the number of the device the node stands for; st_dev would be that of the file
  // system holding it.
  EXPECT_TRUE(zt::qnv::service::is_null_device(null_device.st_rdev));
  EXPECT_FALSE(zt::qnv::service::is_console_device(null_device.st_rdev));
  EXPECT_TRUE(zt::qnv::service::is_console_device(makedev(5, 1)));
  // It shares major number 1 with /dev/null, which is 1,3 on Linux, so a comparison of the major
  // alone would fail here.
  EXPECT_FALSE(zt::qnv::service::is_null_device(makedev(1, 5)));  // /dev/zero
}

}  // namespace
