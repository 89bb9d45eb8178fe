// The host name: recorded, never set on the host, set in the unit's own UTS
// namespace.
#include "platform/host-name.h"

#include "platform/host-record.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zp = zt::platform;

namespace {

std::string host_name() {
  char name[256] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

}  // namespace

TEST(HostName, IsRecordedAndTheHostKeepsItsOwn) {
  zp::testing::temp_root root;
  std::string before = host_name();
  EXPECT_TRUE(zp::set_host_name("prefix-0a-1b-2c"));
  EXPECT_FALSE(zp::set_host_name(std::string(65, 'n')));
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "sethostname prefix-0a-1b-2c\n");
  EXPECT_EQ(host_name(), before);
}

// The flag alone does not make the host's initial UTS namespace the unit's.
TEST(HostName, TheHostsInitialUtsNamespaceIsNeverTheUnits) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/ns/uts", &st), 0);
  if (st.st_ino != 0xEFFFFFFEU) GTEST_SKIP() << "not in the initial UTS namespace";
  zp::testing::temp_root root;
  std::string before = host_name();
  ::setenv("ZT_UNIT_NAMESPACE", "1", 1);
  EXPECT_FALSE(zp::unit_owns_host_name());
  EXPECT_TRUE(zp::set_host_name("not-the-host"));
  ::unsetenv("ZT_UNIT_NAMESPACE");
  EXPECT_EQ(host_name(), before);
}

// In a UTS namespace of the unit's own the name is set there, and only there.
TEST(HostName, IsSetInTheUnitsOwnUtsNamespace) {
  zp::testing::temp_root root;
  std::string before = host_name();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A user namespace too when not root, for the right to make the other.
    if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) ::_exit(77);
    ::setenv("ZT_UNIT_NAMESPACE", "1", 1);
    if (!zp::unit_owns_host_name()) ::_exit(1);
    if (!zp::set_host_name("plant-7")) ::_exit(2);
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    ::_exit(std::strcmp(name, "plant-7") == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(host_name(), before);
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "sethostname plant-7\n");
}
