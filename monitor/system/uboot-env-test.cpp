// The boot loader's environment read from a boot partition of a unit root:
// the block at 0x20000 behind its checksum, records that end in NULs, values
// always terminated, and nothing read outside the 2048 octets.
#include "monitor/system/uboot-env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "platform/flash-partition.h"
#include "platform/testing/temp-root.h"

namespace {

namespace fs = std::filesystem;
using zt::platform::testing::temp_root;

// A boot partition: the loader's area, then the block: a checksum (not
// looked at) and the records.
void partition(temp_root& root, const std::string& records, std::size_t size = 0x40000) {
  std::string bytes(0x20000, '\xff');
  bytes += std::string("\x12\x34\x56\x78", 4) + records;
  if (bytes.size() < size) bytes.resize(size, '\0');
  root.write(zt::platform::FLASH_BOOT_PARTITION, bytes);
}

// Records, each ended by its NUL.
std::string records(std::initializer_list<const char*> texts) {
  std::string out;
  for (const char* t : texts) out += std::string(t) + '\0';
  return out;
}

TEST(UbootEnvLookup, FindsTheVariableAmongTheRecords) {
  temp_root root;
  partition(root, records({"bootdelay=3", "baudrate=115200", "nvshow=1", "ethaddr=02:5a:54:00:00:01", ""}));
  char value[32];
  std::memset(value, 'x', sizeof value);
  EXPECT_EQ(uboot_env_lookup("nvshow", value, sizeof value), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(uboot_env_lookup("ethaddr", value, sizeof value), 0);
  EXPECT_STREQ(value, "02:5a:54:00:00:01");
  struct {
    const char* name;
  } missing[] = {{"nvshow1"}, {"nv"}, {"show"}, {"1"}, {""}, {"bootdelay=3"}};
  for (auto& m : missing) EXPECT_EQ(uboot_env_lookup(m.name, value, sizeof value), 1) << m.name;
}

TEST(UbootEnvLookup, AValueThatFillsTheBufferStillEndsInANul) {
  temp_root root;
  partition(root, records({"bootargs=console=ttyAM0,115200 root=/dev/mtdblock2"}));
  char value[9];
  std::memset(value, 'x', sizeof value);
  EXPECT_EQ(uboot_env_lookup("bootargs", value, sizeof value), 0);
  EXPECT_EQ(std::string(value, sizeof value), std::string("console=\0", 9));
  // Room for nothing but the NUL.
  char one = 'x';
  EXPECT_EQ(uboot_env_lookup("bootargs", &one, 1), 0);
  EXPECT_EQ(one, '\0');
}

TEST(UbootEnvLookup, NeverReadsPastTheEnvironmentsBytes) {
  temp_root root;
  // The last record is cut by the end of the 2048 octets read: the value
  // ends there; what lies behind is not looked at.
  std::string data = "a=1";
  data += '\0';
  data += "long=" + std::string(2048 - data.size() - 5, 'v');
  data += "behind=2";
  data += '\0';
  partition(root, data);
  char value[4096];
  ASSERT_EQ(uboot_env_lookup("long", value, sizeof value), 0);
  EXPECT_EQ(std::strlen(value), 2048u - 4 - 5);
  EXPECT_EQ(uboot_env_lookup("behind", value, sizeof value), 1);

  // Erased flash, and a record without "=" before the one wanted.
  partition(root, records({"junk", "nvshow=1"}) + std::string(100, '\xff'));
  EXPECT_EQ(uboot_env_lookup("nvshow", value, sizeof value), 0);
  EXPECT_STREQ(value, "1");
}

TEST(UbootEnvLookup, AMissingOrShortPartitionHasNoVariables) {
  temp_root root;
  char value[8] = "keep";
  EXPECT_EQ(uboot_env_lookup("nvshow", value, sizeof value), 1);
  // Too short to reach the block: nothing could be read.
  root.write(zt::platform::FLASH_BOOT_PARTITION, std::string(0x20004, '\0'));
  EXPECT_EQ(uboot_env_lookup("nvshow", value, sizeof value), 1);
  EXPECT_STREQ(value, "keep");
}

}  // namespace
