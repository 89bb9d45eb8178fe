// The e-mail service in a unit root, with a mail program of the test's own
// that keeps what it was given: messages and scripts per recipient, the
// limiter, hostile addresses and values, the mail program's configuration,
// credentials, and the settings read from and written to the store.
#include "monitor/system/email-service.h"

#include <sys/stat.h>

#include <fstream>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "monitor/service-test-support.h"
#include "monitor/system/email-test-support.h"
#include "monitor/system/email-config.h"
#include "zlb/configs/lookup.h"

namespace zt::qnv::email {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace mt = zt::qnv::email::testing;
using mt::body;
using mt::header;
using mt::mail;

// The C library's ctime form and a zone: "Thu Dec 21 16:01:07 2000 -0000".
bool ctime_with_zone(const std::string& text) {
  // Each buffer is one larger than the field width given to sscanf, so the terminating null fits.
  // The zone may take seven characters, which lets one that is too long be read whole and then
  // refused by its length.
  char day[4], month[4], zone[8];
  int date, h, m, sec, year, used = 0;
  // The %n is not counted in sscanf's result, so 8 means that the eight values were read. It
  // stores how many characters were consumed, which the next check compares with the length of the
  // text.
  if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %d %7s%n", day, month, &date, &h, &m, &sec, &year, zone, &used) != 8)
    return false;
  // Text after the zone makes the consumed count differ from the size and fails the check. For
  // "Thu Dec 21 16:01:07 2000 -0000" both are 30, and the zone is a sign with four more
  // characters.
  return used == static_cast<int>(text.size()) && std::strlen(zone) == 5 && (zone[0] == '+' || zone[0] == '-') &&
         std::strlen(day) == 3 && std::strlen(month) == 3 && year >= 1970;
}

// Fixture that runs a whole service in the root of the base fixture, with the fake mail program in
// place. Tests change the e-mail service directly, send, and then read what the mail program
// recorded under that root.
class email_test : public zt::qnv::testing::unit_fixture {
 protected:
  // The mail program is installed before the service is built, so no message can start without it.
  // The host name set here is the "plant-7" that the expected From headers, subjects and status
  // text carry.
  email_test() {
    mt::install_fake_msmtp(root);
    s = std::make_unique<service>("/web");
    s->get_datastore().set_hostname("plant-7");
  }
  ~email_test() override { s.reset(); }

  Service& email() { return s->get_arena().email; }
  zlb::configs::agent& store() { return s->get_arena().store; }

  std::vector<mail> mails(std::size_t n) { return mt::sent_mails(root, n); }
  // The daemon's temporary files still there.
  int temporary_files() {
    // Counts by name prefix, so other files in the root's /tmp do not matter. The directory itself
    // must exist, since directory_iterator throws when it cannot open it.
    int n = 0;
    for (auto& e : fs::directory_iterator(root("/tmp")))
      if (e.path().filename().string().rfind("ztqnv.unique.", 0) == 0) ++n;
    return n;
  }
  bool no_temporary_files() {
    // The sending scripts end in their own time, so their files may outlive the send call. This
    // polls 400 times at 25 ms, about 10 s at most, and the count taken after the loop decides.
    for (int i = 0; i < 400 && temporary_files() != 0; ++i) std::this_thread::sleep_for(25ms);
    return temporary_files() == 0;
  }
  // Sets the subject and the text only. The expected From, To and Date headers come from the
  // service's own settings, the recipient entry and the clock.
  static Email message(const std::string& subject, const std::string& text) {
    Email m;
    m.Subject(subject);
    m.Body(text);
    return m;
  }

