// The certificate stores with certificates that Debian's openssl makes at
// test time, read through the simulated unit's cert-parser and openssl.
#include "monitor/vpn/certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host-record.h"
#include "platform/system-clock.h"

#include <algorithm>
#include "platform/testing/temp-root.h"

namespace zc = zt::qnv::Certificates;
namespace fs = std::filesystem;
using zc::Manager;

namespace {

// Auto-advancing: the command runner's waits pass at once.
zt::platform::simulated_clock& test_clock() {
  // One clock for all tests, never deleted. A wall time set by one test stays for the next, which
  // is why the last test sets it back.
  static auto* c = new zt::platform::simulated_clock(true);
  return *c;
}

// Gives the command's standard output without trailing line breaks. The exit status is dropped, so
// a failed openssl shows only as a missing file or empty text. Programs are found through PATH,
// which SetUp changes.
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

// The seconds openssl shows for a date of the certificate (GMT).
long long openssl_date(const std::string& cert, const char* which) {
  // openssl prints "notAfter=Jan  1 ... GMT"; the part after '=' goes to date. With -u and the GMT
  // in the text, the result does not depend on the TZ a test has set.
  std::string line = run("openssl x509 -noout -" + std::string(which) + " -in '" + cert + "'");
  line = line.substr(line.find('=') + 1);
  return std::stoll(run("date -u -d '" + line + "' +%s"));
}

std::string file_text(const std::string& path) {
  // A file that cannot be opened reads as empty text, so a test that cares about absence asks
  // fs::exists instead.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // A missing file gives 0, which cannot pass for the 0600 the tests expect.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class CertificatesTest : public ::testing::Test {
 protected:
  // Puts the simulated unit's programs into the temporary root and makes them the first that PATH
  // finds. It runs after the members are built, so manager already exists but has loaded nothing.
  void SetUp() override {
    zt::platform::use_clock(&test_clock());
    fs::create_directories(root("/bin"));
    fs::create_directories(root("/etc/config"));
    for (const char* f : {"stand-in.sh", "cert-parser", "openssl", "flatfsd"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/" + f, root("/bin/" + std::string(f)));
    // Kept for TearDown: the environment belongs to the whole process, and later tests would
    // otherwise still search this test's root.
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Put in front of the old PATH, not in its place, so that host programs such as date are still
    // found.
    setenv("PATH", (root("/bin") + ":" + path_).c_str(), 1);
    // Lies under the root so that unit() can turn its files into unit paths by cutting off the
    // root's length.
    work_ = root("/work");
    fs::create_directories(work_);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    zt::platform::use_clock(nullptr);
  }

  // A self-signed certificate and key under work/NAME.crt, NAME.key.
  std::string make_cert(const std::string& name, const std::string& subject, const std::string& dates = "-days 30") {
    // The key is left unencrypted (-nodes), so PEM imports need no password. The result is the
    // path without an extension; callers add .crt or .key.
    const std::string base = work_ + "/" + name;
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + base + ".key' -out '" + base + ".crt' -subj '" +
        subject + "' " + dates + " 2>/dev/null");
    return base;
  }
  // A PKCS#12 file of the certificate and key, with the password given.
  std::string make_p12(const std::string& base, const std::string& password) {
    // Passed through the environment because one test password holds quotes and $HOME, which the
    // shell would change on a command line.
    setenv("TEST_P12_PASSWORD", password.c_str(), 1);
    run("openssl pkcs12 -export -in '" + base + ".crt' -inkey '" + base + ".key' -out '" + base +
        ".p12' -passout env:TEST_P12_PASSWORD");
    return base + ".p12";
  }
  void stage(const std::string& host_file, const char* name) {
    // ImportCertificate(type, password) takes its input from this staging directory. Overwriting
    // lets a test stage a name again whether or not an earlier import removed it.
    fs::create_directories(root("/tmp/ipsec"));
    fs::copy_file(host_file, root(std::string("/tmp/ipsec/") + name), fs::copy_options::overwrite_existing);
  }
  // The work directory as a unit path.
  std::string unit(const std::string& host_file) { return host_file.substr(root.path().size()); }

  // Declared first, so it exists before the manager is built and goes away after it.
  zt::platform::testing::temp_root root;
  std::string path_;
  std::string work_;
  // Counts the manager's save callback; tests use it to show that only successful imports ask for
  // a save. It must be declared before manager, whose callback refers to it.
  int saves_ = 0;
  Manager manager{[this] { ++saves_; }};
};

// A copy is owner-only, also over a file that was readable by others; a link
// planted in the target's place is refused and nothing reaches its target.
TEST(CertificateCopies, AreOwnerOnlyAndNeverWrittenThroughALink) {
  zt::platform::testing::temp_root root;
  fs::create_directories(root("/etc/config"));
  root.write("/tmp/key.pem", "PRIVATE KEY\n");
  root.write("/etc/config/ca.crt.0", "old\n");
  ::chmod(root("/etc/config/ca.crt.0").c_str(), 0644);
  // The target already exists with mode 0644, so giving the mode only at creation would not be
  // enough: the copy has to tighten an existing file.
  EXPECT_TRUE(zc::CopyFile("/tmp/key.pem", "/etc/config/ca.crt.0"));
  EXPECT_EQ(file_text(root("/etc/config/ca.crt.0")), "PRIVATE KEY\n");
  EXPECT_EQ(mode_of(root("/etc/config/ca.crt.0")), 0600u);

  // A link to an existing file and a dangling one. The second would catch a copy that creates the
  // file the link points to, which the content check alone could not show.
  const char* befores[] = {"outside\n", nullptr};
  for (const char* before : befores) {
    SCOPED_TRACE(before ? before : "no target");
    fs::remove(root("/outside"));
    if (before != nullptr) root.write("/outside", before);
    fs::remove(root("/etc/config/ca.crt.1"));
    fs::create_symlink(root("/outside"), root("/etc/config/ca.crt.1"));
    EXPECT_FALSE(zc::CopyFile("/tmp/key.pem", "/etc/config/ca.crt.1"));
    // The refusal must also leave the link itself in place, not replace it with a regular file.
    EXPECT_TRUE(fs::is_symlink(root("/etc/config/ca.crt.1")));
    if (before != nullptr)
      EXPECT_EQ(file_text(root("/outside")), before);
    else
      EXPECT_FALSE(fs::exists(root("/outside")));
  }
}

// What a PEM certificate gives the store's fields, whatever the time zone.
TEST_F(CertificatesTest, PublicCertificatesScanIntoNamesAndGmtDates) {
  struct Case {
    const char* what;
    const char* subject;
    const char* dates;
    const char* tz;
    const char* common_name;
    const char* subject_text;
  } cases[] = {
      {"names with a common name", "/C=DE/O=Example/CN=unit", "-days 30", "UTC", "unit", "C=DE, O=Example, CN=unit"},
      {"no common name: one value less, still read", "/C=DE/O=Example", "-days 30", "UTC", "", "C=DE, O=Example"},
      {"a zone far from GMT changes nothing", "/CN=east", "-days 30", "Asia/Tokyo", "east", "CN=east"},
      {"a zone behind GMT", "/CN=west", "-days 30", "America/Los_Angeles", "west", "CN=west"},
      {"an end after 2038", "/CN=long", "-days 9000", "UTC", "long", "CN=long"},
  };
  const char* old_tz = std::getenv("TZ");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Numbered names keep each row's files apart; c4, the 9000-day row, is used again after the
    // loop.
    std::string base = make_cert("c" + std::to_string(n++), c.subject, c.dates);
    ASSERT_TRUE(fs::exists(base + ".crt")) << "openssl made no certificate";
    // Set only once the certificate exists, so the zone can affect the scan alone. A scan that
    // read the GMT dates as local time would be nine hours off for Asia/Tokyo.
    setenv("TZ", c.tz, 1);
    tzset();
    zc::CertificateStore store(-1);
    char const* error = "";
    ASSERT_TRUE(store.ScanPublicCertificate(unit(base + ".crt").c_str(), error)) << error;
    EXPECT_EQ(store.commonName, c.common_name);
    EXPECT_EQ(store.subject, c.subject_text);
    // The certificates are self-signed, so issuer and subject are the same text.
    EXPECT_EQ(store.issuer, c.subject_text);
    EXPECT_EQ(store.notBefore, openssl_date(base + ".crt", "startdate"));
    EXPECT_EQ(store.notAfter, openssl_date(base + ".crt", "enddate"));
  }
  if (old_tz) setenv("TZ", old_tz, 1); else unsetenv("TZ");
  // Makes the C library take up the restored zone; without it, later tests could go on with the
  // last row's.
  tzset();
  // An end in the 2050s does not wrap.
  zc::CertificateStore store(-1);
  char const* error = "";
  ASSERT_TRUE(store.ScanPublicCertificate(unit(work_ + "/c4.crt").c_str(), error));
  // The limit lies above 2147483647, the largest signed 32-bit time, so a date cut to 32 bits
  // would fail here.
  EXPECT_GT(store.notAfter, 2524608000LL);
}

TEST_F(CertificatesTest, DamagedInputGivesTheErrorText) {
  // The PEM start line is there but no certificate follows, so a scan that only looked for the
  // marker would pass wrongly.
  std::ofstream(work_ + "/junk.crt") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  zc::CertificateStore store(-1);
  char const* error = "";
  EXPECT_FALSE(store.ScanPublicCertificate(unit(work_ + "/junk.crt").c_str(), error));
  EXPECT_STREQ(error, "Unable to parse enough data from certificates");
  // No dump file is left in /tmp.
  for (auto& e : fs::directory_iterator(root("/tmp"))) EXPECT_EQ(e.path().filename().string().find("ztqnv"), std::string::npos);
}

TEST_F(CertificatesTest, Pkcs12ImportsWithAndWithoutPasswordAndLoadAgainAfterRestart) {
  // The second password has blanks, quotes and a $ so that passing it through a shell unquoted
  // would change it and the import would fail.
  struct Case {
    const char* password;
  } cases[] = {{""}, {"s3cret with 'quotes' $HOME"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::string base = make_cert("p" + std::to_string(index), "/C=DE/O=Example/CN=p12-" + std::to_string(index));
    stage(make_p12(base, c.password), "client.p12");
    // Starting from no stores, each import takes the lowest free index, so the returned index
    // follows the loop's count.
    EXPECT_EQ(manager.ImportCertificate(zc::IMPORT_P12, c.password), index);
    zc::CertificateStore* s = manager.Certificate(index);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->commonName, "p12-" + std::to_string(index));
    EXPECT_FALSE(s->p12CAOnly);
    EXPECT_EQ(s->notAfter, openssl_date(base + ".crt", "enddate"));
    // Owner-only, and the staging copy is gone.
    EXPECT_EQ(mode_of(root("/etc/config/client.p12." + std::to_string(index))), 0600u);
    EXPECT_EQ(mode_of(root("/etc/config/client.auxData." + std::to_string(index))), 0600u);
    EXPECT_FALSE(fs::exists(root("/tmp/ipsec/client.p12")));
    ++index;
  }
  // One save for each of the two imports.
  EXPECT_EQ(saves_, 2);
  // The password never reached a command line.
  EXPECT_EQ(root.read("/var/log/stand-ins.log").find("s3cret"), std::string::npos);

  // A restart has no password: both stores load.
  Manager again([] {});
  // Loads from /etc/config alone. No password is given, so the files written by the import must be
  // enough, also for the store whose PKCS#12 file had one.
  again.Init(false);
  ASSERT_NE(again.Certificate(1), nullptr);
  EXPECT_EQ(again.Certificate(1)->commonName, "p12-1");
  // Looking up by common name and by index must give the same object, not two copies.
  EXPECT_EQ(again.Certificate("p12-0"), again.Certificate(0));
}

TEST_F(CertificatesTest, AFailedImportRemovesOnlyItsOwnStore) {
  std::string base = make_cert("good", "/CN=good");
  stage(base + ".crt", "client.crt");
  stage(base + ".key", "client.key");
  // A good store at index 0 comes first; each failing import below would take index 1 and must
  // leave store 0's file and object as they are.
  ASSERT_EQ(manager.ImportCertificate(zc::IMPORT_PEM_SET, ""), 0);
  const std::string before = root.read("/etc/config/client.crt.0");

  struct Case {
    const char* what;
    const char* password;
    std::string file;
    const char* name;
  } cases[] = {
      {"a damaged PKCS#12 file", "", "junk", "client.p12"},
      {"a PKCS#12 file with a wrong password", "wrong", make_p12(base, "right"), "client.p12"},
      {"a damaged PEM certificate", "", "junk", "client.crt"},
      {"a key that belongs to another certificate", "", make_cert("other", "/CN=other") + ".key", "client.key"},
  };
  // The rows hold only the marker "junk", which the loop replaces by this path, so the file may be
  // written after the table.
  std::ofstream(work_ + "/junk") << "garbage\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage(c.file == "junk" ? work_ + "/junk" : c.file, c.name);
    // A key alone would not show a mismatch, so the first store's certificate is staged beside the
    // other certificate's key.
    if (std::string(c.name) == "client.key") stage(base + ".crt", "client.crt");
    // Character 7 follows "client.": 'p' for client.p12 selects the PKCS#12 import, while 'c' and
    // 'k' select the PEM set.
    EXPECT_EQ(manager.ImportCertificate(c.name[7] == 'p' ? zc::IMPORT_P12 : zc::IMPORT_PEM_SET, c.password), -1);
    EXPECT_EQ(manager.Certificate(1), nullptr);
    for (const char* f : {"client.p12.1", "client.crt.1", "client.auxData.1"})
      EXPECT_FALSE(fs::exists(root(std::string("/etc/config/") + f))) << f;
    EXPECT_EQ(root.read("/etc/config/client.crt.0"), before);
    EXPECT_NE(manager.Certificate(0), nullptr);
  }
  // Still the one save of the good import; the four failed ones asked for none.
  EXPECT_EQ(saves_, 1);
}

