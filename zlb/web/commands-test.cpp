// "webload" from shell sessions: a GNU tar archive unpacked under the unit's
// root, the archive remembered, a bad archive reported, and users the
// command's list does not grant refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testing/temp-root.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/command/shell.h"
#include "zlb/web/commands.h"

namespace {

// Runs webload through shell sessions against a temporary root and checks both the printed lines
// and the unpacked files. The fixture places the command behind the admin-only list and builds an
// archive with the system's tar; run then opens a new session per call for the given user and
// returns its output. The sessions of one test share one commands object, so an archive named in
// one run is remembered in the next.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) ? buf : "";
}

class webload : public ::testing::Test {
 protected:
  webload() {
    auto& b = zlb::acl::testing::builtin_accounts();
    // EXPECT, not ASSERT: gtest's ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(commands_.insert(root_shell_, "/web", b.admin_only_acl));
    root_.write("/staging/web/index.htm", "the index");
    root_.write("/staging/web/status/page.asp", "<% write(1) %>");
    archive("/tmp/site.tar", "--format=gnu");
  }
  // An archive of staging/web made by Debian's tar.
  void archive(const std::string& unit_path, const std::string& format) {
    const std::string command = "tar " + format + " -C '" + root_("/staging") + "' -cf '" + root_(unit_path) + "' web";
    ::mkdir(root_("/tmp").c_str(), 0755);
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string run(unsigned uid, unsigned gid, const std::string& line) {
    zlb::command::shell session(root_shell_);
    zlb::acl::context who = zlb::acl::testing::context_of(uid, {gid});
    session.set_auth_context(who);
    session.environ_set("PS1", "");
    // The stream is shared by all runs of a test, so it is emptied to leave this line's output
    // alone.
    out_.str("");
    session.execute(line.c_str(), false);
    return out_.str();
  }

  // Members are built in this order: out_ must stand before root_shell_, which takes it when
  // constructed.
  zt::platform::testing::temp_root root_;
  std::ostringstream out_;
  zlb::command::shell root_shell_{0, "/", out_};
  zlb::web::commands commands_;
};

TEST_F(webload, unpacks_a_gnu_archive_under_the_units_root) {
  const std::string before = cwd();
  EXPECT_EQ(run(201, 201, "/web/webload /tmp/site.tar"), "untar: /tmp/site.tar\n");
  EXPECT_EQ(root_.read("/web/index.htm"), "the index");
  EXPECT_EQ(root_.read("/web/status/page.asp"), "<% write(1) %>");
  EXPECT_EQ(cwd(), before) << "the working directory stays";

  // The archive named last is used again.
  root_.write("/staging/web/index.htm", "changed");
  archive("/tmp/site.tar", "--format=ustar");
  // Another user names no archive and gets the one user 201 named: the memory belongs to the
  // command, not to the session.
  EXPECT_EQ(run(0, 0, "/web/webload"), "untar: /tmp/site.tar\n");
  EXPECT_EQ(root_.read("/web/index.htm"), "changed");
}

TEST_F(webload, needs_an_archive_and_reports_a_bad_one) {
  // The fixture is new for each test, so no archive has been named yet.
  EXPECT_EQ(run(201, 201, "/web/webload"), "error: need to supply the tar file.\n");
  // A damaged second header: what came before it stays.
  std::string tar;
  {
    std::ifstream in(root_("/tmp/site.tar"), std::ios::binary);
    tar.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t second = tar.find("web/index.htm");
  ASSERT_NE(second, std::string::npos);
  // The name opens its 512-byte tar header and the checksum field covers offsets 148 to 155, so
  // offset 150 is its third byte. The XOR with a non-zero value is sure to change it.
  tar[second + 150] ^= 0x55;  // inside the checksum field of that header
  root_.write("/tmp/bad.tar", tar);
  const std::string out = run(201, 201, "/web/webload /tmp/bad.tar");
  EXPECT_EQ(out, "untar: /tmp/bad.tar\nerror: web pages: untar: invalid header checksum\n") << out;
  EXPECT_EQ(run(201, 201, "/web/webload /tmp/missing.tar"),
            "untar: /tmp/missing.tar\nerror: web pages: untar: cannot open tar file\n");
}

TEST_F(webload, users_outside_its_list_are_refused) {
  const std::string out = run(200, 200, "/web/webload /tmp/site.tar");
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  // The message alone would not show that the refusal came before the unpacking.
  EXPECT_EQ(root_.read("/web/index.htm"), "");
}

}  // namespace