  std::unique_ptr<service> s;
};

TEST_F(email_test, EachEnabledRecipientGetsItsMessageAndAMessageCountsOnceAgainstTheLimiter) {
  auto& limiter = s->get_datastore().email_limiter;
  // One event is enough for both recipients below, because the limiter counts the message and not
  // its copies. The two sends at the end of the test then find nothing left.
  limiter.max_events.store(1);
  email().FromAddress("unit@example.net");
  email().AddDistributionEntry("Operator One", "one@example.net", true);
  email().AddDistributionEntry("Nobody", "off@example.net", false);
  email().AddDistributionEntry("Operator Two", "two@example.net", true);

  email().SendEmailToDistributionList(message("plant-7 - GPIO - Input-1: Closed", "Input-1: Closed\n"));
  // Waits until two calls have ended. They are read in directory order, which is unspecified, so
  // the addresses are gathered in a set and the To header is chosen by the address in the
  // arguments.
  auto sent = mails(2);
  ASSERT_EQ(2u, sent.size());
  std::set<std::string> to;
  for (const auto& m : sent) {
    // The fake program writes one argument per line, so a count of three also shows that the
    // address was not split into several words.
    ASSERT_EQ(3u, m.args.size());
    EXPECT_EQ("--read-envelope-from", m.args[0]);
    EXPECT_EQ("--syslog", m.args[1]);
    to.insert(m.args[2]);
    EXPECT_EQ("plant-7 <unit@example.net>", header(m.message, "From"));
    EXPECT_EQ("plant-7 - GPIO - Input-1: Closed", header(m.message, "Subject"));
    // ctime's form and the zone: "Thu Dec 21 16:01:07 2000 -0000".
    EXPECT_TRUE(ctime_with_zone(header(m.message, "Date"))) << header(m.message, "Date");
    // The message ends with one line feed more than the text handed in, hence two here after a
    // text that already ends with one.
    EXPECT_EQ("Input-1: Closed\n\n", body(m.message));
    // The modes are the output of stat with its line feed. The script must be closed to group and
    // others as the message file is, 700 against 600, since only the script is executed.
    EXPECT_EQ("700\n", m.script_mode);
    EXPECT_EQ("600\n", m.message_mode);
    EXPECT_EQ(m.args[2] == "one@example.net" ? "Operator One <one@example.net>" : "Operator Two <two@example.net>",
              header(m.message, "To"));
  }
  EXPECT_EQ((std::set<std::string>{"one@example.net", "two@example.net"}), to);
  // The scripts took their files with them.
  EXPECT_TRUE(no_temporary_files());

  // The limiter's one message an hour is gone: nothing more is written.
  email().SendEmailToDistributionList(message("again", "again"));
  email().GenerateSystemStatusEmail("Temperature high 60.00");
  EXPECT_EQ(0, temporary_files());
  // A call started against the limit would need a moment to leave its record, so the count is
  // taken after a pause. With n = 0 sent_mails reads the directory once and does not wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, mails(0).size());
}

TEST_F(email_test, ARecipientsAddressIsOneWordAndControlCharactersSendNothing) {
  // A shell that interpreted this text would end the command at the ';' and create the file
  // "pwned" in the root. The test wants it back unchanged as the last argument, and no such file.
  const std::string hostile = "a@b;touch \"$ZT_ROOT/pwned\"|touch pwned2";
  email().AddDistributionEntry("Hostile", hostile, true);
  email().AddDistributionEntry("Broken", "c@d\nRCPT TO:<e@f>", true);
  email().AddDistributionEntry("Broken label\r\nBcc: g@h", "g@h", true);
  email().AddDistributionEntry("Fine", "fine@example.net", true);

  CaptureStdout();
  email().SendEmailToDistributionList(message("subject", "body"));
  std::string out = GetCapturedStdout();
  // Of the four entries the first and the last are sent. The two between them are skipped one by
  // one, and the warnings name them by their index from 0, so "Broken" is recipient 1 and "Broken
  // label" recipient 2.
  auto sent = mails(2);
  ASSERT_EQ(2u, sent.size()) << out;
  std::set<std::string> to;
  for (const auto& m : sent) to.insert(m.args.back());
  EXPECT_EQ((std::set<std::string>{hostile, "fine@example.net"}), to);
  EXPECT_FALSE(fs::exists(root("/pwned")));
  EXPECT_NE(std::string::npos,
            out.find("Email: nothing sent to recipient 1: control character in its label or address")) << out;
  EXPECT_NE(std::string::npos,
            out.find("Email: nothing sent to recipient 2: control character in its label or address")) << out;

  // The scripts of the first send must have removed their files before the cases below expect a
  // count of zero, or a leftover would be taken for a new message.
  ASSERT_TRUE(no_temporary_files());

  // A subject, host name or sender that would add a header: no message.
  const struct {
    const char* host;
    const char* from;
    const char* subject;
  } refused[] = {{"plant-7", "unit@example.net", "alarm\nBcc: x@y"},
                 {"plant-7\r", "unit@example.net", "alarm"},
                 {"plant-7", "unit@example.net\n", "alarm"}};
  // Each case has a control character in just one of the three values: a line feed in the subject,
  // a carriage return in the host name, a line feed in the sender. Host and sender are set anew
  // each time, so no case inherits the bad value of the one before.
  for (const auto& r : refused) {
    s->get_datastore().set_hostname(r.host);
    email().FromAddress(r.from);
    CaptureStdout();
    email().SendEmailToDistributionList(message(r.subject, "body"));
    EXPECT_NE(std::string::npos, GetCapturedStdout().find("Email: message not sent: control character"));
    // The list still holds recipients that could be sent to, so zero files shows that the whole
    // message was refused before anything was written for them.
    EXPECT_EQ(0, temporary_files());
  }
}

TEST_F(email_test, TheBodyIsCutAt399Characters) {
  email().AddDistributionEntry("One", "one@example.net", true);
  std::string long_body(1000, 'x');
  email().SendEmailToDistributionList(message("long", long_body));
  auto sent = mails(1);
  ASSERT_EQ(1u, sent.size());
  // Of 1000 characters 399 remain, and the closing line feed is added after the cut, so the body
  // is 400 characters long.
  EXPECT_EQ(std::string(399, 'x') + "\n", body(sent[0].message));
}

TEST_F(email_test, TheDateLineCarriesTheZoneOfTheTimeService) {
  email().AddDistributionEntry("One", "one@example.net", true);
  // The offset is in minutes west of UTC when negative: -330 is five hours and thirty minutes,
  // written "-0530".
  s->get_arena().time.Configure(zt::qnv::time::Manual, -330, "");
  email().SendEmailToDistributionList(message("zone", "body"));
  auto sent = mails(1);
  ASSERT_EQ(1u, sent.size());
  const std::string date = header(sent[0].message, "Date");
  EXPECT_TRUE(ctime_with_zone(date)) << date;
  // The last six characters are the blank and the five of the zone, so a longer zone or text after
  // it would not match.
  EXPECT_EQ(" -0530", date.substr(date.size() - 6)) << date;
}

TEST_F(email_test, TheStatusEmailCarriesTheHostStatusTheTemperatureAndTheLan) {
  email().AddDistributionEntry("One", "one@example.net", true);
  service_test_access::set_sensor(*s, 0x4d);
  // The stored temperature is in thousandths, so 61250 appears as "61.25" in the body. The text
  // given to GenerateSystemStatusEmail goes into the subject after the host name and is
  // independent of this value.
  s->get_datastore().temperature.store(61250);
  email().GenerateSystemStatusEmail("Temperature high 61.25");
  auto sent = mails(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("plant-7 - Temperature high 61.25", header(sent[0].message, "Subject"));
  const std::string b = body(sent[0].message);
  // Position 0 means that the body starts with the host name line. The uptime value varies between
  // runs, so only its label is compared.
  EXPECT_EQ(0u, b.find("Hostname: plant-7\nUptime: ")) << b;
  const auto time_line = b.find("\nSystem time: ");
  ASSERT_NE(std::string::npos, time_line) << b;
  const auto time_end = b.find('\n', time_line + 1);
  // "\nSystem time: " is 14 characters long, so the time starts at time_line + 14 and ends before
  // the next line feed. That line has no zone, and one is appended for the check, which insists on
  // it.
  EXPECT_TRUE(ctime_with_zone(b.substr(time_line + 14, time_end - time_line - 14) + " -0000")) << b;
  // The unit has no cellular manager nor a VPN program; its LAN is down.
  EXPECT_EQ("\nTemperature: 61.25\nLAN: Down\n\n", b.substr(time_end)) << b;
}

TEST_F(email_test, TheMailProgramsConfigurationFollowsTheSettings) {
  const struct {
    const char* what;
    bool tls, check;
    AuthenticationMethod method;
    const char* expected;
  } cases[] = {
      {"TLS with the certificate check, plain login", true, true, Plain,
       "defaults\n\ntls on\ntls_starttls on\n\naccount default\nhost mail.example.net\nport 587\n\n"
       "auth plain\nuser unit\npassword se;cret\n\n"},
      {"the check off", true, false, Plain,
       "defaults\n\ntls on\ntls_starttls on\ntls_certcheck off\n\naccount default\nhost mail.example.net\nport 587\n"
       "\nauth plain\nuser unit\npassword se;cret\n\n"},
      {"no TLS, no login", false, false, None, "defaults\n\naccount default\nhost mail.example.net\nport 587\n\n"},
  };
  // The cases run on one service and one file, so each build must replace what the last one wrote.
  // The third case shows that a user and password given with None leave no login lines, and that
  // the certificate setting is left out when TLS is off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    email().SmtpServer("mail.example.net", 587);
    email().TLS(c.tls);
    email().TLSCertCheck(c.check);
    email().ConfigureAuthentication(c.method, "unit", "se;cret");
    email().BuildConfigurationFile();
    EXPECT_EQ(c.expected, root.read(Service::MSMTP_RC_FILE));
    struct stat st;
    ASSERT_EQ(0, ::stat(root(Service::MSMTP_RC_FILE).c_str(), &st));
    // The mask drops the file type and keeps the permission bits with the set-id and sticky bits.
    // The file holds the password in plain text, so only its owner may read it.
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
  // A line break in the password would add a setting of its own.
  const std::string before = root.read(Service::MSMTP_RC_FILE);
  // A ';' in the password was accepted above, but a line break is refused. The build then reports
  // the failure and leaves the last good file as it was.
  email().ConfigureAuthentication(Plain, "unit", "x\ntls_certcheck off");
  CaptureStdout();
  email().BuildConfigurationFile();
  EXPECT_NE(std::string::npos, GetCapturedStdout().find("/etc/config/msmtprc not written"));
  EXPECT_EQ(before, root.read(Service::MSMTP_RC_FILE));
}

TEST_F(email_test, CredentialsKeepThePasswordOnlyForTheSameUser) {
  Service& e = email();
  e.ConfigureAuthentication(Plain, "alice", "one");
  // An empty password with an unchanged user name means "keep the stored one", so the other
  // settings can be saved without typing it again.
  e.ConfigureAuthentication(Plain, "alice", "");
  EXPECT_EQ("one", e.Password());
  e.ConfigureAuthentication(Plain, "alice", "two");
  EXPECT_EQ("two", e.Password());
  // For another user the empty password is taken literally. Keeping the old one here would pair
  // bob with alice's password.
  e.ConfigureAuthentication(Plain, "bob", "");
  EXPECT_EQ("bob", e.Username());
  EXPECT_EQ("", e.Password());
  e.ConfigureAuthentication(Plain, "bob", "three");
  // None clears both values, even though a user and a password are given with it.
  e.ConfigureAuthentication(None, "bob", "four");
  EXPECT_EQ(None, e.AuthMethod());
  EXPECT_EQ("", e.Username());
  EXPECT_EQ("", e.Password());
}

TEST(EmailMethods, NamesAndConversions) {
  AuthenticationMethod m = Plain;
  EXPECT_TRUE(ConvertAuthenticationMethod(0, m));
  EXPECT_EQ(None, m);
  // Only 0 and 1 are methods here. A refused number leaves the output parameter untouched, which
  // the later check for None confirms.
  EXPECT_FALSE(ConvertAuthenticationMethod(2, m));
  EXPECT_FALSE(ConvertAuthenticationMethod(-1, m));
  EXPECT_EQ(None, m);
  EXPECT_STREQ("None", AuthenticationMethodString(None));
  EXPECT_STREQ("Plain", AuthenticationMethodString(Plain));
  CaptureStdout();
  // A value outside the enumeration is reported on the output but still gets a printable name, so
  // the caller goes on.
  EXPECT_STREQ("Unknown", AuthenticationMethodString(static_cast<AuthenticationMethod>(7)));
  EXPECT_NE(std::string::npos, GetCapturedStdout().find("ASSERT FAILED"));
}

// --- the settings in the store

class email_config_test : public email_test {
 protected:
  // Creates the element with an empty value when the store lacks it, so tests can set records in
  // any order.
  zlb::configs::element& element(const std::string& key) {
    return *zlb::configs::GetOrCreateElement(store(), key, "");
  }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(element(key).set(value)); }
  std::string value(const std::string& key) {
    zlb::configs::element* e = store().get(key);
    return e == nullptr ? "<none>" : e->peek();
  }
};

TEST_F(email_config_test, ASaveIsWhatTheNextStartReads) {
  s->read_config();
  email().FromAddress("unit@example.net");
  email().SmtpServer("mail.example.net", 2525);
  email().TLS(false);
  email().TLSCertCheck(false);
  email().ConfigureAuthentication(None, "", "");
  email().AddDistributionEntry("One", "one@example.net", true);
  email().AddDistributionEntry("Two", "two@example.net", false);
  s->write_config();
  // The record starts with the sender and ends with the password field x. With the method None the
  // fields u and x are written but empty.
  EXPECT_EQ("f=unit@example.net;h=mail.example.net;p=2525;t=0;c=0;a=0;u=;x=", value("email"));
  EXPECT_EQ("l=Two;a=two@example.net;e=0;v=1", value("email-addr-1"));
  // Ends the first service before the second is built. Assigning the new one directly would
  // construct it while the old one still existed.
  s.reset();

  s = std::make_unique<service>("/web");
  s->read_config();
  EXPECT_EQ(None, email().AuthMethod());
  EXPECT_EQ("mail.example.net", email().SmtpServerUri());
  EXPECT_EQ(2525u, email().SmtpServerPort());
  EXPECT_FALSE(email().TLS());
  ASSERT_EQ(2u, email().DistributionListCount());
  EXPECT_EQ("two@example.net", email().DistributionEntry(1)->Address());
  EXPECT_FALSE(email().DistributionEntry(1)->Enabled());
  EXPECT_EQ(std::string::npos, root.read(Service::MSMTP_RC_FILE).find("auth plain"));
  EXPECT_NE(std::string::npos, root.read(Service::MSMTP_RC_FILE).find("port 2525\n"));
}

TEST_F(email_config_test, TheOlderFormsAreReadWhenTheRecordIsEmptyAndWrittenForEarlierReleases) {
  config::CreateBaseElements(store());
  set("email-basic-params", "f=old@example.net;h=mail.example.net;p=587");
  set("email-auth-params", "a=0;u=x;p=y");
  set("email-addr-entries", "0");
  // Both flags are switched on so that the read below visibly turns them off: the older records
  // have no TLS fields, and off is what they stand for.
  email().TLS(true);
  email().TLSCertCheck(true);
  config::ConfigureServiceFromAgent(store(), email());
  EXPECT_EQ(None, email().AuthMethod());
  EXPECT_FALSE(email().TLS());
  EXPECT_FALSE(email().TLSCertCheck());
  EXPECT_EQ("old@example.net", email().FromAddress());
  EXPECT_EQ(587u, email().SmtpServerPort());

  set("email-auth-params", "a=1;u=unit;p=pass;word");
  config::ConfigureServiceFromAgent(store(), email());
  EXPECT_EQ(Plain, email().AuthMethod());
  // The password is the last field of the older record and runs to its end, so the ';' belongs to
  // it and does not start another field.
  EXPECT_EQ("pass;word", email().Password());

  // Written back: the password in the older record only without TLS.
  config::WriteConfigurationToAgent(store(), email());
  EXPECT_EQ("a=1;u=unit;p=pass;word", value("email-auth-params"));
  EXPECT_EQ("f=old@example.net;h=mail.example.net;p=587", value("email-basic-params"));
  email().TLS(true);
  config::WriteConfigurationToAgent(store(), email());
  EXPECT_EQ("a=1;u=unit;p=", value("email-auth-params"));
  // With TLS on, the password stands only in the newer record. The c=0 remains from the older form
  // read above, since switching TLS on does not change the certificate check.
  EXPECT_EQ("f=old@example.net;h=mail.example.net;p=587;t=1;c=0;a=1;u=unit;x=pass;word", value("email"));
}

TEST_F(email_config_test, OddValuesAreTakenAsTheReaderAlwaysTookThemAndWrittenBack) {
  config::CreateBaseElements(store());
  set("email-addr-entries", "1");
  // The number of entries is set before the dynamic elements are created, and the recipient's
  // record is filled in after that.
  config::CreateDynamicElements(store());
  set("email-addr-0", "l=L;a=a@example.net;e= 2;v=9;z=1");
  email().FromAddress("kept@example.net");
  email().TLS(false);
  email().TLSCertCheck(false);
  struct record_case {
    const char* record;
    unsigned port;
    const char* written;
  } cases[] = {
      // Letters the record lacks leave their settings; the port is an
      // unsigned number taken as 32 bits, blanks before it passed over.
      {"h=h.example;p=-1;a= 1;u=u;q=1;x=p;w", 4294967295u,
       "f=kept@example.net;h=h.example;p=-1;t=0;c=0;a=1;u=u;x=p;w"},
      {"f=;h=h.example;p=4294967321;t=2;c= 1;a=0", 25,
       "f=;h=h.example;p=25;t=1;c=1;a=0;u=;x="},
      // Without a host the server stays.
      {"h=;p= 587;t=0;c=0;a=0", 25, "f=;h=h.example;p=25;t=0;c=0;a=0;u=;x="},
  };
  // The settings carry over from case to case. The first record has no f, t or c and keeps what
  // was set above. In the second, 4294967321 less 2^32 gives port 25, and an f that is present but
  // empty clears the sender. The third has an empty host, so its port 587 is ignored too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    set("email", c.record);
    config::ConfigureServiceFromAgent(store(), email());
    EXPECT_EQ(c.port, email().SmtpServerPort());
    config::WriteConfigurationToAgent(store(), email());
    EXPECT_EQ(c.written, value("email"));
  }
  // The recipient's record is written in the normal form: " 2" counts as enabled and becomes 1,
  // the version 9 becomes 1, and the unknown field z is dropped.
  EXPECT_EQ("l=L;a=a@example.net;e=1;v=1", value("email-addr-0"));
  EXPECT_EQ("f=;h=h.example;p=25", value("email-basic-params"));
  EXPECT_EQ("a=0;u=;p=", value("email-auth-params"));