// A plain text that only looks like openssl's dump of a certificate (no
// certificate, no key) made a store with the names and dates it claimed.
TEST_F(CertificatesTest, OnlyACertificateOpensslParsesMakesAStore) {
  const std::string forged =
      "Certificate:\n    Data:\n        Issuer: C=DE, O=Trusted CA, CN=Trusted CA\n        Validity\n"
      "            Not Before: Jan  1 00:00:00 2020 GMT\n            Not After : Jan  1 00:00:00 2040 GMT\n"
      "        Subject: C=DE, O=Example, CN=unit-client\n";
  std::ofstream(work_ + "/forged.crt") << forged;
  zc::CertificateStore scratch(-1);
  char const* error = "";
  EXPECT_FALSE(scratch.ScanPublicCertificate(unit(work_ + "/forged.crt").c_str(), error));
  EXPECT_STREQ(error, "Unable to parse enough data from certificates");
  // The failed scan must not leave the claimed name in the store, not even in part.
  EXPECT_EQ(scratch.commonName, "");

  stage(work_ + "/forged.crt", "client.crt");
  EXPECT_EQ(manager.ImportCertificate(zc::IMPORT_PEM_SET, ""), -1);
  EXPECT_EQ(manager.Certificate("unit-client"), nullptr);
  EXPECT_FALSE(fs::exists(root("/etc/config/client.crt.0")));

  // The forged text in front of a real certificate: the certificate's own
  // names count, not the text's.
  const std::string real = make_cert("real", "/CN=real-unit");
  // Both texts in one file, the forged one first, so a reader that takes the first Subject line it
  // meets would report unit-client instead of real-unit.
  std::ofstream(work_ + "/both.crt") << forged << file_text(real + ".crt");
  ASSERT_TRUE(scratch.ScanPublicCertificate(unit(work_ + "/both.crt").c_str(), error)) << error;
  EXPECT_EQ(scratch.commonName, "real-unit");
  EXPECT_EQ(scratch.issuer, "CN=real-unit");
  EXPECT_EQ(saves_, 0);
}

