// Certificate enrolment against CAs that Debian's openssl makes at test time:
// a test double of sscep hands out the CA's certificates and signs the
// unit's request with the CA's key, so the whole job runs with real keys,
// requests and certificates.
#include "monitor/vpn/scep-manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/vpn/certificates.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"

namespace zs = zt::qnv::scep;
namespace zc = zt::qnv::Certificates;
namespace fs = std::filesystem;

namespace {

// Shared by the fixture's tests and not deleted, so a job thread that is still sleeping on it when
// a test ends keeps a valid clock. RunAndWait's one-second sleeps return at once on it, which
// keeps the jobs short.
zt::platform::simulated_clock& test_clock() {
  static auto* c = new zt::platform::simulated_clock(true);
  return *c;
}

// The exit status is dropped, so a failed command shows up only as missing or different output.
// Trailing newlines go, so that results compare with plain literals.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getca copies the files of $FAKE_SCEP/ca in name order as BASE-0, BASE-1,
// ...; enroll keeps the enrolment file, its mode and the request, waits
// while $FAKE_SCEP/hold exists, and signs the request with the CA unless
// $FAKE_SCEP/refuse exists.
constexpr const char* FAKE_SSCEP = R"(#!/bin/bash
d=$FAKE_SCEP
printf '%s\n' "$*" >> "$d/calls"
case "$1" in
getca)
  i=0
  for f in "$d"/ca/*; do [ -e "$f" ] || continue; cp "$f" "$3-$i"; i=$((i+1)); done
  echo "received $i certificates" ;;
enroll)
  cp "$3" "$d/config"; stat -c %a "$3" > "$d/config.mode"
  csr=$(sed -n 's/^CertReqFile //p' "$3"); key=$(sed -n 's/^PrivateKeyFile //p' "$3")
  cp "$csr" "$d/request.csr"; stat -c %a "$key" > "$d/key.mode"
  while [ -e "$d/hold" ]; do sleep 0.02; done
  [ -e "$d/refuse" ] && { echo refused; exit 1; }
  /usr/bin/openssl x509 -req -in "$csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -set_serial $((RANDOM+2)) \
    -days 30 -copy_extensions copy -out "$5" 2>/dev/null
  echo enrolled ;;
esac
)";

class ScepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::platform::use_clock(&test_clock());
    fs::create_directories(root("/bin"));
    fs::create_directories(root("/etc/config"));
    fs::create_directories(root("/tmp"));
    for (const char* f : {"stand-in.sh", "cert-parser", "openssl", "flatfsd"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root("/bin/" + std::string(f)));
    root.write("/bin/sscep", FAKE_SSCEP);
    fs::permissions(root("/bin/sscep"), fs::perms::owner_all);
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // From here on run() also finds the root's openssl first. The double calls /usr/bin/openssl by
    // its full path instead.
    setenv("PATH", (root("/bin") + ":" + path_).c_str(), 1);
    fake_ = root("/fake");
    fs::create_directories(fake_ + "/ca");
    // The double is a separate process and learns its directory from the environment.
    setenv("FAKE_SCEP", fake_.c_str(), 1);
    make_ca("ca", "/CN=Test Root CA");
  }
  // The manager goes first: its destructor takes the callbacks away and waits for reports already
  // on their way, so none arrives once the environment and the clock are taken away.
  void TearDown() override {
    scep_.reset();
    setenv("PATH", path_.c_str(), 1);
    unsetenv("FAKE_SCEP");
    zt::platform::use_clock(nullptr);
  }

  // A self-signed CA under fake/NAME.crt and NAME.key.
  void make_ca(const std::string& name, const std::string& subject) {
    // -nodes leaves the key without a passphrase, so the double can sign with it and nothing
    // prompts.
    const std::string b = fake_ + "/" + name;
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + b + ".key' -out '" + b + ".crt' -subj '" + subject +
        "' -days 60 2>/dev/null");
  }
  // A certificate signed by the CA named, under fake/NAME.crt.
  void make_signed(const std::string& name, const std::string& subject, const std::string& ca = "ca") {
    // Subject and issuer differ in such a certificate, so FixCaCertificateFilenames counts it as
    // an RA certificate when it stands before the root. Another ca gives an RA that the served
    // root did not sign.
    const std::string b = fake_ + "/" + name, c = fake_ + "/" + ca;
    run("openssl req -newkey rsa:2048 -nodes -keyout '" + b + ".key' -out '" + b + ".csr' -subj '" + subject +
        "' 2>/dev/null && openssl x509 -req -in '" + b + ".csr' -CA '" + c + ".crt' -CAkey '" + c +
        ".key' -set_serial 7 -days 30 -out '" + b + ".crt' 2>/dev/null");
  }
  // What the server hands out, in order.
  void serve(const std::vector<std::string>& names) {
    int i = 0;
    for (const std::string& n : names) {
      const std::string slot = std::string(1, static_cast<char>('a' + i++));
      fs::copy_file(fake_ + "/" + n, fake_ + "/ca/" + slot, fs::copy_options::overwrite_existing);
    }
  }
  // An empty text still creates the file, which is enough for hold and refuse: the double only
  // tests whether they exist.
  void write_fake(const std::string& name, const std::string& text) {
    std::ofstream(fake_ + "/" + name) << text;
  }

  static zs::SCEPRequestParameters params(zs::FingerprintType type = zs::FINGERPRINT_NONE,
                                          const std::string& fingerprint = "", bool ra = false) {
    // Two values are chosen to provoke a rule: the password contains a '$' that has to be escaped,
    // and 1024 key bits lie below the minimum, so the finished request has to show 2048.
    return zs::SCEPRequestParameters("http://ca.test/scep", type, fingerprint, ra, "s3cret$x", 15,
                                     zs::BuildSubject("DE", "", "", "Example", "", "unit-1"),
                                     zs::BuildAlternateNameString(zs::ALT_NAME_DNS, "unit.example"), 1024, 30,
                                     false);
  }

  // Waits (in real time, generously) for the job to leave status 1.
  int finish() {
    // 6000 polls of 10 ms are about a minute. A job that hangs then yields status 1, and the
    // caller's comparison fails instead of the test blocking.
    for (int i = 0; i < 6000 && scep_->StatusLastRequest() == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return scep_->StatusLastRequest();
  }

  // Files of the requests left under /tmp once the jobs have cleaned up
  // (the last step after the report).
  std::vector<std::string> leftovers() {
    std::vector<std::string> out = files_left();
    for (int i = 0; i < 6000 && !out.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = files_left();
    }
    return out;
  }
  std::vector<std::string> files_left() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root("/tmp"))) {
      const std::string n = e.path().filename().string();
      // The first prefix covers the files of requests and renewals, the second the openssl
      // configuration that BuildCertRequest makes with mkstemp.
      if (n.rfind("scep.", 0) == 0 || n.rfind("tmp.scep.", 0) == 0 || n.rfind("ztqnv.unique.", 0) == 0)
        out.push_back(n);
    }
    return out;
  }

  zt::platform::testing::temp_root root;
  std::string path_;
  std::string fake_;
  int saves_ = 0;
  // Declared before scep_ so that it is destroyed after it: SCEPManager keeps a reference to this
  // object and calls set_scep on it in its destructor.
  zc::Manager certificates_{[this] { ++saves_; }};
  std::unique_ptr<zs::SCEPManager> scep_ = std::make_unique<zs::SCEPManager>(certificates_);
};

TEST(ScepValues, FingerprintsSubjectsAndAlternativeNames) {
  // In ABC the colon follows B and the odd C is left alone, giving AB:C. Text that already has a
  // colon is not regrouped, and letters keep their case.
  struct {
    const char* in;
    const char* out;
  } prints[] = {{"AB CD EF", "AB:CD:EF"}, {"AB:CD:EF", "AB:CD:EF"}, {"ABC", "AB:C"},
                {"ab12cd", "ab:12:cd"},  {" a\tb ", "ab"},          {"", ""}};
  for (const auto& c : prints) EXPECT_EQ(zs::NormaliseFingerprint(c.in), c.out) << c.in;

  EXPECT_EQ(zs::BuildSubject("", "", "", "", "", "only"), "CN=only\n");
  EXPECT_EQ(zs::BuildSubject("DE", "Bay", "Mu", "", "Ops", "x"), "C=DE\nST=Bay\nL=Mu\nOU=Ops\nCN=x\n");

  EXPECT_EQ(zs::BuildAlternateNameString(zs::ALT_NAME_IP, "10.0.0.1"), "subjectAltName=critical,IP:10.0.0.1");
  EXPECT_EQ(zs::BuildAlternateNameString(zs::ALT_NAME_DNS, "a.b"), "subjectAltName=critical,DNS:a.b");
  // An empty value gives no extension even when a type is set, and the type none gives none even
  // when there is a value.
  EXPECT_EQ(zs::BuildAlternateNameString(zs::ALT_NAME_IP, ""), "");
  EXPECT_EQ(zs::BuildAlternateNameString(zs::ALT_NAME_NONE, "a.b"), "");

  for (unsigned v : {0u, 1u, 2u}) EXPECT_TRUE(zs::ValidateFingerprintType(v) && zs::ValidateAlternateNameType(v));
  // 3 is the first value past the range. That t still holds MD5 afterwards shows that a refused
  // conversion leaves its output alone.
  zs::FingerprintType t = zs::FINGERPRINT_MD5;
  EXPECT_FALSE(zs::ConvertFingerprintType(3, t));
  EXPECT_EQ(t, zs::FINGERPRINT_MD5);

  // The constructor raises anything below 15 to 15, so 14 and 0 change while 15 and 600 pass
  // through.
  struct {
    unsigned in, out;
  } periods[] = {{10, 15}, {14, 15}, {15, 15}, {0, 15}, {600, 600}};
  for (const auto& c : periods) {
    zs::SCEPRequestParameters p("u", zs::FINGERPRINT_NONE, "", false, "", c.in, "CN=x\n", "", 1024, 0, false);
    EXPECT_EQ(p.retryPeriod, c.out) << c.in;
  }
}

// The openssl req configuration, byte for byte, hostile values included.
TEST(ScepValues, RequestConfigurationIsGoldenAndEscaped) {
  // The text is compared only where ok is true, since a refusal in the middle of the subject
  // leaves a partly built text behind.
  struct Case {
    const char* what;
    const char* password;
    const char* subject;
    const char* alt;
    bool ok;
    const char* text;
  } cases[] = {
      {"only CN, nothing else", "", "CN=unit\n", "", true,
       "[ req ]\nprompt=no\ndistinguished_name = req_distinguished_name\n[ req_distinguished_name ]\nCN=unit\n\n"},
      {"password and alternative name", "pw", "O=Ex\nCN=u\n", "subjectAltName=critical,IP:1.2.3.4", true,
       "[ req ]\nprompt=no\ndistinguished_name = req_distinguished_name\nattributes = req_attributes\n"
       "[ req_attributes ]\nchallengePassword=pw\n[ req_distinguished_name ]\nO=Ex\nCN=u\n\n"
       "[ req_alt_name ]\nsubjectAltName=critical,IP:1.2.3.4\n"},
      {"'$' and '\\' never expand", "a$b\\c", "CN=${ENV::HOME}\\n\n", "", true,
       "[ req ]\nprompt=no\ndistinguished_name = req_distinguished_name\nattributes = req_attributes\n"
       "[ req_attributes ]\nchallengePassword=a\\$b\\\\c\n[ req_distinguished_name ]\nCN=\\${ENV::HOME}\\\\n\n\n"},
      {"a line break in the password is refused", "a\n[ x ]", "CN=u\n", "", false, ""},
      {"a carriage return in a subject value is refused", "", "CN=u\rO=x\n", "", false, ""},
      {"a store's subject: blanks around components dropped", "", "C=DE\n O=Ex\n CN=u \n", "", true,
       "[ req ]\nprompt=no\ndistinguished_name = req_distinguished_name\n[ req_distinguished_name ]\n"
       "C=DE\nO=Ex\nCN=u\n\n"},
      {"a component that would open a section is refused", "", "O=x\n[ req ]\nCN=u\n", "", false, ""},
      {"a bare word is refused", "", "CN=u\nextra\n", "", false, ""},
      {"an alternative name that is no key=value line is refused", "", "CN=u\n", "[ req ]", false, ""},
  };
  for (const Case& c : cases) {
    zs::SCEPRequestParameters p("u", zs::FINGERPRINT_NONE, "", false, c.password, 15, c.subject, c.alt, 1024, 0,
                                false);
    std::string text;
    EXPECT_EQ(zs::SCEPRequest::RequestConfiguration(p, text), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

// Enrolment with 0, 1 and 2 RA certificates before the root: the right RA
// files go to sscep, the request is real, and the new store holds the
// certificate the CA signed with the key the unit made.
TEST_F(ScepTest, EnrolmentMakesAStoreWithTheCaSignedCertificate) {
  make_signed("ra1", "/CN=RA sign");
  make_signed("ra2", "/CN=RA encrypt");
  make_ca("other", "/CN=Other");
  struct Case {
    // ca.crt is the first self-signed certificate, so what stands before it counts as RA and the
    // rest as chain. In the last case ra1 and ra2 are files -0 and -1, and the chain is -2 and -3.
    std::vector<std::string> served;
    int ra;
    const char* sign_ra;  // the file number in CACertFile and EncCertFile
    const char* enc_ra;
  } cases[] = {
      {{"ca.crt"}, 0, "-0", "-0"},
      {{"ra1.crt", "ca.crt"}, 1, "-0", "-0"},
      {{"ra1.crt", "ra2.crt", "ca.crt", "other.crt"}, 2, "-0", "-1"},
  };
  // The stores of earlier cases stay, so each case looks for its own at the next index: 0, 1, 2.
  int expected_store = 0;
  for (const Case& c : cases) {
    fs::remove_all(fake_ + "/ca");
    fs::create_directories(fake_ + "/ca");
    serve(c.served);
    ASSERT_TRUE(scep_->CertificateRequest(params()));
    // The status leaves 1 only after the import, so the store can be looked up straight away. 2 is
    // success and 3 is failure.
    ASSERT_EQ(finish(), 2) << scep_->MessageLastRequest();
    EXPECT_EQ(scep_->MessageLastRequest(), "Certificate Loaded");
    zc::CertificateStore* store = certificates_.Certificate(expected_store);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->commonName, "unit-1");
    EXPECT_EQ(store->scepServerURI, "http://ca.test/scep");
    EXPECT_EQ(store->renewDaysBeforeExpiry, 30u);
    const std::string crt = root(store->Path(zc::PUBLIC_CERT));
    EXPECT_EQ(run("openssl verify -CAfile '" + fake_ + "/ca.crt' '" + crt + "'"), crt + ": OK") << c.ra;
    // The chain is the root and what followed it, never an RA certificate.
    EXPECT_EQ(run("openssl x509 -noout -subject -in '" + root(store->ChainPath(0)) + "'"), "subject=CN = Test Root CA");
    // Served less RA is the chain length: 1 - 0 and 2 - 1 give one member, 4 - 2 gives two, so
    // only the last case has a second chain file.
    EXPECT_EQ(fs::exists(root(store->ChainPath(1))), c.served.size() - c.ra == 2);
    // The request: SHA-256, at least 2048 bits, the subject and the name.
    const std::string req = run("openssl req -verify -text -noout -in '" + fake_ + "/request.csr' 2>&1");
    EXPECT_NE(req.find("verify OK"), std::string::npos);
    EXPECT_NE(req.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(req.find("2048 bit"), std::string::npos);
    EXPECT_NE(req.find("C = DE, O = Example, CN = unit-1"), std::string::npos);
    EXPECT_NE(req.find("DNS:unit.example"), std::string::npos);
    EXPECT_NE(req.find("challengePassword"), std::string::npos);
    // The enrolment file, owner-only, and the key while it was made.
    const std::string config = read(fake_ + "/config");
    // The double recorded both modes while enroll ran, because the job deletes the files
    // afterwards.
    EXPECT_EQ(read(fake_ + "/config.mode"), "600\n");
    EXPECT_EQ(read(fake_ + "/key.mode"), "600\n");
    EXPECT_EQ(config.rfind("URL http://ca.test/scep\nCACertFile ", 0), 0u) << config;
    // The search runs on into the next keyword, so the number it finds belongs to this entry and
    // not to another line with a similar path.
    EXPECT_NE(config.find(std::string(".ca") + c.sign_ra + "\nEncCertFile "), std::string::npos) << config;
    EXPECT_NE(config.find(std::string(".ca") + c.enc_ra + "\nCertReqFile "), std::string::npos) << config;
    EXPECT_NE(config.find("\nPollInterval 15\n"), std::string::npos);
    // Only a renewal has an existing certificate to sign with.
    EXPECT_EQ(config.find("SignCertFile"), std::string::npos);
    // No secret on a command line.
    EXPECT_EQ(read(root("/var/log/stand-ins.log")).find("s3cret"), std::string::npos);
    EXPECT_EQ(read(fake_ + "/calls").find("s3cret"), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ++expected_store;
  }
}

// Bad answers and checks that fail: the message, no store, no files left.
TEST_F(ScepTest, FailedEnrolmentsEndWithTheirMessageAndLeaveNothing) {
  make_signed("ra1", "/CN=RA1");
  make_signed("ra2", "/CN=RA2");
  make_signed("ra3", "/CN=RA3");
  make_ca("rogue", "/CN=Rogue");
  make_signed("rogue-ra", "/CN=Rogue RA", "rogue");
  // openssl gets no hash from this, so the file counts as one RA certificate and no root is found.
  write_fake("garbage", "HTTP/1.1 500 no such thing\n\x01\x02");
  // cut keeps what follows the '=', so this is the CA's real SHA-1 print. Given as MD5 it has to
  // fail, because the job then asks openssl for an MD5 digest and compares with that.
  const std::string sha1 = run("openssl x509 -noout -fingerprint -sha1 -in '" + fake_ + "/ca.crt' | cut -d= -f2");
  struct Case {
    const char* what;
    std::vector<std::string> served;
    zs::FingerprintType type;
    std::string fingerprint;
    bool ra;
    bool refuse;
    const char* message;
  } cases[] = {
      {"nothing received", {}, zs::FINGERPRINT_NONE, "", false, false, "Unable to find a self signed certificate"},
      {"a garbage answer", {"garbage"}, zs::FINGERPRINT_NONE, "", false, false,
       "Unable to find a self signed certificate"},
      {"no self-signed certificate", {"ra1.crt", "ra2.crt"}, zs::FINGERPRINT_NONE, "", false, false,
       "Unable to find a self signed certificate"},
      {"three RA certificates", {"ra1.crt", "ra2.crt", "ra3.crt", "ca.crt"}, zs::FINGERPRINT_NONE, "", false, false,
       "Unexpected number of registation authority certificates"},
      {"a wrong fingerprint", {"ca.crt"}, zs::FINGERPRINT_SHA1, "00:11:22", false, false, "Bad server fingerprint"},
      {"a SHA-1 fingerprint given for MD5", {"ca.crt"}, zs::FINGERPRINT_MD5, sha1, false, false,
       "Bad server fingerprint"},
      {"an RA of another CA", {"rogue-ra.crt", "ca.crt"}, zs::FINGERPRINT_NONE, "", true, false,
       "RA certificate verification failed"},
      {"the CA refuses", {"ca.crt"}, zs::FINGERPRINT_NONE, "", false, true, "Failed to receive the new certificate"},
  };
  for (const Case& c : cases) {
    fs::remove_all(fake_ + "/ca");
    fs::create_directories(fake_ + "/ca");
    serve(c.served);
    if (c.refuse) write_fake("refuse", "");
    ASSERT_TRUE(scep_->CertificateRequest(params(c.type, c.fingerprint, c.ra))) << c.what;
    EXPECT_EQ(finish(), 3) << c.what;
    EXPECT_EQ(scep_->MessageLastRequest(), c.message) << c.what;
    // The cases share one manager, so index 0 stays empty through the whole loop only if none of
    // them imports anything.
    EXPECT_EQ(certificates_.Certificate(0), nullptr) << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
    // fs::remove accepts a missing file, so cases without refuse need no branch.
    fs::remove(fake_ + "/refuse");
  }
}

// The fingerprint passes in either case and with blanks once normalised;
// the RA check passes for an RA the CA signed.
TEST_F(ScepTest, MatchingFingerprintsAndSignedRaCertificatesPass) {
  make_signed("ra1", "/CN=RA1");
  serve({"ra1.crt", "ca.crt"});
  std::string sha1 = run("openssl x509 -noout -fingerprint -sha1 -in '" + fake_ + "/ca.crt' | cut -d= -f2");
  std::string md5 = run("openssl x509 -noout -fingerprint -md5 -in '" + fake_ + "/ca.crt' | cut -d= -f2");
  // Lower case, no colons and one blank after four digits. NormaliseFingerprint drops the blank
  // and puts the colons back; the case difference is left for CheckFingerprint to ignore.
  std::string spaced;
  for (char c : sha1)
    if (c != ':') spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  spaced.insert(4, " ");
  struct {
    zs::FingerprintType type;
    std::string fingerprint;
  } cases[] = {{zs::FINGERPRINT_SHA1, sha1}, {zs::FINGERPRINT_SHA1, zs::NormaliseFingerprint(spaced)},
               {zs::FINGERPRINT_MD5, md5}};
  // Each success adds a store, so the three cases fill indexes 0 to 2.
  int index = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(scep_->CertificateRequest(params(c.type, c.fingerprint, true)));
    EXPECT_EQ(finish(), 2) << c.fingerprint << ": " << scep_->MessageLastRequest();
    EXPECT_NE(certificates_.Certificate(index++), nullptr);
  }
}

// One operator request at a time; cancel stops the running program and
// nothing reports after it.
TEST_F(ScepTest, CancelStopsTheRunningJobAndASecondStartIsRefused) {
  serve({"ca.crt"});
  // Keeps enroll waiting, so the request is certain to be unfinished when the second start and the
  // cancel come.
  write_fake("hold", "");
  ASSERT_TRUE(scep_->CertificateRequest(params()));
  EXPECT_FALSE(scep_->CertificateRequest(params()));
  // The double copies the request just before it waits on hold, so this file shows that enroll is
  // running and that the last status text has been reported.
  for (int i = 0; i < 6000 && !fs::exists(fake_ + "/request.csr"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(fake_ + "/request.csr"));
  EXPECT_EQ(scep_->MessageLastRequest(), "Requesting certificate");
  scep_->CancelRequest();
  EXPECT_EQ(scep_->StatusLastRequest(), 3);
  EXPECT_EQ(scep_->MessageLastRequest(), "Request cancelled");
  // hold still exists here, so the job gets to its cleanup only because RunAndWait notices the
  // cancel and stops waiting for the double.
  EXPECT_FALSE(scep_->OutstandingRequest());
  // The job ends and cleans up; its status stays the cancel's.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(scep_->MessageLastRequest(), "Request cancelled");
  EXPECT_EQ(certificates_.Certificate(0), nullptr);
  fs::remove(fake_ + "/hold");
  // Cancel with nothing running changes nothing.
  scep_->CancelRequest();
  EXPECT_EQ(scep_->MessageLastRequest(), "Request cancelled");
  // A cancel frees the place at once, so the same manager takes a new request and completes it.
  ASSERT_TRUE(scep_->CertificateRequest(params()));
  EXPECT_EQ(finish(), 2);
}

// A renewal signs with the store's own certificate and replaces it in
// place; a failed one keeps the old certificate.
TEST_F(ScepTest, RenewalReplacesTheStoreCertificateOrKeepsIt) {
  serve({"ca.crt"});
  ASSERT_TRUE(scep_->CertificateRequest(params()));
  ASSERT_EQ(finish(), 2);
  zc::CertificateStore* store = certificates_.Certificate(0);
  ASSERT_NE(store, nullptr);
  const std::string crt = root(store->Path(zc::PUBLIC_CERT));
  // The double signs with a random serial number, so the serial tells the old certificate from the
  // new one.
  auto serial = [&] { return run("openssl x509 -noout -serial -in '" + crt + "'"); };
  // OutstandingRenewal turns false when the result is taken up, which is before the store's files
  // are replaced. The end of this wait therefore does not show that the new certificate is in
  // place.
  auto wait_renewal = [&] {
    for (int i = 0; i < 6000 && scep_->OutstandingRenewal(store); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const std::string before = serial();

  write_fake("refuse", "");
  ASSERT_TRUE(scep_->CertificateRenewal(store));
  wait_renewal();
  EXPECT_EQ(serial(), before);
  EXPECT_EQ(run("openssl verify -CAfile '" + fake_ + "/ca.crt' '" + crt + "'"), crt + ": OK");
  fs::remove(fake_ + "/refuse");

  // Holds the first renewal in enroll, so that the second call meets one in progress.
  write_fake("hold", "");
  ASSERT_TRUE(scep_->CertificateRenewal(store));
  EXPECT_FALSE(scep_->CertificateRenewal(store));
  EXPECT_TRUE(scep_->OutstandingRenewal(store));
  fs::remove(fake_ + "/hold");
  wait_renewal();
  // Covers the time between the renewal leaving the manager's set and ReplaceCertificate
  // finishing.
  for (int i = 0; i < 600 && serial() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(serial(), before);
  EXPECT_EQ(run("openssl verify -CAfile '" + fake_ + "/ca.crt' '" + crt + "'"), crt + ": OK");
  // The double overwrites its copy at each enroll, so this is the configuration of the successful
  // renewal.
  const std::string config = read(fake_ + "/config");
  EXPECT_NE(config.find("SignCertFile " + crt + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("SignKeyFile " + root(store->Path(zc::PRIVATE_KEY)) + "\n"), std::string::npos);
  // The operator's status is not a renewal's.
  EXPECT_EQ(scep_->MessageLastRequest(), "Certificate Loaded");
}

// Deleting a store cancels its renewal; the job ends without reporting.
TEST_F(ScepTest, DeletingAStoreCancelsItsRenewal) {
  serve({"ca.crt"});
  ASSERT_TRUE(scep_->CertificateRequest(params()));
  ASSERT_EQ(finish(), 2);
  zc::CertificateStore* store = certificates_.Certificate(0);
  write_fake("hold", "");
  // The first enrolment left this file behind. If it stayed, the wait below would end before the
  // renewal had reached enroll.
  fs::remove(fake_ + "/request.csr");
  ASSERT_TRUE(scep_->CertificateRenewal(store));
  for (int i = 0; i < 6000 && !fs::exists(fake_ + "/request.csr"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  certificates_.DeleteCertificate(0);
  // The store has been deleted, so the pointer serves only as a key: OutstandingRenewal compares
  // it and does not follow it.
  EXPECT_FALSE(scep_->OutstandingRenewal(store));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(certificates_.Certificate(0), nullptr);
  fs::remove(fake_ + "/hold");
}

}  // namespace