  // The older forms: the same numbers, the password running to the end.
  set("email", "");
  set("email-basic-params", "h=old.example;p=4294967321;q=1");
  set("email-auth-params", "a=-1;u=unit;q=1;p=pass;a=0");
  config::ConfigureServiceFromAgent(store(), email());
  EXPECT_EQ("old.example", email().SmtpServerUri());
  EXPECT_EQ(25u, email().SmtpServerPort());
  // Any number but 0 selects the plain login in the older record, here -1. The "a=0" at the end
  // does not count, because it already belongs to the password.
  EXPECT_EQ(Plain, email().AuthMethod());
  EXPECT_EQ("pass;a=0", email().Password());
  config::WriteConfigurationToAgent(store(), email());
  EXPECT_EQ("f=;h=old.example;p=25", value("email-basic-params"));
  EXPECT_EQ("a=1;u=unit;p=pass;a=0", value("email-auth-params"));
}

TEST_F(email_config_test, AnInvalidMethodStopsTheReadingAndLeavesListAndFile) {
  config::CreateBaseElements(store());
  // One recipient and a built file exist before the read, so it can be seen that neither is
  // touched. The entry count of 0 below would empty the list if the reading went on.
  email().AddDistributionEntry("Kept", "kept@example.net", true);
  email().BuildConfigurationFile();
  const std::string file = root.read(Service::MSMTP_RC_FILE);
  set("email", "f=new@example.net;h=other.example.net;p=25;t=0;c=0;a=2;u=u;x=p");
  set("email-addr-entries", "0");
  CaptureStdout();
  config::ConfigureServiceFromAgent(store(), email());
  EXPECT_EQ("Email: Config: Invalid authentication method.\n"
            "               Configuration aborted for security reasons\n",
            GetCapturedStdout());
  EXPECT_EQ(1u, email().DistributionListCount());
  EXPECT_EQ(file, root.read(Service::MSMTP_RC_FILE));
  // The server of the refused record was not taken over either: the reading stops before it
  // applies the host.
  EXPECT_EQ("", email().SmtpServerUri());
}

