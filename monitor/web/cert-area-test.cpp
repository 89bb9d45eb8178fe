// The "cert" area over a unit's certificate stores and enrolment: every key
// with its answer codes, stores made with Debian's openssl, and the "scep"
// words that start, refuse and cancel an enrolment.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/vpn/certificates.h"
#include "monitor/vpn/scep-manager.h"
#include "monitor/web/web-area-test-support.h"
#include "monitor/web/web-service.h"

namespace zt::qnv::testing {
namespace {

// Runs the certificate handlers with lists of words and compares their answers, over a unit root
// filled with simulated tools and real self-signed certificates. The fixture installs the tools
// before it opens the web service; add_store then shells out to openssl through sh and imports the
// result. The first test follows stores through listing, deletion and editing. The second steers
// an enrolment with a "hold" file: while it exists the sscep script keeps looping, so the job can
// be seen busy and cancelled, and removing it lets the next job run to its failure.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class cert_area : public web_area_fixture {
 protected:
  cert_area() {
    for (const char* f : {"stand-in.sh", "cert-parser", "openssl"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root("/bin/" + std::string(f)),
                    fs::copy_options::overwrite_existing);
    // An sscep that waits until the test lets it go, then fails.
    root.write("/bin/sscep", "#!/bin/sh\nwhile [ -e \"$ZT_ROOT/hold\" ]; do sleep 0.02; done\nexit 1\n");
    // The file was just written as plain text; without the execute permission the script could not
    // be started as a program.
    fs::permissions(root("/bin/sscep"), fs::perms::owner_all);
    open_web();
  }

  // A store at the next free index with a self-signed certificate of the
  // common name.
  void add_store(const std::string& cn) {
    // Two forms of the same path are used: openssl gets the real path from root(), while the
    // import below gets the path as seen inside the unit, beginning with "/work/".
    const std::string b = root("/work/" + cn);
    fs::create_directories(root("/work"));
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + b + ".key' -out '" + b + ".crt' -subj '/CN=" + cn +
       "' -days 30 2>/dev/null");
    scep::SCEPRequestParameters p;
    p.serverURI = "http://ca/" + cn;
    p.renewDays = 14;
    char const* error = "";
    // A negative result means the import failed, and error then says why. A failed ASSERT leaves
    // only add_store, not the test that called it.
    ASSERT_GE(a().certificates.ImportCertificate({}, "/work/" + cn + ".key", "/work/" + cn + ".crt", "", p, error),
              0)
        << error;
  }
};

const auto GET = &web::service::certificates_get_handler;
const auto SET = &web::service::certificates_set_handler;

TEST_F(cert_area, stores_are_listed_read_edited_and_deleted) {
  // With no stores yet, "free" equals the maximum and an index finds nothing. The area word alone
  // is too short a request, which has its own code, -122.
  check(GET, {{{"cert"}, "-122"},
              {{"cert", "MaxCerts"}, "4"},
              {{"cert", "free"}, "4"},
              {{"cert", "valid-count"}, "0"},
              {{"cert", "enum"}, ""},
              {{"cert", "valid", "0"}, "-10"}});
  // The four imports fill indexes 0 to 3 in order. Deleting 1 and 3 leaves A at 0 and B at 2, so
  // the checks below also prove that a deletion does not move the remaining stores.
  add_store("A");
  add_store("gone");
  add_store("B");
  add_store("C");
  check(SET, {{{"cert", "delete", "1"}, "0"}, {{"cert", "delete", "3"}, "0"}});
  // Three kinds of bad index give the same -10: an emptied store (1), one past the end (4) and
  // text that is no number (x). An unknown key with a good index gives it too, but a missing index
  // gives -122.
  check(GET, {
                 {{"cert", "enum"}, "A:A,B:B"},
                 {{"cert", "free"}, "2"},
                 {{"cert", "valid-count"}, "2"},
                 {{"cert", "valid", "2"}, "1"},
                 {{"cert", "common", "2"}, "B"},
                 {{"cert", "subject", "0"}, "CN=A"},
                 {{"cert", "issuer", "0"}, "CN=A"},
                 {{"cert", "renew-days", "0"}, "14"},
                 {{"cert", "debug", "0"}, "0"},
                 {{"cert", "scep-uri", "2"}, "http://ca/B"},
                 {{"cert", "valid", "1"}, "-10"},
                 {{"cert", "valid", "4"}, "-10"},
                 {{"cert", "valid", "x"}, "-10"},
                 {{"cert", "nosuch", "0"}, "-10"},
                 {{"cert", "common"}, "-122"},
             });
  const std::string start = run(GET, {"cert", "start", "0"});
  const std::string end = run(GET, {"cert", "end", "0"});
  // 25 characters is the length of ctime's text, 24 and a newline. The two dates must differ
  // because the certificate is made for 30 days.
  EXPECT_EQ(start.size(), 25u) << start;
  EXPECT_NE(start, end);
  // The words after "edit" are the index, the renewal days and the debug flag. Leaving out the
  // flag is refused as too few words, so the values read back below come from the first line
  // alone.
  check(SET, {
                 {{"cert", "edit", "0", "21", "1"}, "0"},
                 {{"cert", "edit", "1", "21", "1"}, "-10"},
                 {{"cert", "edit", "0", "21"}, "-122"},
                 {{"cert", "delete"}, "-122"},
                 {{"cert"}, "-122"},
                 {{"cert", "nosuch"}, "-100"},
             });
  check(GET, {{{"cert", "renew-days", "0"}, "21"}, {{"cert", "debug", "0"}, "1"}});
  // The edit must reach the store's file as well as the copy in memory, which the check above
  // reads.
  EXPECT_NE(root.read("/etc/config/client.auxData.0").find("renewDaysBeforeExpiry 21\n"), std::string::npos);
}

TEST_F(cert_area, scep_start_refuses_bad_words_and_cancel_stops_the_job) {
  // A complete, acceptable request. The enrolment code is handed the words from "start" on, so
  // word n here is its argv[n - 2], and these 19 words become the 17 it requires.
  const char* ok[] = {"cert", "scep", "start", "http://ca/scep", "0", "ab cd", "pw", "10", "DE", "", "", "Ex",
                      "",     "unit", "2",     "unit.example",   "0", "30",    "0"};
  // Sends the good request with one word replaced or the tail cut off, so each refusal below has a
  // single cause.
  auto start = [&](int replace = -1, const char* value = nullptr, int count = 19) {
    std::vector<const char*> w(ok, ok + count);
    if (replace >= 0) w[replace] = value;
    return run(SET, w);
  };
  check(GET, {{{"cert", "scep", "last-request-status"}, "0"},
              {{"cert", "scep", "last-request-message"}, ""},
              {{"cert", "scep", "nosuch"}, "-333"},
              {{"cert", "scep"}, "-333"}});
  // One refusal for each check: fingerprint type 3, alternate name type 7, 18 words (16 from
  // "start" on, one short), and a line break inside a subject value.
  EXPECT_EQ(start(4, "3"), "Bad parameter");
  EXPECT_EQ(start(14, "7"), "Bad parameter");
  EXPECT_EQ(start(-1, nullptr, 18), "Bad parameter");
  EXPECT_EQ(start(13, "unit\nO=x"), "Bad parameter");
  // Cancelling with no job running still answers 1, and the status stays 0 afterwards, as it does
  // after the refused starts.
  check(SET, {{{"cert", "scep", "cancel"}, "1"}, {{"cert", "scep", "other"}, "0"}, {{"cert", "scep"}, "0"}});
  check(GET, {{{"cert", "scep", "last-request-status"}, "0"}});

  // The file must exist before the start. Otherwise the script could exit at once, and the second
  // start might find no job in progress.
  root.write("/hold", "");
  EXPECT_EQ(start(), "");
  EXPECT_EQ(start(), "Request already in progress");
  check(GET, {{{"cert", "scep", "last-request-status"}, "1"}});
  check(SET, {{{"cert", "scep", "cancel"}, "1"}});
  check(GET, {{{"cert", "scep", "last-request-status"}, "3"},
              {{"cert", "scep", "last-request-message"}, "Request cancelled"}});
  fs::remove(root("/hold"));
  // The next one runs to its end: the sscep above hands out nothing.
  EXPECT_EQ(start(), "");
  // The job runs in the background, so its status is polled until it is no longer 1, for at most
  // 6000 waits of 10 ms, about a minute.
  for (int i = 0; i < 6000 && a().scep.StatusLastRequest() == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  check(GET, {{{"cert", "scep", "last-request-status"}, "3"},
              {{"cert", "scep", "last-request-message"}, "Unable to find a self signed certificate"}});
}

}  // namespace
}  // namespace zt::qnv::testing