// Such certificates are kept, as stores always were; the page is told why
// they may not work.
TEST_F(CertificatesTest, ExpiredNotYetValidAndWrongCaStoresCarryTheirWarning) {
  // Makes a key and a signing request, then has the given CA sign it, so the leaf's issuer is the
  // CA's subject and not its own.
  auto signed_by = [&](const std::string& ca, const std::string& name) {
    const std::string base = work_ + "/" + name;
    run("openssl req -newkey rsa:2048 -nodes -keyout '" + base + ".key' -out '" + base + ".csr' -subj '/CN=" + name +
        "' 2>/dev/null");
    run("openssl x509 -req -in '" + base + ".csr' -CA '" + ca + ".crt' -CAkey '" + ca + ".key' -CAcreateserial -days 30 -out '" +
        base + ".crt' 2>/dev/null");
    return base;
  };
  const std::string ca = make_cert("ca", "/CN=Plant CA");
  const std::string other_ca = make_cert("other-ca", "/CN=Other CA");
  const std::string leaf = signed_by(ca, "leaf");
  ASSERT_TRUE(fs::exists(leaf + ".crt"));
  struct Case {
    const char* what;
    std::string ca;
    bool issued;
  } const cases[] = {{"the store's own CA", ca, true}, {"another CA", other_ca, false}};
  // The same leaf is imported twice with only ca.crt changed, so any difference in the warnings
  // comes from the issuer check.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage(leaf + ".crt", "client.crt");
    stage(leaf + ".key", "client.key");
    stage(c.ca + ".crt", "ca.crt");
    ASSERT_EQ(manager.ImportCertificate(zc::IMPORT_PEM_SET, ""), index) << "kept";
    zc::CertificateStore* store = manager.Certificate(index++);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->issuedByStoreCA, c.issued);
    // One minute after the start is well inside the 30 days, so only the issuer can cause a
    // warning here.
    const std::int64_t inside = store->notBefore + 60;
    EXPECT_EQ(store->ValidityWarning(inside), c.issued ? "" : "not issued by the store's CA certificate");
    // One second past the end. Both reasons are joined by a comma, with the date first.
    EXPECT_EQ(store->ValidityWarning(store->notAfter + 1),
              c.issued ? "expired" : "expired, not issued by the store's CA certificate");
    // rfind with position 0 tests for a prefix; the rest of the text differs between the two rows.
    EXPECT_EQ(store->ValidityWarning(store->notBefore - 1).rfind("not yet valid", 0), 0u);
  }
  // Without a CA file there is nothing to check the issuer against.
  stage(leaf + ".crt", "client.crt");
  stage(leaf + ".key", "client.key");
  // Clears any CA file still staged by the loop, so that this import really has none.
  fs::remove(root("/tmp/ipsec/ca.crt"));
  ASSERT_EQ(manager.ImportCertificate(zc::IMPORT_PEM_SET, ""), 2);
  // With no CA file the flag stays true, so a store without a CA gets no issuer warning.
  EXPECT_TRUE(manager.Certificate(2)->issuedByStoreCA);
}

