// The PPP secrets files against golden files (entries that cannot be quoted
// left out), their mode and planted links; pppd's name servers read into a
// link's record, with the second look a second later on a simulated clock.
#include "monitor/network/ppp-secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/network/interface-data.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv::ppp {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks the secrets writer and the name server reader against files in a temporary root. The
// secrets tests register entries with a handler, rebuild, and compare contents, modes and printed
// output; one calls secrets_line directly. The name server test installs a simulated clock that
// puts the resolver file in place while update_dns sleeps, so the retry costs no real time. That
// clock is set process-wide and must be taken out again before it is destroyed.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZT_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link left in place would show its own mode instead of its target's. A missing
// file gives 0, which no expected mode equals.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

password_entry entry(bool in_use, const char* client, const char* server, const char* secret, int flags) {
  password_entry e;
  e.in_use = in_use;
  e.client = client;
  e.server = server;
  e.secret = secret;
  e.flags = flags;
  return e;
}

TEST(ppp_secrets, both_files_hold_the_entries_in_use_in_registration_order) {
  zt::platform::testing::temp_root root;
  // Old text and, below, mode 0644 test truncation and narrowing: open's mode argument has no
  // effect on an existing file, so it takes the fchmod to bring it to 0600.
  root.write("/etc/config/pap-secrets", "stale\n");
  ::chmod(root("/etc/config/pap-secrets").c_str(), 0644);
  root.write("/etc/elsewhere", "untouched\n");
  // The link makes the first open fail with ELOOP, so the writer unlinks it and creates a regular
  // file; following it would have truncated the target.
  ASSERT_EQ(::symlink(root("/etc/elsewhere").c_str(), root("/etc/config/chap-secrets").c_str()), 0);

  // Declared before the handler because the handler's destructor writes into the entries still
  // registered. Flags 0x13 are CHAP, PAP and the swapped line together, so that entry puts two
  // lines in both files. Three entries in use cannot be written (a quote, a line feed, a lone
  // backslash); the idle one is not counted.
  password_entry entries[] = {
      entry(true, "unit-7", "", "s3cret", 0x01),
      entry(true, "vpn user", "corp", "", 0x13),
      entry(false, "idle", "x", "never", 0x03),
      entry(true, "ev\"il", "", "hidden-1", 0x03),
      entry(true, "csd", "", "hidden\nline", 0x03),
      entry(true, "s", "a\\b", "hidden-3", 0x03),
      entry(true, "", "", "pw", 0x02),
      entry(true, "op$#x", "", "tab-free", 0x01),
  };
  password_handler handler;
  for (auto& e : entries) handler.register_entry(&e);
  CaptureStdout();
  handler.rebuild_files();
  std::string out = GetCapturedStdout();

  EXPECT_EQ(root.read("/etc/config/chap-secrets"), golden("chap-secrets"));
  EXPECT_EQ(root.read("/etc/config/pap-secrets"), golden("pap-secrets"));
  EXPECT_EQ(mode_of(root("/etc/config/chap-secrets")), 0600u);
  EXPECT_EQ(mode_of(root("/etc/config/pap-secrets")), 0600u);
  EXPECT_EQ(root.read("/etc/elsewhere"), "untouched\n") << "the planted link was not followed";
  EXPECT_EQ(out, "PPP: 3 secrets entries with a quote, backslash or control character left out.\n");
  EXPECT_EQ(out.find("hidden"), std::string::npos) << "no secret is printed";

  // Nothing in use: both files are there, empty.
  for (auto& e : entries) e.in_use = false;
  handler.rebuild_files();
  EXPECT_EQ(root.read("/etc/config/chap-secrets"), "");
  EXPECT_EQ(root.read("/etc/config/pap-secrets"), "");
}

// A DOMAIN\\USER client keeps its escaped backslash pair, which pppd reads
// as one backslash, as it reads the link's "name" option; a lone backslash,
// or a pair in the server or the secret, is still left out.
TEST(ppp_secrets, a_client_may_hold_escaped_backslash_pairs_only) {
  // The C++ literals double each backslash once more: the first client holds two at run time, the
  // third holds three, of which two form a pair and the last stands alone.
  struct row {
    const char* client;
    const char* server;
    const char* secret;
    const char* line;
  } rows[] = {
      {"CORP\\\\alice", "vpn", "pw", "\"CORP\\\\alice\" \"vpn\" \"pw\" *\n"},
      {"CORP\\alice", "vpn", "pw", ""},
      {"CORP\\\\\\alice", "vpn", "pw", ""},
      {"CORP\\\\", "vpn", "pw", "\"CORP\\\\\" \"vpn\" \"pw\" *\n"},
      {"alice", "v\\\\pn", "pw", ""},
      {"alice", "vpn", "p\\\\w", ""},
  };
  for (const row& r : rows)
    EXPECT_EQ(secrets_line(entry(true, r.client, r.server, r.secret, 0x03), false), r.line) << r.client;
}

