// The maintenance commands through session copies of the daemon's shell, in
// a unit root with the simulated unit's stand-ins: their permissions, help,
// the log, the reset, upgrades from file URLs through curl, the upload's
// command line, the telnet client's arguments and the streams switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "monitor/service-test-support.h"
#include "monitor/system/upgrader-service.h"
#include "platform/flash-partition.h"
#include "platform/testing/temp-root.h"
#include "platform/testing/restart-catcher.h"
#include "zlb/acl/users.h"
#include "zlb/command/screen-test-support.h"
#include "zlb/command/shell.h"
#include "zlb/command/terminal-in.h"
#include "zlb/md5/sum.h"
#include "zlb/webserver/ws/cgi-streams.h"

namespace zt::qnv::testing {
namespace {

constexpr unsigned GUEST = 200, ADMIN = 201;

// A firmware image for this unit's product: header, payload, digest.
std::string image(unsigned product, const std::string& release, const std::string& date) {
  namespace up = zt::qnv::upgrader;
  // The buffer starts as zeros, so a release or date shorter than its field is followed by zero
  // octets without a terminator being written.
  std::string out(up::HEADER_SIZE + 256, '\0');
  std::copy(std::begin(up::IDENT), std::end(up::IDENT), out.begin());
  std::copy(release.begin(), release.end(), out.begin() + up::RELEASE_OFFSET);
  std::copy(date.begin(), date.end(), out.begin() + up::DATE_OFFSET);
  // The product code is stored with its highest octet first: 0x00000102 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[up::PRODUCT_OFFSET + i] = static_cast<char>(product >> (24 - 8 * i));
  // Each payload octet is the low octet of its own offset, so the 256 of them hold every value
  // once, zero and those above 0x7f included.
  for (std::size_t i = up::HEADER_SIZE; i < out.size(); ++i) out[i] = static_cast<char>(i);
  zlb::md5::sum digest;
  // The digest covers the header up to the digest field and then the payload, never the field
  // itself. It has to come after every other field is filled in; a change to the image below this
  // point would make the digest wrong.
  digest.append(out.data(), static_cast<int>(up::DIGEST_OFFSET));
  digest.append(out.data() + up::HEADER_SIZE, static_cast<int>(out.size() - up::HEADER_SIZE));
  unsigned char d[16];
  digest.finish(d, 16);
  std::copy(d, d + 16, out.begin() + up::DIGEST_OFFSET);
  return out;
}

// Gives every test a service of its own in a fresh unit root. The interactive members stay empty
// until start() is called, and a test that only uses run() never needs them.
class craft_commands : public unit_fixture {
 protected:
  craft_commands() {
    for (const char* f : {"curl", "upgrader"}) fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root("/bin/" + std::string(f)));
    root.write(zt::platform::FLASH_IMAGE_PARTITION, "");
    // Growing the empty file fills it with zeros, which gives the image partition a size of 65536
    // octets.
    fs::resize_file(root(zt::platform::FLASH_IMAGE_PARTITION), 0x10000);
    s = std::make_unique<service>("/web");
    s->read_config();
  }
  ~craft_commands() override {
    // Only a test that called start() has a session to end. It is terminated while its input still
    // exists, because terminate() takes that input, and is then destroyed before the other members
    // go.
    if (session_ != nullptr) {
      session_->terminate(*in_);
      session_.reset();
    }
  }

  // Runs a line as the user in a session copy of the root shell, without a
  // terminal: questions get no answer. Its output.
  std::string run(const std::string& line, unsigned uid = ADMIN) {
    // The session is a copy made for this one line, so a change of directory or environment is
    // gone by the next call. Tests that depend on such state use start() and dialogue().
    zlb::command::shell session(s->get_arena().shell);
    zlb::acl::context who;
    zlb::acl::initialise_context(uid, who);
    session.set_auth_context(who);
    // Without a prompt: what the line brings, the shell's refusals included.
    session.environ_set("PS1", "");
    // Everything the line prints is collected here. The result of execute() is not looked at, so
    // tests judge a command by its text and its effects.
    std::ostringstream out;
    session.redirect(out);
    session.execute(line.c_str(), false);
    return out.str();
  }