TEST_F(email_config_test, AtMost500RecipientsAreReadWithAWarningFrom500On) {
  config::CreateBaseElements(store());
  set("email", "f=u@example.net;h=h;p=25;t=0;c=0;a=0;u=;x=");
  // 499 is below the limit, 500 is read in full but already warned of, and 600 is warned of and
  // cut to 500. The list must have exactly the new count each time, so a read replaces the entries
  // of the one before.
  for (int count : {499, 500, 600}) {
    SCOPED_TRACE(count);
    set("email-addr-entries", std::to_string(count));
    config::CreateDynamicElements(store());
    // Records are filled for the indices 0 to 499 only, as set would otherwise create element 500
    // itself and defeat the check that follows.
    for (int i = 0; i < std::min(count, 500); ++i) set("email-addr-" + std::to_string(i), "l=n;a=a@b;e=1");
    EXPECT_EQ("<none>", value("email-addr-500"));
    CaptureStdout();
    config::ConfigureServiceFromAgent(store(), email());
    std::string out = GetCapturedStdout();
    EXPECT_EQ(count >= 500, out.find("Warning: Number of distributions exceeds maximum allowed") != std::string::npos)
        << out;
    EXPECT_EQ(static_cast<unsigned>(std::min(count, 500)), email().DistributionListCount());
  }
}