TEST(ppp_secrets, a_file_that_cannot_be_opened_is_skipped_and_the_other_written) {
  zt::platform::testing::temp_root root;
  // A directory in the file's place fails the open with EISDIR, not ELOOP, so it is not unlinked
  // and the CHAP file is skipped.
  std::filesystem::create_directories(root("/etc/config/chap-secrets"));
  password_entry e = entry(true, "u", "", "p", 0x03);
  password_handler handler;
  handler.register_entry(&e);
  handler.rebuild_files();
  EXPECT_EQ(root.read("/etc/config/pap-secrets"), "\"u\" * \"p\" *\n");
}

// A clock on which the resolver file appears at a given time.
class appearing_file_clock : public zt::platform::clock {
 public:
  appearing_file_clock(zt::platform::testing::temp_root& root, std::chrono::milliseconds at, std::string text)
      : root_(root), at_(at), text_(std::move(text)) {
    if (at_.count() == 0) place();
  }
  std::chrono::nanoseconds monotonic() override { return now_; }
  timespec wall() override { return timespec{}; }
  // Time moves only here. A file due at 500 ms appears during the first one-second sleep, in time
  // for the second look; one due at 3000 ms is still absent after two sleeps.
  void sleep(std::chrono::nanoseconds d) override {
    now_ += d;
    slept += d;
    if (!placed_ && now_ >= at_) place();
  }
  bool simulated() const override { return true; }
  std::chrono::nanoseconds slept{0};

 private:
  void place() {
    placed_ = true;
    root_.write("/var/run/ppp20.resolv", text_);
  }
  zt::platform::testing::temp_root& root_;
  std::chrono::nanoseconds at_;
  std::string text_;
  std::chrono::nanoseconds now_{0};
  bool placed_ = false;
};

TEST(ppp_update_dns, the_name_servers_of_pppds_file_replace_those_it_names) {
  using namespace std::chrono_literals;
  struct {
    const char* text;
    std::chrono::milliseconds appears;
    const char* first;
    const char* second;
    std::chrono::seconds slept;
  } cases[] = {
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2 # backup\n", 0ms, "10.0.0.1", "10.0.0.2", 0s},
      {"nameserver 10.0.0.1\n", 0ms, "10.0.0.1", "9.9.9.2", 0s},
      {"# nameserver 1.1.1.1\nsearch x\nnameserver 10.0.0.3", 0ms, "10.0.0.3", "9.9.9.2", 0s},
      {"nameserver \t10.0.0.4\t# tab\n", 0ms, "10.0.0.4", "9.9.9.2", 0s},
      {"nameserver dns.example\nnameserver 10.0.0.5\n", 0ms, "10.0.0.5", "9.9.9.2", 0s},
      {"nameserver 10.0.0.6\nnameserver 10.0.0.7\nnameserver 10.0.0.8\n", 0ms, "10.0.0.6", "10.0.0.7", 0s},
      {"", 0ms, "9.9.9.1", "9.9.9.2", 0s},
      // pppd writes it a moment later: the second look finds it.
      {"nameserver 10.0.0.9\n", 500ms, "10.0.0.9", "9.9.9.2", 1s},
      // Too late: both looks missed it; nothing changes.
      {"nameserver 10.0.0.9\n", 3000ms, "9.9.9.1", "9.9.9.2", 2s},
  };
  for (auto& c : cases) {
    // A new root for each case, or the resolver file of an earlier case would be found at the
    // first look.
    zt::platform::testing::temp_root root;
    zlb::configs::agent store("/etc/config/qnv", 3, 5000, true, false, true);
    std::atomic<interface::probe*> no_kernel{nullptr};
    interface::data link(store, 20, "PPTP", "ppp20", interface::CLASS_VPN, false, &no_kernel);
    link.dns_servers[0] = zlb::tcpip::address(0x09090901UL, 0);
    link.dns_servers[1] = zlb::tcpip::address(0x09090902UL, 0);
    appearing_file_clock clock(root, c.appears, c.text);
    zt::platform::use_clock(&clock);
    update_dns(&link);
    zt::platform::use_clock(nullptr);
    EXPECT_EQ(link.dns_servers[0].get_address_str(), c.first) << c.text;
    EXPECT_EQ(link.dns_servers[1].get_address_str(), c.second) << c.text;
    // The late case counts two seconds because update_dns sleeps once more after the second failed
    // look before it returns.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.slept), c.slept) << c.text;
  }
}

}  // namespace
}  // namespace zt::qnv::ppp