  // A session on a terminal the test types into, as the console's.
  void start(unsigned uid = ADMIN) {
    in_ = std::make_unique<zlb::command::terminal::in>(512, "vt100");
    session_ = std::make_unique<zlb::command::shell>(s->get_arena().shell);
    zlb::acl::context who;
    zlb::acl::initialise_context(uid, who);
    session_->set_auth_context(who);
    // The stream is built without a buffer, which leaves it in a failed state; attaching the
    // screen sets the buffer and clears that state, so it must happen before anything is printed.
    screen_out_.rdbuf(&screen_);
    session_->redirect(screen_out_);
    session_->environ_set("PS1", "$ ");
    // An ASSERT leaves only the function it stands in and needs that function to return void,
    // which is why start() hands nothing back.
    ASSERT_EQ(session_->execute(*in_, 110, 4096), 1);
    // Waiting for the first prompt keeps it out of the next dialogue(), whose mark would otherwise
    // be set before the prompt arrives and match it at once.
    screen_.wait_for(0, "$ ");
  }
  std::string dialogue(const std::string& keys, const std::string& tail) {
    // The mark is taken before the first key, so an identical prompt or question from an earlier
    // exchange cannot satisfy the wait.
    std::size_t mark = screen_.size();
    for (char c : keys) {
      auto b = static_cast<unsigned char>(c);
      // Keys are written one octet at a time, as typing delivers them. The carriage return belongs
      // to the keys, so the caller must include it to enter a line.
      in_->write(&b, 1);
    }
    return screen_.wait_for(mark, tail);
  }

  // Returns the recorded command lines of one program, in order and with the program's name. The
  // space after the name is part of the match, so "telnet" does not pick up the records of
  // "telnet-shell".
  std::vector<std::string> lines_of(const std::string& program) {
    std::vector<std::string> out;
    std::istringstream all(records());
    for (std::string l; std::getline(all, l);)
      if (l.rfind(program + " ", 0) == 0) out.push_back(l);
    return out;
  }

