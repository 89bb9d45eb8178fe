// The service's configuration: a save read back by the next start, imports
// that a later save leaves alone, exports, the reset, the guest purge of a
// never-saved store, and the host name and non-volatile log applied.
#include "monitor/service-test-support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <cctype>
#include <sstream>

#include <zlib.h>

#include <map>
#include <utility>
#include <vector>

#include "zlb/acl/users.h"
#include "zlb/configs/record.h"
#include "zlb/log/debug-log.h"

namespace zt::qnv::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class service_config : public unit_fixture {
 protected:
  std::unique_ptr<service> start_service() {
    auto s = std::make_unique<service>("/web");
    s->read_config();
    return s;
  }
};

TEST_F(service_config, a_save_is_what_the_next_start_reads) {
  {
    auto s = start_service();
    auto& ds = s->get_datastore();
    ds.set_hostname("plant-3");
    ds.temp_upper.store(48);
    ds.timed_reboot.store(7200);
    s->write_config();
  }
  EXPECT_FALSE(newest_copy().empty()) << "no copy of the store written";
  // The flash copy was made after the store's write.
  EXPECT_NE(records().find("flatfsd -s\n"), std::string::npos) << records();
  EXPECT_TRUE(fs::exists(root("/var/lib/flatfsd/config/" + newest_copy())));
  // Applied at the save: hosts file, host name, timed reboot.
  EXPECT_EQ(root.read("/etc/config/hosts"), "127.0.0.1 localhost plant-3\n");
  EXPECT_NE(host_records().find("sethostname plant-3\n"), std::string::npos);
  EXPECT_EQ(root.read("/tmp/timed-reboot"), std::string("7200", 5));

  auto again = start_service();
  auto& ds = again->get_datastore();
  EXPECT_EQ(ds.get_hostname(), "plant-3");
  EXPECT_EQ(ds.temp_upper.load(), 48);
  EXPECT_EQ(ds.timed_reboot.load(), 7200u);
  EXPECT_STRNE(ds.saved_version(), "");
}