TEST_F(CertificatesTest, StartMigratesLegacyStoresAndLeavesDamagedOnesInPlace) {
  std::string base = make_cert("legacy", "/CN=legacy");
  // The old name with index 2; the start has to rename it to client.p12.2 and keep the index,
  // although 0 is free.
  fs::copy_file(make_p12(base, ""), root("/etc/config/vpn.p12.2"));
  // Index 1 holds a file that cannot be loaded, which must not stop the start from reaching index
  // 2.
  std::ofstream(root("/etc/config/client.p12.1")) << "damaged\n";
  manager.Init(false);
  EXPECT_FALSE(fs::exists(root("/etc/config/vpn.p12.2")));
  EXPECT_TRUE(fs::exists(root("/etc/config/client.p12.2")));
  ASSERT_NE(manager.Certificate(2), nullptr);
  EXPECT_EQ(manager.Certificate(2)->commonName, "legacy");
  // The damaged store is not loaded and its file stays.
  EXPECT_EQ(manager.Certificate(1), nullptr);
  EXPECT_EQ(root.read("/etc/config/client.p12.1"), "damaged\n");
  // The default is the one store that loaded, although it is not at index 0.
  EXPECT_EQ(manager.default_cert(), manager.Certificate(2));
}

TEST_F(CertificatesTest, CaLinksResolveToTheChainFiles) {
  std::string leaf = make_cert("leaf", "/CN=leaf");
  std::string ca1 = make_cert("ca1", "/CN=ca1");
  std::string ca2 = make_cert("ca2", "/CN=ca2");
  zt::qnv::scep::SCEPRequestParameters params;
  params.serverURI = "http://ca.example/scep";
  params.renewDays = 30;
  char const* error = "";
  // This form takes unit paths for the CA chain, the key and the certificate, in that order,
  // instead of the staging directory.
  int i = manager.ImportCertificate({unit(ca1 + ".crt"), unit(ca2 + ".crt")}, unit(leaf + ".key"),
                                    unit(leaf + ".crt"), "", params, error);
  ASSERT_EQ(i, 0) << error;
  // The first chain member has no further suffix and the second gets ".1". Link targets are full
  // host paths, root included.
  EXPECT_EQ(fs::read_symlink(root("/etc/config/cacerts/ca.crt.0")), root("/etc/config/ca.crt.0"));
  EXPECT_EQ(fs::read_symlink(root("/etc/config/cacerts/ca.crt.0.1")), root("/etc/config/ca.crt.0.1"));
  // Reads through the link, so it also shows that the second file holds ca2 and the chain's order
  // is kept.
  EXPECT_EQ(root.read("/etc/config/cacerts/ca.crt.0.1"), root.read(unit(ca2 + ".crt")));
  EXPECT_EQ(mode_of(root("/etc/config/client.key.0")), 0600u);
  EXPECT_EQ(manager.Certificate(0)->scepServerURI, "http://ca.example/scep");

  // An empty chain leaves no CA file and still scans.
  ASSERT_EQ(manager.ImportCertificate({}, unit(leaf + ".key"), unit(leaf + ".crt"), "", params, error), 1);
  EXPECT_FALSE(fs::exists(root("/etc/config/ca.crt.1")));

  // Deleting removes files and links; the next import takes the free index.
  manager.DeleteCertificate(0);
  EXPECT_FALSE(fs::exists(root("/etc/config/ca.crt.0.1")));
  // Asks is_symlink because exists follows links: a link left behind after its target was removed
  // would look gone.
  EXPECT_FALSE(fs::is_symlink(root("/etc/config/cacerts/ca.crt.0")));
  EXPECT_FALSE(fs::exists(root("/etc/config/client.key.0")));
  // Index 0 is free again while store 1 is still there, so the gap is filled before a new index is
  // used.
  EXPECT_EQ(manager.ImportCertificate({}, unit(leaf + ".key"), unit(leaf + ".crt"), "", params, error), 0);
  // With 0 and 1 taken, these fill 2 and 3; the next import finds all four places used and gets
  // -1.
  for (int k = 2; k < 4; ++k)
    EXPECT_EQ(manager.ImportCertificate({}, unit(leaf + ".key"), unit(leaf + ".crt"), "", params, error), k);
  EXPECT_EQ(manager.ImportCertificate({}, unit(leaf + ".key"), unit(leaf + ".crt"), "", params, error), -1);
  EXPECT_STREQ(error, "No space to save the certificate");
}

