// The factory-data tool: the simulated unit's file is what the tool writes for
// its product, and every product line it writes reads back with its identity.
#include "hardware/factory-config.h"
#include "monitor/branding.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the factory-data tool as a child process against a temporary unit root and checks what it
// leaves there, as raw bytes and as read back by the parser and the branding manager. The root
// object comes first in a test: it points ZT_ROOT at its directory, the child inherits that
// through environ, and the parser then reads under the same root. The first test ties SIM_UNIT's
// options to the simulated unit's file, so the second can read that file as their result.
extern char** environ;

namespace br = zt::qnv::branding;
namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;

namespace {

// The simulated unit's product: a maker's Belvin of the second model (with
// the expansion serial board) on its third board revision, with cellular
// module 10 and temperature sensors.
const std::vector<std::string> SIM_UNIT = {
    "--product", "belvin-pair", "--variant", "3", "--module", "10", "--features", "0x10000",
    "--serial", "BL2W0001234", "--mac", "0=02:5a:54:00:00:01", "--mac", "1=02:5a:54:00:00:02",
    "--bootloader", "B105"};

// Runs the tool with an argument vector; its exit status, or -1.
int run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string tool = ZT_FACTORY_DATA_TOOL;
  argv.push_back(tool.data());
  // posix_spawn wants writable char pointers, so the arguments are copied; argv points into tool
  // and copy, and neither may change size or go away before the spawn.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // The result is an error number, not -1 with errno, and the tool's path is taken as it stands,
  // with no PATH search.
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A tool ended by a signal also gives -1, so a crash cannot pass for the 0 or 2 the tests
  // expect.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FactoryDataTool, SimulatedUnitFileIsTheToolsOutputForItsProduct) {
  zp::testing::temp_root root;
  ASSERT_EQ(run_tool(SIM_UNIT), 0);
  std::string made = root.read(zp::FACTORY_DEVICE);
  // Both readers return an empty string for a missing file, so two missing files would otherwise
  // compare equal.
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made, slurp(std::string(ZT_SIM_ROOT) + zp::FACTORY_DEVICE))
      << "regenerate sim/dev/qnvconf with zt-factory-data and the options above";
}

TEST(FactoryDataTool, SimulatedUnitHasItsIdentityAndDefaultDigests) {
  zp::testing::temp_root root;
  for (const char* dir : {"dev", "etc"})
    std::filesystem::copy(std::string(ZT_SIM_ROOT) + "/" + dir, root(dir), std::filesystem::copy_options::recursive);
  fc::Parser parser;
  ASSERT_TRUE(parser.ReadConfig());
  br::manager m(parser);
  EXPECT_EQ(parser.platform, 2u);
  EXPECT_EQ(parser.serial_number, "BL2W0001234");
  EXPECT_EQ(parser.BootloaderVersion(), "1.05");
  EXPECT_EQ(parser.feature_flags, fc::FEATURE_TEMPERATURE_SENSORS);
  unsigned char mac[6];
  ASSERT_TRUE(parser.ReadMacAddress(1, mac));
  // Address 1 ends in 02 and address 0 in 01, so this byte shows that the index was followed.
  EXPECT_EQ(mac[5], 0x02);
  EXPECT_STREQ(m.get_product_full_name(), "Vortanel Belvin");
  EXPECT_STREQ(m.get_model_name(), "BL-2W");
  // The skeleton ships the product's default digests; a prepared root has
  // the simulated unit's own administrator password over them.
  EXPECT_STREQ(m.get_admin_passwd(), "9dbedc0c8ac3101f3067f73144c3505a");
  EXPECT_STREQ(m.get_guest_passwd(), "a7f169bd0390ec5e15eb3a6a476005f3");
}

TEST(FactoryDataTool, EveryProductLineReadsBackWithItsIdentity) {
  struct Case {
    std::vector<std::string> args;
    const char *full, *model;
  };
  // The empty first row takes the tool's defaults. In the last row a raw code with brand 1 gives a
  // branded model but keeps the full name of the unbranded dastrel row.
  const Case cases[] = {
      {{}, "Vortanel Alvora", "AV-1"},
      {{"--product", "alvora", "--variant", "1"}, "Vortanel Alvora", "AV-2"},
      {{"--product", "belvin-pair", "--module", "7"}, "Vortanel Belvin", "BL-1E"},
      {{"--product", "belvin3"}, "Vortanel Belvin", "BL-3"},
      {{"--product", "belvin", "--variant", "1"}, "Vortanel Belvin", "AV-2"},
      {{"--product", "corvath", "--variant", "1"}, "Vortanel Corvath", "CV-2"},
      {{"--product", "dastrel"}, "Vortanel Dastrel", "DT-1"},
      {{"--product", "belvin-pair", "--brand", "1", "--variant", "1"}, "Drovanti TRN-B", "TRN-B"},
      {{"--product", "belvin3", "--brand", "1"}, "Drovanti TRN-C", "TRN-C"},
      {{"--product", "corvath", "--brand", "1"}, "Drovanti TRD-A", "TRD-A"},
      {{"--code", "0xFA0", "--brand", "1"}, "Vortanel Dastrel", "TRN-A"},
  };
  zp::testing::temp_root root;
  root.write(br::DEFAULT_DIGESTS_PATH, "");
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(run_tool(c.args), 0) << joined;
    // GoogleTest allows one stdout capture at a time, so each round must end its capture before
    // the next begins; the text is dropped.
    testing::internal::CaptureStdout();
    fc::Parser parser;
    br::manager m(parser);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(m.get_product_full_name(), c.full) << joined;
    EXPECT_STREQ(m.get_model_name(), c.model) << joined;
  }
}

TEST(FactoryDataTool, OmittedItemsAreAbsentAndBadOptionsWriteNothing) {
  zp::testing::temp_root root;
  ASSERT_EQ(run_tool({"--product", "corvath", "--omit", "3", "--omit", "1"}), 0);
  fc::Parser parser;
  EXPECT_EQ(parser.product_code, fc::DEFAULT_PRODUCT_CODE);
  EXPECT_EQ(parser.platform, 0u);

  // Each row is wrong in one way: MAC addresses of three and seven bytes, for example, or a serial
  // number of 32 characters.
  const std::vector<std::string> bad[] = {
      {"--product", "nonesuch"}, {"--brand", "x1"}, {"--brand", "-1"}, {"--code"}, {"--mac", "0=02:5a:54"},
      {"--mac", "0=02:5a:54:00:00:01:07"}, {"--serial", std::string(32, 'S')}, {"--bootloader", "B1234567x"},
      {"--frobnicate", "1"}, {"a", "b"}};
  // The run above left a file; were it to stay, the existence check below would fail for every
  // refused option.
  std::filesystem::remove(root(zp::FACTORY_DEVICE));
  for (const auto& args : bad) {
    EXPECT_EQ(run_tool(args), 2) << args[0];
    EXPECT_FALSE(std::filesystem::exists(root(zp::FACTORY_DEVICE))) << args[0];
  }
}

}  // namespace