TEST_F(service_config, a_save_after_an_import_keeps_the_import) {
  const char* backup = "/tmp/backup.cfg";
  {
    auto s = start_service();
    s->get_datastore().set_hostname("from-backup");
    s->write_config();
    ASSERT_TRUE(s->export_config(backup));
  }
  struct stat st {};
  ASSERT_EQ(::stat(root(backup).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a backup holds digests";

  auto s = start_service();
  auto& ds = s->get_datastore();
  ds.set_hostname("running");
  s->write_config();
  ASSERT_EQ(s->import_config(backup), 1);
  EXPECT_TRUE(ds.config_replaced.load());
  // The running settings stay until the next start.
  EXPECT_EQ(ds.get_hostname(), "running");

  // A save now must not put the running settings back over the import.
  CaptureStdout();
  s->write_config();
  EXPECT_NE(GetCapturedStdout().find("MONITOR: configuration replaced, not saved until restart"), std::string::npos);
  // Imported twice in a row: the same store, the flag still set.
  ASSERT_EQ(s->import_config(backup), 1);
  EXPECT_TRUE(ds.config_replaced.load());
  s.reset();

  auto after = start_service();
  EXPECT_EQ(after->get_datastore().get_hostname(), "from-backup");
  EXPECT_FALSE(after->get_datastore().config_replaced.load()) << "cleared by the restart";
}

TEST_F(service_config, an_invalid_backup_changes_nothing) {
  auto s = start_service();
  s->get_datastore().set_hostname("kept");
  s->write_config();
  std::string copy = newest_copy();
  std::string before = root.read("/etc/config/" + copy);
  std::string flash_saves = records();
  root.write("/tmp/junk.cfg", "not a configuration at all");
  EXPECT_EQ(s->import_config("/tmp/junk.cfg"), 0);
  EXPECT_EQ(s->import_config("/tmp/missing.cfg"), 0);
  EXPECT_FALSE(s->get_datastore().config_replaced.load());
  EXPECT_EQ(newest_copy(), copy);
  EXPECT_EQ(root.read("/etc/config/" + copy), before);
  EXPECT_EQ(records(), flash_saves) << "no flash save for a refused import";
}

// A store file of the records given, behind a control record of the version:
// the plain format, or compressed.
std::string plain_store(unsigned long version, const std::map<std::string, std::string>& records) {
  std::string out;
  auto add = [&](const std::string& key, const std::string& value) {
    char rec[zlb::configs::record::size];
    zlb::configs::record::format(rec, key.c_str(),
                                 zlb::configs::record::checksum(key.data(), key.size(), value.data(), value.size()),
                                 value.c_str());
    out.append(rec, sizeof rec);
  };
  add("config-control", "ver=" + std::to_string(version));
  for (const auto& [key, value] : records) add(key, value);
  return out;
}

std::string compressed_store(const std::string& plain) {
  uLongf n = compressBound(plain.size());
  std::string packed(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  packed.resize(n);
  const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  std::string out = "\xDC\xBA\x22\x88";
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
  return out + packed;
}

std::string admin_digest() {
  std::string digest;
  EXPECT_TRUE(zlb::acl::get_password(201, digest));
  return digest;
}

TEST_F(service_config, a_restore_takes_only_a_whole_store_of_this_product) {
  const char* backup = "/tmp/backup.cfg";
  std::map<std::string, std::string> saved;
  unsigned long version = 0;
  {
    auto s = start_service();
    s->get_datastore().set_hostname("from-backup");
    s->write_config();
    ASSERT_TRUE(s->export_config(backup));
    zlb::configs::agent::contents c;
    std::ostringstream log;
    ASSERT_TRUE(s->get_arena().store.inspect(backup, c, log));
    saved = c.records;
    version = c.version;
  }
  ASSERT_EQ(saved.at("saved-configuration-version"), "1.0.0");

  auto s = start_service();
  auto& ds = s->get_datastore();
  ds.set_hostname("running");
  s->write_config();
  const std::string copy = newest_copy();
  const std::string stored = root.read("/etc/config/" + copy);
  const std::string digest = admin_digest();

  std::map<std::string, std::string> first_half(saved.begin(), std::next(saved.begin(), saved.size() / 2));
  std::string one_bad = plain_store(version, saved);
  one_bad[5 * zlb::configs::record::size + zlb::configs::record::value_offset] ^= 0x01;
  auto newer = saved;
  newer["saved-configuration-version"] = "999";
  auto unknown = saved;
  unknown["saved-configuration-version"] = "1.0.0-beta\x1b";
  struct {
    const char* name;
    std::string bytes;
    std::string reason;
  } refused[] = {
      {"first half", plain_store(version, first_half), "not a configuration of this product: no uid-200"},
      {"one checksum wrong", one_bad, "1 damaged record"},
      {"version 999", plain_store(version, newer), "saved by release 999, newer than this unit's 1.0.0"},
      {"two foreign records", compressed_store(plain_store(7, {{"acme-port", "p=1"}, {"acme-user", "u=x"}})),
       "not a configuration of this product: no uid-200"},
      {"unknown release", plain_store(version, unknown), "saved by an unknown release 1.0.0-beta\\x1b"},
      {"no store", "not a configuration at all", "not a configuration file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    root.write("/tmp/refused.cfg", c.bytes);
    std::string reason;
    CaptureStdout();
    EXPECT_EQ(s->import_config("/tmp/refused.cfg", reason), 0);
    EXPECT_NE(GetCapturedStdout().find("SYS: import refused: " + c.reason + "\n"), std::string::npos);
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(ds.config_replaced.load());
    EXPECT_EQ(newest_copy(), copy);
    EXPECT_EQ(root.read("/etc/config/" + copy), stored);
    EXPECT_EQ(admin_digest(), digest);
  }
  s.reset();
  EXPECT_EQ(start_service()->get_datastore().get_hostname(), "running") << "the configuration stays";
  EXPECT_EQ(admin_digest(), digest);

  // The user's own backups of this product: one of an older release, one a
  // unit exported before it first saved (no version yet), each in one of
  // the two forms.
  auto older = saved;
  older["saved-configuration-version"] = "0.9.12";
  auto never_saved = saved;
  never_saved["saved-configuration-version"] = "";
  for (const auto& bytes : {compressed_store(plain_store(version, older)), plain_store(0, never_saved)}) {
    auto t = start_service();
    root.write("/tmp/own.cfg", bytes);
    std::string reason;
    EXPECT_EQ(t->import_config("/tmp/own.cfg", reason), 1) << reason;
    EXPECT_EQ(reason, "");
    t.reset();
    EXPECT_EQ(start_service()->get_datastore().get_hostname(), "from-backup");
  }
}

TEST_F(service_config, the_reset_clears_the_flash_copy) {
  auto s = start_service();
  s->write_config();
  ASSERT_TRUE(fs::exists(root("/var/lib/flatfsd/config")));
  auto& quick = quick_clock();
  zt::platform::use_clock(&quick);
  auto started = quick.monotonic();
  s->reset_config();
  EXPECT_GE(quick.monotonic() - started, 2s) << "the flash program gets its pause";
  zt::platform::use_clock(nullptr);
  EXPECT_NE(records().find("flatfsd -w\n"), std::string::npos) << records();
  EXPECT_FALSE(fs::exists(root("/var/lib/flatfsd/config")));
}

TEST_F(service_config, a_never_saved_store_loses_the_built_in_guest_password) {
  {
    // A store with the guest's built-in digest that no build of the daemon
    // saved (as a factory-made store would be).
    service s("/web");
    ASSERT_TRUE(s.get_arena().store.get("uid-200")->set(GUEST_DEFAULT.c_str()));
    std::ostringstream log;
    ASSERT_TRUE(s.get_arena().store.write(log, false, false));
  }
  std::string digest;
  CaptureStdout();
  {
    auto s = start_service();
    EXPECT_NE(GetCapturedStdout().find("INIT: purging user guest's password\n"), std::string::npos);
    ASSERT_TRUE(zlb::acl::get_password(200, digest));
    EXPECT_EQ(digest, "");
    // Saved once: the guest keeps whatever it has from now on.
    ASSERT_TRUE(s->get_arena().store.get("uid-200")->set(GUEST_DEFAULT.c_str()));
    s->write_config();
  }
  CaptureStdout();
  auto s = start_service();
  EXPECT_EQ(GetCapturedStdout().find("INIT: purging"), std::string::npos);
  ASSERT_TRUE(zlb::acl::get_password(200, digest));
  EXPECT_EQ(digest, GUEST_DEFAULT);
}

TEST_F(service_config, host_names_are_cut_or_made_from_the_lan_address) {
  auto s = start_service();
  auto& ds = s->get_datastore();
  ds.set_hostname("unit 7");
  s->hostname_handler();
  EXPECT_EQ(root.read("/etc/config/hosts"), "127.0.0.1 localhost unit\n");
  EXPECT_EQ(host_records(), "sethostname unit\n");

  ds.set_hostname("\tx");
  s->hostname_handler();
  std::string prefix = s->get_arena().branding.get_hostname_prefix();
  // The prefix and the last three bytes of eth0's address, whichever this
  // host has: "-xx-xx-xx" in lower-case hexadecimal.
  std::string hosts = root.read("/etc/config/hosts");
  std::string head = "127.0.0.1 localhost " + prefix;
  ASSERT_EQ(hosts.size(), head.size() + 10) << hosts;
  ASSERT_EQ(hosts.substr(0, head.size()), head);
  std::string suffix = hosts.substr(head.size(), 9);
  for (unsigned i = 0; i < suffix.size(); ++i) {
    if (i % 3 == 0)
      EXPECT_EQ(suffix[i], '-') << hosts;
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(suffix[i])) || (suffix[i] >= 'a' && suffix[i] <= 'f')) << hosts;
  }
  EXPECT_EQ(hosts.back(), '\n');
  // The default becomes the configured name, saved with the next write.
  EXPECT_EQ(ds.get_hostname(), prefix + suffix);

  // No hosts file can be written: the host name is not set either.
  fs::remove_all(root("/etc/config"));
  ds.set_hostname("elsewhere");
  s->hostname_handler();
  EXPECT_EQ(host_records().find("sethostname elsewhere"), std::string::npos);
}

TEST_F(service_config, non_volatile_logging_sets_the_mask_and_tells_the_logger) {
  // A logger as check_process finds it: its command line begins with its
  // path. It notes every SIGUSR1.
  std::string logger = root("/bin/nvlogger");
  std::string noted = root("/tmp/usr1");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string script = "trap 'echo usr1 >> \"$1\"' USR1; : > \"$1.ready\"; while :; do sleep 0.05; done";
    ::execl("/bin/bash", logger.c_str(), "-c", script.c_str(), "nvlogger", noted.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 400 && !fs::exists(noted + ".ready"); ++i) std::this_thread::sleep_for(25ms);

  auto s = start_service();
  auto& ds = s->get_datastore();
  EXPECT_TRUE(log::enabled(log::status)) << "logging is on by default: sources 0 to 4";
  ds.nv_enabled.store(false);
  ds.nv_rotate_kib.store(150);
  s->non_volatile_log_setup();
  EXPECT_FALSE(log::enabled(log::sys));
  std::string words = root.read(datastore::NV_CONF_PATH);
  ASSERT_EQ(words.size(), 12u);
  std::uint32_t w[3];
  std::memcpy(w, words.data(), sizeof w);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 150u * 1024);

  for (int i = 0; i < 400 && root.read("/tmp/usr1").empty(); ++i) std::this_thread::sleep_for(25ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Two setups: the start's and this one.
  EXPECT_NE(root.read("/tmp/usr1").find("usr1\n"), std::string::npos);
  log::set_mask(1UL << log::sys);
}

}  // namespace
}  // namespace zt::qnv::testing