TEST_F(CertificatesTest, AFailedReplaceKeepsTheOldCertificateAndKey) {
  std::string old_cert = make_cert("old", "/CN=old");
  std::string new_cert = make_cert("new", "/CN=new");
  zt::qnv::scep::SCEPRequestParameters params;
  char const* error = "";
  ASSERT_EQ(manager.ImportCertificate({unit(old_cert + ".crt")}, unit(old_cert + ".key"), unit(old_cert + ".crt"),
                                      "", params, error), 0);
  // Both texts are compared after the failed replacements, since a new certificate beside the old
  // key would be unusable.
  const std::string crt = root.read("/etc/config/client.crt.0"), key = root.read("/etc/config/client.key.0");

  // Index 3 holds no store; a replacement needs an existing one and does not create it.
  EXPECT_FALSE(manager.ReplaceCertificate(3, {}, "", unit(new_cert + ".crt"), "", error));
  EXPECT_STREQ(error, "Invalid index");

  // A missing chain member, or a key of another certificate: the store
  // stays as it was.
  EXPECT_FALSE(manager.ReplaceCertificate(0, {"/work/missing.crt"}, unit(new_cert + ".key"),
                                          unit(new_cert + ".crt"), "", error));
  EXPECT_STREQ(error, "Unable to copy the certificate files");
  // The new certificate with the old key: all files can be copied, so only the comparison of key
  // and certificate can refuse this.
  EXPECT_FALSE(manager.ReplaceCertificate(0, {}, unit(old_cert + ".key"), unit(new_cert + ".crt"), "", error));
  EXPECT_STREQ(error, "The private key does not match the certificate");
  ASSERT_NE(manager.Certificate(0), nullptr);
  EXPECT_EQ(manager.Certificate(0)->commonName, "old");
  EXPECT_EQ(root.read("/etc/config/client.crt.0"), crt);
  EXPECT_EQ(root.read("/etc/config/client.key.0"), key);
  // The refused call had an empty chain, so the old CA file and its link would be gone if the
  // store had been changed before the key check.
  EXPECT_TRUE(fs::exists(root("/etc/config/ca.crt.0")));
  EXPECT_TRUE(fs::exists(root("/etc/config/cacerts/ca.crt.0")));

  // A good one replaces it, the settings file untouched.
  const std::string settings = root.read("/etc/config/client.auxData.0");
  EXPECT_TRUE(manager.ReplaceCertificate(0, {}, unit(new_cert + ".key"), unit(new_cert + ".crt"), "", error)) << error;
  EXPECT_EQ(manager.Certificate(0)->commonName, "new");
  EXPECT_EQ(root.read("/etc/config/client.key.0"), root.read(unit(new_cert + ".key")));
  EXPECT_EQ(root.read("/etc/config/client.auxData.0"), settings);
  // No ".old" copy may be left once the replacement has succeeded.
  EXPECT_FALSE(fs::exists(root("/etc/config/client.crt.0.old")));
}