TEST_F(email_config_test, MalformedRecipientsAreWarnedOfAndTheRestKept) {
  config::CreateBaseElements(store());
  set("email", "f=u@example.net;h=h;p=25;t=0;c=0;a=0;u=;x=");
  // A record with an address but an empty label, or without the e field, is warned of and still
  // added, disabled when e is missing. An empty record, or one with only a version, is passed over
  // without a warning.
  const struct {
    const char* record;
    bool invalid;
    bool added;
    bool enabled;
  } cases[] = {
      {"l=One;a=one@example.net;e=1;v=1", false, true, true},
      {"l=;a=two@example.net;e=1", true, true, true},
      {"l=Three;a=three@example.net", true, true, false},
      {"", false, false, false},
      {"v=1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    set("email-addr-entries", "2");
    config::CreateDynamicElements(store());
    set("email-addr-0", "l=Kept;a=kept@example.net;e=0");
    set("email-addr-1", c.record);
    CaptureStdout();
    config::ConfigureServiceFromAgent(store(), email());
    EXPECT_EQ(c.invalid, GetCapturedStdout().find("Email: Config: Invalid configuration detected.") !=
                             std::string::npos);
    ASSERT_EQ(c.added ? 2u : 1u, email().DistributionListCount());
    EXPECT_EQ("kept@example.net", email().DistributionEntry(0)->Address());
    // A skipped record leaves no second entry, and the lookup would have nothing to return, so the
    // flag is compared only when one was added.
    if (c.added) {
      EXPECT_EQ(c.enabled, email().DistributionEntry(1)->Enabled());
    }
  }
  // An element that is not there.
  set("email-addr-entries", "2");
  config::CreateDynamicElements(store());
  // The count still says two, so the reader looks for an element that is gone. It warns, goes on,
  // and keeps the first recipient.
  ASSERT_TRUE(zlb::configs::delete_element(store().get("email-addr-1")));
  CaptureStdout();
  config::ConfigureServiceFromAgent(store(), email());
  EXPECT_NE(std::string::npos,
            GetCapturedStdout().find("Warning: Unable to read a distribution configuration element"));
  EXPECT_EQ(1u, email().DistributionListCount());
}

TEST_F(email_config_test, DeletingTwoOfFiveAndSavingDestroysTheLastTwoElements) {
  config::CreateBaseElements(store());
  for (int i = 0; i < 5; ++i)
    email().AddDistributionEntry("R" + std::to_string(i), "r" + std::to_string(i) + "@example.net", true);
  config::WriteConfigurationToAgent(store(), email());
  EXPECT_EQ("5", value("email-addr-entries"));
  EXPECT_EQ("l=R4;a=r4@example.net;e=1;v=1", value("email-addr-4"));
  // Later entries move up after a deletion. Removing index 1 leaves R0, R2, R3, R4, so index 3 is
  // then R4. Three entries remain, and the second deletion of index 3 fails.
  ASSERT_TRUE(email().DeleteDistributionEntry(1));
  ASSERT_TRUE(email().DeleteDistributionEntry(3));
  EXPECT_FALSE(email().DeleteDistributionEntry(3));
  // The save writes the three remaining recipients to elements 0 to 2 and removes 3 and 4, which
  // would otherwise still hold R3 and R4.
  config::WriteConfigurationToAgent(store(), email());
  EXPECT_EQ("3", value("email-addr-entries"));
  EXPECT_EQ("l=R0;a=r0@example.net;e=1;v=1", value("email-addr-0"));
  EXPECT_EQ("l=R2;a=r2@example.net;e=1;v=1", value("email-addr-1"));
  EXPECT_EQ("l=R3;a=r3@example.net;e=1;v=1", value("email-addr-2"));
  EXPECT_EQ("<none>", value("email-addr-3"));
  EXPECT_EQ("<none>", value("email-addr-4"));
}

}  // namespace
}  // namespace zt::qnv::email