  // Declared first and therefore destroyed last: the session below is made from this service's
  // shell.
  std::unique_ptr<service> s;
  zlb::command::testing::screen screen_;
  std::ostream screen_out_{nullptr};
  std::unique_ptr<zlb::command::terminal::in> in_;
  std::unique_ptr<zlb::command::shell> session_;
};

TEST_F(craft_commands, a_guest_may_look_but_change_nothing) {
  const char* refused[] = {"save -f", "configreset", "upgrade -f app file:///x", "uploadconfig -s 127.0.0.1"};
  // The whole output is compared, so a command that printed anything before or after its refusal
  // would fail too.
  for (const char* line : refused) EXPECT_EQ(run(line, GUEST), "error: Permission denied.\n") << line;
  // The streams switch is in the administrators' /config.
  websCGIStreamsDisable(0);
  EXPECT_EQ(run("/config/cgistreams no", GUEST), "krv: cgistreams: Permission denied\n");
  // The flag is a global that outlives the fixture. It is set to 0 beforehand, so this shows that
  // the refused command left it alone rather than what an earlier test did.
  EXPECT_EQ(cgi_streams_disabled.load(), 0);
  EXPECT_EQ(lines_of("flatfsd"), std::vector<std::string>{}) << "nothing saved or cleared";
  EXPECT_EQ(lines_of("curl"), std::vector<std::string>{});
  // Help and the log are everyone's; /debug is the superuser's alone.
  EXPECT_EQ(run("help", GUEST).rfind("Modem help:\n", 0), 0u);
  // No log file has been written in this root, so permission to read shows as empty output instead
  // of a refusal.
  EXPECT_EQ(run("log", GUEST), "");
  EXPECT_EQ(run("/debug/system", ADMIN), "krv: system: Permission denied\n");
}

TEST_F(craft_commands, help_gives_the_overview_or_one_commands_text) {
  const std::string overview = run("help");
  // rfind with position 0 only tries the start of the text, so this is a test for a prefix.
  EXPECT_EQ(overview.rfind("Modem help:\n help    : Command help. Try 'help <command>' for detailed help.\n", 0), 0u);
  const std::string last = " Use 'cd <directory name>' to change directory.\n";
  EXPECT_EQ(overview.substr(overview.size() - last.size()), last);
  // An unknown topic is answered with the overview, not with an error.
  EXPECT_EQ(run("help nothing"), overview);
  struct {
    const char* topic;
    const char* begins;
  } topics[] = {
      {"save", "Save help:\n  save [-f]\n"},
      {"reboot", "Reboot help:\n  reboot [-f]\n"},
      {"ifaces", "Interfaces help:\n  ifaces\n  ifaces -c [interface] [mode <off/static/dhcp] [ip <addr>] [netmask <addr>]\n"},
      {"configreset", "Configuration reset help:\n  configreset\n"},
      {"upgrade", "Upgrade Application help:\n  upgrade [-f] [-r] <app/config> <downloadURL>\n"},
      {"uploadconfig", "Upload Configuration help:\n  uploadconfig -s <serverAddress> [-d <remoteDir>] [-f <fileName>] "
                       "[-u <username>] [-p <password>]\n"},
      {"sms", "SMS help:\n sms <send/list/read/delete/memory>\n"},
      {"cellular", "Cellular help:\n cellular\n"},
      {"telnet", "Telnet help:\n telnet [-8] [-E] [-L] [-e char] [-l user] [-r] host-name [port]\n"},
  };
  for (auto& t : topics) EXPECT_EQ(run(std::string("help ") + t.topic).rfind(t.begins, 0), 0u) << t.topic;
  EXPECT_NE(run("help reboot").find("  -f  : Force the reboot without asking for confirmation.\n"), std::string::npos);

  root.write("/home/debuglog", "old lines\n");
  // This topic is an action rather than a text: it deletes the debug log and confirms it.
  EXPECT_EQ(run("help DELDEBUG"), "Ok.\n");
  EXPECT_FALSE(fs::exists(root("/home/debuglog")));
  // The allocator's own statistics, and no file left behind.
  const std::string stats = run("help MEMSTATS");
  // This is the XML that glibc's malloc_info writes; only its frame is checked because the figures
  // in it vary from run to run.
  EXPECT_EQ(stats.rfind("<malloc version=", 0), 0u) << stats;
  EXPECT_NE(stats.find("</malloc>"), std::string::npos);
  EXPECT_FALSE(fs::exists(root("/tmp/memstats")));
}

// In /config the shell's PATH would reach another directory's help: there
// help is that directory's, and every command ls lists has its own text.
TEST_F(craft_commands, help_in_config_covers_what_ls_lists_there) {
  // One lasting session is needed here, since the cd below has to hold for the lines that follow
  // it.
  start();
  dialogue("cd /config\r", "$ ");
  const std::string overview = dialogue("help\r", "$ ");
  EXPECT_NE(overview.find("\nConfiguration help:\n"), std::string::npos) << overview;
  std::istringstream listing(dialogue("ls\r", "$ "));
  std::vector<std::string> commands;
  for (std::string line; std::getline(listing, line);)
    if (line.rfind("c ", 0) == 0) commands.push_back(line.substr(2));
  // The list is exact and in the order ls prints it, so a command added to /config must be added
  // here, and the loop below then demands a help text for it.
  EXPECT_EQ(commands, (std::vector<std::string>{"cgistreams", "help", "version", "write"}));
  for (const std::string& c : commands) {
    if (c == "help") continue;
    const std::string text = dialogue("help " + c + "\r", "$ ");
    EXPECT_EQ(text.find("invalid command"), std::string::npos) << c;
    EXPECT_EQ(text.find("Configuration help:"), std::string::npos) << c << ": the overview, not its own text";
    // The two leading spaces matter: the echoed line "help version" has the name after a single
    // space, so the echo cannot pass for the usage line.
    EXPECT_NE(text.find("  " + c), std::string::npos) << c << ": no usage line: " << text;
  }
  // The product's directory keeps its own help.
  dialogue("cd\r", "$ ");
  EXPECT_NE(dialogue("help\r", "$ ").find("Modem help:\n"), std::string::npos);
}

TEST_F(craft_commands, log_shows_the_older_file_first_unchanged) {
  std::string older(3000, 'o');
  // An octet that is not valid UTF-8, placed inside the older file to show that the log is passed
  // through without conversion.
  older[1500] = '\xff';
  root.write("/var/log/messages.0", older);
  root.write("/var/log/messages", "new\n\xff\xfe\n");
  // The older file has no line end, so the newer text follows it directly; a separator added
  // between the files would show up here.
  EXPECT_EQ(run("log"), older + "new\n\xff\xfe\n");
  fs::remove(root("/var/log/messages.0"));
  // A missing older file is normal and leaves no message in the output.
  EXPECT_EQ(run("log"), "new\n\xff\xfe\n");
}

TEST_F(craft_commands, save_and_configreset_ask_first) {
  EXPECT_EQ(run("save now"), "error: unknown option.\n");
  // Without a terminal there is no answer: nothing saved, nothing reset.
  EXPECT_EQ(run("save"), "Save change(s) to persistent storage (y/N) ? \nNo response. No changes saved.\n");
  EXPECT_EQ(run("configreset"),
            "Are you sure you want to clear all configuration (y/N) ? \nNo response. Configuration reset not performed.\n");
  // Checked after both commands, so neither a save nor a reset may have reached flatfsd without an
  // answer.
  EXPECT_EQ(lines_of("flatfsd"), std::vector<std::string>{});
  EXPECT_EQ(run("save -f"), "");
  EXPECT_EQ(lines_of("flatfsd"), std::vector<std::string>{"flatfsd -s"});

  start();
  // Enter alone takes the answer both questions show, N; the line shows
  // only the key typed, and that key is the answer.
  dialogue("save\r", "(y/N) ? ");
  EXPECT_EQ(dialogue("\r", "$ "), "\nNo changes saved.\n$ ");
  // The one record is from save -f above; the refused save has added none.
  EXPECT_EQ(lines_of("flatfsd").size(), 1u);
  dialogue("save\r", "(y/N) ? ");
  EXPECT_EQ(dialogue("y\r", "$ "), "y\n$ ");
  EXPECT_EQ(lines_of("flatfsd").size(), 2u);
  dialogue("configreset\r", "(y/N) ? ");
  EXPECT_EQ(dialogue("\r", "$ "), "\nConfiguration reset not performed.\n$ ");
  EXPECT_FALSE(s->get_datastore().config_replaced.load());
  dialogue("configreset\r", "(y/N) ? ");
  EXPECT_EQ(dialogue("y\r", "$ "), "y\nConfiguration reset complete. Please reboot the modem.\n$ ");
  // A reset runs flatfsd with -w where a save uses -s, so the last record tells the two apart.
  EXPECT_EQ(lines_of("flatfsd").back(), "flatfsd -w");
  EXPECT_TRUE(s->get_datastore().config_replaced.load());
}

TEST_F(craft_commands, upgrade_refuses_what_it_cannot_fetch_or_apply) {
  struct {
    const char* line;
    const char* output;
  } cases[] = {
      {"upgrade", "Not enough arguments\n"},
      {"upgrade app", "Not enough arguments\n"},
      {"upgrade -f -r app", "Not enough arguments\n"},
      {"upgrade firmware http://127.0.0.1/x", "Only the main application or configuration can be upgraded using this command\n"},
      // The first n arguments are the options, n the count of those with "-":
      // a URL that curl would take for an option of its own.
      {"upgrade x app -o", "error: invalid URL.\n"},
  };
  // In the last case only -o begins with a dash, so the count is 1: x is passed over as the
  // option, app is the target and -o lands in the URL's place. With "-f -r app" the count is 2,
  // which leaves app without a URL.
  for (auto& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;
  EXPECT_EQ(lines_of("curl"), std::vector<std::string>{});
  // The question comes before the download, so without a terminal the command ends there.
  EXPECT_EQ(run("upgrade app file:///nowhere"), "Download the file (y/n):\nNo response. Firmware upgrade will not be downloaded.\n");
}

TEST_F(craft_commands, upgrade_app_checks_the_image_and_hands_it_over) {
  // The image has to carry this unit's own code to be accepted; the test below adds 1 to it to get
  // another product's image.
  const unsigned code = s->get_arena().branding.get_upgrade_product_code();
  root.write("/srv/good.img", image(code, "2.1.0", "03112026"));
  const std::string good = "file://" + root("/srv/good.img");
  std::string out = run("upgrade -f app " + good);
  EXPECT_NE(out.find("Starting download.\n"), std::string::npos) << out;
  // The date field 03112026 is shown in pieces of two, two and four characters, as 03/11/2026.
  EXPECT_NE(out.find("Firmware upgrade information\n==================================\nVersion: 2.1.0\n"
                     "Date: 03/11/2026\n\nBeginning firmware upgrade.\n"
                     "Do not power off the modem until upgrade is complete.\n"
                     "Your current console session will end soon.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(lines_of("curl"), std::vector<std::string>{"curl -o " + root("/tmp/Upgrade.file") + " " + good});
  // The upgrader's record may appear only after the command has returned, so it is polled for, up
  // to 200 times 10 ms, or two seconds.
  for (int i = 0; i < 200 && lines_of("upgrader").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines_of("upgrader"), std::vector<std::string>{"upgrader /tmp/Upgrade.file"});

  // Another product's image, and a URL with nothing behind it (an earlier
  // download is not taken for it).
  root.write("/srv/other.img", image(code + 1, "2.1.0", "03112026"));
  out = run("upgrade -f app file://" + root("/srv/other.img"));
  // The digest of this image holds, as image() computes it for the changed code too; the product
  // code is what gets it refused.
  EXPECT_NE(out.find("Downloaded file contained errors\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Firmware upgrade information"), std::string::npos);
  out = run("upgrade -f app file://" + root("/srv/none.img"));
  EXPECT_NE(out.find("Downloaded file contained errors\n"), std::string::npos) << out;
  EXPECT_EQ(lines_of("upgrader").size(), 1u);

  // Asked and refused: the image goes again.
  start();
  dialogue("upgrade app " + good + "\r", "(y/n):");
  // Enter alone lets the download go ahead, unlike the (y/N) questions of save and configreset,
  // where it means no.
  dialogue("\r", "Do you want to start the upgrade (y/n):");
  EXPECT_EQ(dialogue("n\r", "$ "), "n\nUpgrade will not be run.\n$ ");
  EXPECT_FALSE(fs::exists(root("/tmp/Upgrade.file")));
  EXPECT_EQ(lines_of("upgrader").size(), 1u);
}

TEST_F(craft_commands, upgrade_app_shows_and_logs_the_image_texts_filtered) {
  // An image whose release would clear the screen and start a forged line,
  // and whose date holds a bell and an octet above 0x7f.
  const unsigned code = s->get_arena().branding.get_upgrade_product_code();
  // The date literal is split after \xff because the digits 026 would otherwise be read as part of
  // the hexadecimal escape. Its eight octets are 0, bell, 1, 1, 0xff, 0, 2, 6, which the output
  // shows as 0\x07/11/\xff026.
  root.write("/srv/escaped.img", image(code, "1.0\x1b[2J\nSYS: x", "0\a11\xff" "026"));
  // The collector has to be in place before the upgrade runs, so that it is there to take the
  // hand-over's log line.
  zt::platform::testing::datagram_sink collector("/tmp/monitor-log");
  const std::string out = run("upgrade -f app file://" + root("/srv/escaped.img"));
  // The doubled backslashes stand for visible text: each control octet and the 0xff must arrive as
  // a backslash, an x and two hexadecimal digits.
  EXPECT_NE(out.find("\nVersion: 1.0\\x1b[2J\\x0aSYS: x\nDate: 0\\x07/11/\\xff026\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\nSYS: x"), std::string::npos) << out;
  // The hand-over's log line is one line, the release filtered in it.
  std::optional<std::string> line;
  // Other log lines may come first and are skipped. The loop also ends when receive() brings
  // nothing, which the assertion after it tells apart from a find.
  while ((line = collector.receive()) && line->rfind("SYS: starting upgrade", 0) != 0) {
  }
  ASSERT_TRUE(line.has_value()) << "no hand-over line in the log";
  EXPECT_EQ(*line, "SYS: starting upgrade to version 1.0\\x1b[2J\\x0aSYS: x\n");
  while ((line = collector.receive(std::chrono::milliseconds(200)))) EXPECT_NE(line->rfind("SYS: x", 0), 0u) << *line;
}

TEST_F(craft_commands, upgrade_config_imports_the_download) {
  // The unit's own export serves as a configuration that is known to import.
  ASSERT_TRUE(s->export_config("/tmp/backup.zcb"));
  const std::string backup = "file://" + root("/tmp/backup.zcb");
  std::string out = run("upgrade -f config " + backup);
  EXPECT_NE(out.find("Configuration file downloaded\n\n"), std::string::npos) << out;
  // The expected text is 48 characters long with its line end, so this compares exactly the end of
  // the output; a changed message needs a new number. The same goes for the 40 further down.
  EXPECT_EQ(out.substr(out.size() - 48), "Configuration applied. Please reboot the modem.\n");
  EXPECT_TRUE(s->get_datastore().config_replaced.load());

  // A file that is no configuration leaves the store as it was.
  const std::string before = s->get_arena().store.get("dns-conf")->peek();
  // The import above may already have saved, so the count is taken here and compared after the
  // junk file instead of expecting zero.
  const auto saves = lines_of("flatfsd").size();
  root.write("/srv/junk.zcb", "not a configuration");
  out = run("upgrade -f config file://" + root("/srv/junk.zcb"));
  EXPECT_EQ(out.substr(out.size() - 40), "Invalid file. Configuration not updated\n");
  EXPECT_EQ(s->get_arena().store.get("dns-conf")->peek(), before);
  EXPECT_EQ(lines_of("flatfsd").size(), saves);

  // With -r the unit restarts once the configuration is in.
  zt::platform::testing::restart_catcher restarts;
  // Set before the session starts, so that the restart's waits use the test's clock, and undone at
  // the end because the setting would outlast this test.
  zt::platform::use_clock(&quick_clock());
  start();
  dialogue("cd /net\r", "$ ");
  // From another directory: the restart is still found.
  const std::string base = s->get_arena().branding.get_shell_base_path();
  const std::string rebooting =
      dialogue(base + "/upgrade -f -r config " + backup + "\r", "Rebooting, please wait .......");
  EXPECT_NE(rebooting.find("Configuration file downloaded\n\n"), std::string::npos) << rebooting;
  screen_.wait_for(0, "$ ");
  EXPECT_EQ(restarts.count(), 1);
  zt::platform::use_clock(nullptr);
}

TEST_F(craft_commands, uploadconfig_refuses_bad_options_and_keeps_the_password_off_the_command_line) {
  struct {
    const char* line;
    const char* output;
  } cases[] = {
      {"uploadconfig", "A destination FTP server address is required\n"},
      {"uploadconfig -s", "Parse error. SERVER parameter required\n"},
      {"uploadconfig -s -d x", "Parse error. Invalid SERVER parameter\n"},
      {"uploadconfig -s 127.0.0.1 -d", "Parse error. REMOTE_DIR parameter required\n"},
      {"uploadconfig -s 127.0.0.1 -f", "Parse error. REMOTE_FILENAME parameter required\n"},
      {"uploadconfig -s 127.0.0.1 -f ../etc/passwd", "Parse error. Invalid REMOTE_FILENAME parameter\n"},
      {"uploadconfig -s 127.0.0.1 -f ..", "Parse error. Invalid REMOTE_FILENAME parameter\n"},
      {"uploadconfig -s 127.0.0.1 -u", "Parse error. USERNAME parameter required\n"},
      {"uploadconfig -s 127.0.0.1 -u a:b -p c", "Parse error. Invalid USERNAME parameter\n"},
      {"uploadconfig -s 127.0.0.1 -p", "Parse error. PASSWORD parameter required\n"},
      {"uploadconfig -s 127.0.0.1 -u op", "A password is required if a username is supplied\n"},
      {"uploadconfig -s 127.0.0.1 -u op -p -x", "Parse error. Invalid PASSWORD parameter\n"},
  };
  // A value that begins with a dash is refused, so in "-s -d x" the -d is not taken for the
  // server. A colon in the user name is refused because curl splits a login at its first colon.
  for (auto& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;
  EXPECT_EQ(lines_of("curl"), std::vector<std::string>{});

  // A curl of the test's own: it records, and keeps what its option file says.
  root.write("/bin/curl",
             "#!/bin/bash\n. \"$(dirname \"$0\")/stand-in.sh\"\nstand_in_record curl \"$@\"\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = -K ] && cp \"$2\" \"$(stand_in_root)/var/log/options\"; shift; done\n");
  fs::permissions(root("/bin/curl"), fs::perms::owner_all);
  // The single quotes are for the unit's shell: the password arrives as one argument holding a
  // double quote, a space and a backslash.
  std::string out = run("uploadconfig -s 127.0.0.1 -d backups -f unit.zcb -u op -p 'p\"w \\x'");
  EXPECT_EQ(out.substr(out.size() - 31), "\nConfiguration export complete\n") << out;
  auto calls = lines_of("curl");
  // An ASSERT, because the checks below index the first record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("p\\\"w"), std::string::npos);
  // The whole line is searched, paths included, so neither the unit root nor the option file's
  // name may contain these two letters.
  EXPECT_EQ(calls[0].find("op"), std::string::npos) << calls[0];
  // The file of options is gone; it held the login with its quote escaped.
  const std::string options_file = calls[0].substr(8, calls[0].find(" -T ") - 8);
  // The name starts at offset 8, right after "curl -K ", and runs up to " -T ".
  EXPECT_FALSE(fs::exists(options_file)) << options_file;
  // In a quoted value of a curl option file, a backslash introduces an escape, so both the quote
  // and the backslash of the password need one in front.
  EXPECT_EQ(root.read("/var/log/options"), "user = \"op:p\\\"w \\\\x\"\n");
  EXPECT_EQ(calls[0].substr(calls[0].find(" -T ")), " -T " + root("/tmp/unit.zcb") + " ftp://127.0.0.1/backups/");
  struct stat st;
  ASSERT_EQ(::stat(root("/tmp/unit.zcb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the export holds the accounts' digests";

  // Without -f: the host name and the time; without -u: no option file.
  s->get_datastore().set_hostname("plant-3");
  out = run("uploadconfig -s 10.0.0.9");
  calls = lines_of("curl");
  ASSERT_EQ(calls.size(), 2u);
  // The pattern has to match the whole line, so a -K before the -T would fail it. The name is the
  // host name, eight digits of date and six of time.
  EXPECT_TRUE(std::regex_match(calls[1], std::regex("curl -T " + root("/tmp/plant-3-") +
                                                    "20[0-9]{6}-[0-9]{6}\\.zcb ftp://10\\.0\\.0\\.9/")))
      << calls[1];
}

TEST_F(craft_commands, telnet_passes_only_the_options_of_its_help) {
  root.write("/bin/telnet",
             "#!/bin/bash\n. \"$(dirname \"$0\")/stand-in.sh\"\nstand_in_record telnet \"$@\"\n"
             "stand_in_record telnet-shell \"$SHELL\"\n");
  fs::permissions(root("/bin/telnet"), fs::perms::owner_all);
  const std::string usage = "usage: telnet [-8] [-E] [-L] [-e char] [-l user] [-r] host-name [port]\n";
  const char* refused[] = {"telnet", "telnet -n /tmp/x host", "telnet -x host", "telnet host 23 more",
                           "telnet -l", "telnet -- host", "telnet -8 -port", "telnet host -23", "telnet ''"};
  // The last cases guard the positions of host and port: a leading dash in either, a bare "--" and
  // an empty host all get the usage text.
  for (const char* line : refused) EXPECT_EQ(run(line), usage) << line;
  EXPECT_EQ(lines_of("telnet"), std::vector<std::string>{});

  run("telnet -8 -E -L -r -e ^ -l 'op erator' 127.0.0.1 2323");
  run("telnet 'a;touch /tmp/p'", GUEST);
  EXPECT_EQ(lines_of("telnet"),
            (std::vector<std::string>{"telnet -8 -E -L -r -e \\^ -l op\\ erator 127.0.0.1 2323", "telnet a\\;touch\\ /tmp/p"}));
  // The telnet client starts $SHELL for its "!" command; with /bin/false there, that gives no
  // shell on the unit, for the administrator as for the guest.
  EXPECT_EQ(lines_of("telnet-shell"), (std::vector<std::string>{"telnet-shell /bin/false", "telnet-shell /bin/false"}));
  EXPECT_FALSE(fs::exists(root("/tmp/p")));
}

TEST_F(craft_commands, cgistreams_turns_the_streamed_uploads_off_and_on) {
  websCGIStreamsDisable(0);
  EXPECT_EQ(run("/config/cgistreams no"), "");
  // The flag says that the streams are disabled, so "no" sets it to 1 and "yes" clears it.
  EXPECT_EQ(cgi_streams_disabled.load(), 1);
  EXPECT_EQ(run("/config/cgistreams"), "");
  EXPECT_EQ(cgi_streams_disabled.load(), 1) << "without an argument nothing changes";
  EXPECT_EQ(run("/config/cgistreams yes"), "");
  EXPECT_EQ(cgi_streams_disabled.load(), 0);
}

}  // namespace
}  // namespace zt::qnv::testing