TEST_F(CertificatesTest, SettingsFileLinesAsTheyAreRead) {
  struct Case {
    const char* what;
    const char* text;
    int fp_type;
    bool debug;
    unsigned renew;
    const char* uri;
  } cases[] = {
      {"a fingerprint type out of range stays 0", "scepServerFingerprintType 7\n", 0, false, 0, ""},
      {"any non-zero debug value sets it", "debug 2\n", 0, true, 0, ""},
      {"a later line overrides", "renewDaysBeforeExpiry 5\nrenewDaysBeforeExpiry 9\n", 0, false, 9, ""},
      {"a key needs its blank", "scepServerURIhttp://x\nscepServerURI http://y z\n", 0, false, 0, "http://y z"},
      {"no leading digits gives 0", "renewDaysBeforeExpiry x5\nscepServerFingerprintType 2\n", 2, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write("/etc/config/client.auxData.1", c.text);
    zc::CertificateStore store(1);
    // Set to the opposite of what is expected, so the value must come from the read: a file
    // without a debug line has to turn it off.
    store.debug = !c.debug;
    store.ReadConfigurationFile();
    EXPECT_EQ(store.scepServerFingerprintType, c.fp_type);
    EXPECT_EQ(store.debug, c.debug);
    EXPECT_EQ(store.renewDaysBeforeExpiry, c.renew);
    EXPECT_EQ(store.scepServerURI, c.uri);
  }
  // Written and read back; a line break in a value cannot add a setting.
  zc::CertificateStore store(1);
  // The first value holds a line break followed by "debug 1". It has to be written as a blank, or
  // the text after it would be read back as a setting of its own.
  store.SaveConfigurationFile("http://a\ndebug 1", zt::qnv::scep::FINGERPRINT_MD5, "AB:CD", true, "IP:1.2.3.4", 30,
                              false);
  EXPECT_EQ(root.read("/etc/config/client.auxData.1"),
            "scepServerURI http://a debug 1\nscepServerFingerprintType 2\nscepServerFingerprint AB:CD\n"
            "scepDoRAVerification 1\nscepAltName IP:1.2.3.4\nrenewDaysBeforeExpiry 30\ndebug 0\n");
  // A second object, so the values can only have come from the file.
  zc::CertificateStore back(1);
  back.ReadConfigurationFile();
  EXPECT_FALSE(back.debug);
  EXPECT_EQ(back.renewDaysBeforeExpiry, 30u);
  EXPECT_TRUE(back.scepDoRAVerification);
}

TEST_F(CertificatesTest, SubjectInTheRequestsForm) {
  zc::CertificateStore store(0);
  store.subject = "C=DE, O=Example, CN=unit";
  // Each ", " becomes a line break and a blank, so every part after the first starts with a blank,
  // and the last one ends its line too.
  EXPECT_EQ(store.SubjectInOpenSSLFormat(), "C=DE\n O=Example\n CN=unit\n");
  zt::qnv::scep::SCEPRequestParameters p = store.BuildSCEPRequestParameters();
  EXPECT_EQ(p.subject, "C=DE\n O=Example\n CN=unit\n");
  // The store was given only a subject, so the retry period and key size are values the builder
  // fills in itself.
  EXPECT_EQ(p.retryPeriod, 600u);
  EXPECT_EQ(p.keyBits, 1024u);
}

// Stands in for the renewal service and notes the index of each call, not the pointer, as a
// cancelled store may be deleted right after. The one index in outstanding counts as being
// renewed; -1 matches no store.
class fake_scep : public zt::qnv::scep::Renewals {
 public:
  bool CertificateRenewal(zc::CertificateStore* store) override {
    renewals.push_back(store->index);
    return true;
  }
  void CancelRenewal(zc::CertificateStore const* store) override { cancels.push_back(store->index); }
  bool OutstandingRenewal(zc::CertificateStore const* store) override { return store->index == outstanding; }
  std::vector<int> renewals, cancels;
  int outstanding = -1;
};

TEST_F(CertificatesTest, RenewalsAreAskedForOnceAnHourForDueStores) {
  std::string base = make_cert("r", "/CN=r");
  zt::qnv::scep::SCEPRequestParameters params;
  params.serverURI = "http://ca.example/scep";
  // Becomes the stores' lead time: a store is due when 30 days or less remain.
  params.renewDays = 30;
  char const* error = "";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(manager.ImportCertificate({}, unit(base + ".key"), unit(base + ".crt"), "", params, error), i);
  // From here no program runs: a clock that moves only when told.
  static auto* still = new zt::platform::simulated_clock(false);
  // Replaces the auto-advancing clock, whose own steps would blur the one-second limits tested
  // below.
  zt::platform::use_clock(still);
  timeval now{};
  zt::platform::get_time_of_day(now);
  // Store 0: 30 days and 1 s ahead, not due; store 1: exactly 30 days, due;
  // store 2: due but already being renewed.
  manager.Certificate(0)->notAfter = now.tv_sec + 30 * 86400 + 1;
  manager.Certificate(1)->notAfter = now.tv_sec + 30 * 86400;
  manager.Certificate(2)->notAfter = now.tv_sec;
  EXPECT_FALSE(manager.Certificate(0)->RenewNow());
  EXPECT_TRUE(manager.Certificate(1)->RenewNow());
  fake_scep scep;
  // Store 2 has reached its end and would be due, so only this keeps it out of the renewals.
  scep.outstanding = 2;
  manager.set_scep(&scep);
  // The first call asks for store 1; the second, at the same moment, must not ask again.
  manager.Check();
  manager.Check();
  EXPECT_EQ(scep.renewals, std::vector<int>{1});
  // One second short of the hour: still no new request.
  still->advance(std::chrono::seconds(3599));
  manager.Check();
  EXPECT_EQ(scep.renewals.size(), 1u);
  // Now 3601 seconds have passed, so store 1 is asked for again. Store 0 had 2592001 seconds left
  // and has 2588400, below the 2592000 of 30 days, so it is due as well.
  still->advance(std::chrono::seconds(2));
  manager.Check();
  // Store 0 came due meanwhile.
  EXPECT_EQ(scep.renewals, (std::vector<int>{1, 0, 1}));
  manager.DeleteCertificate(1);
  EXPECT_EQ(scep.cancels, std::vector<int>{1});
  // The manager belongs to the fixture and outlives the local scep, so the pointer is taken back
  // before scep goes.
  manager.set_scep(nullptr);
}

TEST_F(CertificatesTest, TheClockMovesUpToTheLatestStartWithinABoundedStep) {
  std::string base = make_cert("t", "/CN=t");
  stage(base + ".crt", "client.crt");
  manager.Init(true);
  ASSERT_EQ(manager.ImportCertificate(zc::IMPORT_PEM_SET, ""), 0);
  // Already valid: nothing set.
  EXPECT_EQ(root.read(zt::platform::HOST_RECORD_PATH), "");
  timeval now{};
  zt::platform::get_time_of_day(now);
  zc::CertificateStore* s = manager.Certificate(0);
  // A start one day ahead of the clock: the adjustment must set exactly this second, and the host
  // record shows the call.
  s->notBefore = now.tv_sec + 86400;
  manager.AdjustTime();
  EXPECT_EQ(root.read(zt::platform::HOST_RECORD_PATH), "settimeofday " + std::to_string(now.tv_sec + 86400) + ".000000\n");
  // Far ahead: no further than the bound past the build date.
  s->notBefore = 4102444800LL * 2;
  manager.AdjustTime();
  zt::platform::get_time_of_day(now);
  // The start asked for lies far beyond the bound, so the clock must end before it; the two lines
  // counted next show that it was still set a second time.
  EXPECT_LT(now.tv_sec, 4102444800LL * 2);
  std::string record = root.read(zt::platform::HOST_RECORD_PATH);
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2);
  // Back to the host's time.
  timespec host{};
  clock_gettime(CLOCK_REALTIME, &host);
  // The clock object is shared, and openssl dates new certificates by the host's time, so a wall
  // time left in the future would make later tests see them as expired.
  test_clock().set_wall(host);
}

}  // namespace
