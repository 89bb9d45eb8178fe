// Support bundles built through the simulated unit's tar stand-in under a
// root whose path needs quoting: the archive's entries, its mode, the ids
// and the garbage collection of the oldest.
#include "monitor/system/tech-support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "monitor/release.h"
#include "monitor/shell-escape.h"
#include "platform/testing/temp-root.h"

namespace zt::techSupport {
namespace {

namespace fs = std::filesystem;

class tech_support_test : public testing::Test {
 protected:
  void SetUp() override {
    // Unquoted, the blank would split the path into two words and the apostrophe would open a
    // quoted string.
    root = base("/unit root's");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/tmp");
    for (const char* f : {"tar", "stand-in.sh"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root + "/bin/" + f);
    setenv("ZT_ROOT", root.c_str(), 1);
    // Copied before the PATH is changed, for TearDown to put back. The fallback keeps a null
    // pointer out of the string when no PATH is set.
    path_before = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (root + "/bin:" + path_before).c_str(), 1);
    write("/etc/config/qnv.1", "first copy");
    write("/etc/config/qnv.2", "second copy");
    // Lies beside the store's copies but lacks their "qnv." prefix, so the bundle must leave it
    // out.
    write("/etc/config/msmtprc", "not a store copy");
    write("/var/log/messages", "a system log line\n");
    write("/home/logs/nvlog", "an application log line\n");
  }
  void TearDown() override { setenv("PATH", path_before.c_str(), 1); }

  void write(const std::string& unit_path, const std::string& content) {
    base.write("/unit root's" + unit_path, content);
  }
  std::string host(const std::string& unit_path) const { return root + unit_path; }

  // The entries of an archive as Debian's tar lists them.
  std::set<std::string> entries(const std::string& archive) {
    std::set<std::string> out;
    std::string cmd = "/bin/tar -tf " + zt::qnv::EscapeShellCharacters(archive);
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[512];
    // If tar cannot be started the set stays empty, and the test fails on the missing entries.
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.insert(l);
    }
    if (p != nullptr) ::pclose(p);
    return out;
  }
  // The member goes to standard output, so nothing is unpacked on disk. Its name must be spelled
  // as the archive lists it, with the leading "./".
  std::string extract(const std::string& archive, const std::string& member) {
    std::string cmd = "/bin/tar -xOf " + zt::qnv::EscapeShellCharacters(archive) + " " +
                      zt::qnv::EscapeShellCharacters(member);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    std::size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) ::pclose(p);
    return out;
  }

  platform::testing::temp_root base;
  std::string root;
  std::string path_before;
};

TEST_F(tech_support_test, ABundleHoldsTheStoreCopiesTheLogsAndTheImageDetailsForItsOwnerOnly) {
  TechSupportManager manager;
  unsigned id = 0;
  ASSERT_TRUE(manager.GenerateSupportFile(id));
  std::string archive = manager.GetFileNameById(id);
  ASSERT_FALSE(archive.empty());
  struct stat st;
  ASSERT_EQ(0, ::stat(host(archive).c_str(), &st));
  // The mask drops the file type from the mode and keeps the permission and set-id bits.
  EXPECT_EQ(0600u, st.st_mode & 07777);

  std::set<std::string> in = entries(host(archive));
  // Tar runs from the unit root, so entries start with a dot: an archive "/tmp/x" would hold
  // "./tmp/x.dir/imageDetails".
  const std::string details = "." + archive + ".dir/imageDetails";
  for (const std::string e : {"./etc/config/qnv.1", "./etc/config/qnv.2", "./var/log/messages",
                              "./home/logs/nvlog", details.c_str()})
    EXPECT_TRUE(in.count(e)) << e;
  EXPECT_FALSE(in.count("./etc/config/msmtprc"));
  EXPECT_EQ(std::string("Image Details\n\nVersion: ") + zt::qnv::RELEASE_NUMBER + "\nBuild Date: " +
                zt::qnv::build_date() + "\n",
            extract(host(archive), details));
  // The details directory is gone once the archive is made.
  EXPECT_FALSE(fs::exists(host(archive + ".dir")));

  manager.Delete(id);
  EXPECT_EQ("", manager.GetFileNameById(id));
  EXPECT_FALSE(fs::exists(host(archive)));
  manager.Delete(id);  // nothing left: nothing happens
}

// A bundle is collected only when more than four exist on entry. The first five calls find 0 to 4
// and collect nothing; the sixth finds 5 and drops the front of the list.
TEST_F(tech_support_test, SixBundlesLeaveFiveTheOldestCollectedAndIdsFollowEachOther) {
  TechSupportManager manager;
  unsigned ids[6];
  std::string files[6];
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(manager.GenerateSupportFile(ids[i]));
    files[i] = manager.GetFileNameById(ids[i]);
    if (i > 0) {
      // The first id is a random number seeded from the process id, so only the distance between
      // ids can be checked.
      EXPECT_EQ(ids[i - 1] + 1, ids[i]);
    }
  }
  // Capturing starts after the first five bundles, so the message can only come from the sixth
  // call.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(manager.GenerateSupportFile(ids[5]));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("TechSupport: garbage collecting id " + std::to_string(ids[0]) + "\n"))
      << out;
  files[5] = manager.GetFileNameById(ids[5]);
  EXPECT_EQ("", manager.GetFileNameById(ids[0]));
  EXPECT_FALSE(fs::exists(host(files[0])));
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(fs::exists(host(files[i]))) << i;
}

TEST_F(tech_support_test, TheManagerTakesItsBundlesWithIt) {
  std::string file;
  {
    // The inner scope ends the manager's life: its list destroys each record, and the record's
    // destructor unlinks the archive.
    TechSupportManager manager;
    unsigned id = 0;
    ASSERT_TRUE(manager.GenerateSupportFile(id));
    file = manager.GetFileNameById(id);
    // Without this check the last one would also pass for an archive that was never made.
    EXPECT_TRUE(fs::exists(host(file)));
  }
  EXPECT_FALSE(fs::exists(host(file)));
}

}  // namespace
}  // namespace zt::techSupport
