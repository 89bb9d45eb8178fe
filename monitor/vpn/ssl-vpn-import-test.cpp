// The imports into the SSL VPN: OpenVPN client files line by line (inline
// certificates, credentials beside the file, hostile files that change
// nothing) and the gateway's export built byte by byte.
#include <cstdint>

#include "monitor/vpn/astaro-parser.h"
#include "monitor/vpn/ssl-vpn-test-support.h"

using namespace ssl_vpn_testing;
namespace za = zt::qnv::Astaro;

namespace {

// Runs uploaded files through the SSL VPN import and the Astaro parser, then checks the settings,
// the certificate stores, the staging directory and the messages printed. The fixture writes each
// upload under the test's root and passes on its unit path, which the import maps to the host
// itself. The export tests build on the same fixture: they assemble binary entries, parse them
// into text files and hand those to the same import. Settings persist between the imports of one
// test, so the loops rely on the reset with which each import begins.
class Import : public SslVpn {
 protected:
  // An upload's directory, as the upload pages keep it.
  std::string upload(const std::string& name, const std::string& text) {
    root.write("/tmp/upload/" + name, text);
    return "/tmp/upload/" + name;
  }
  // The PKI must exist before its files are read into the text. What the caller passes as extra
  // stands ahead of the first block, so it is read as directives and not staged as certificate
  // lines. All three blocks are closed, which is what lets the import make a store and go without
  // a given common name.
  std::string inline_file(const std::string& extra = "") {
    make_pki();
    return "client\nremote 192.0.2.1 1195\nproto tcp-client\n" + extra + "<ca>\n" + file(work + "/ca.crt") +
           "</ca>\n<cert>\n" + file(work + "/client.crt") + "</cert>\n<key>\n" + file(work + "/client.key") +
           "</key>\n";
  }
  int stores() {
    int n = 0;
    for (int i = 0; i < zc::Manager::STORE_COUNT; ++i) n += a().certificates.Certificate(i) != nullptr;
    return n;
  }
  // A missing directory counts as empty: the import creates the staging path only when it meets an
  // opening tag, so a file refused earlier may never have made it.
  bool staging_empty() {
    if (!fs::exists(root("/tmp/ipsec"))) return true;
    return fs::is_empty(root("/tmp/ipsec"));
  }
  // The import reports its failures on standard output, so the call is wrapped in a capture. No
  // assertion stands between start and end: returning early would leave the capture open, and
  // GoogleTest allows only one at a time.
  bool import(const std::string& config, const std::string& auth, const std::string& cn, std::string& out) {
    testing::internal::CaptureStdout();
    const bool ok = m->ImportOpenVPNConfiguration(config, auth, cn);
    out = testing::internal::GetCapturedStdout();
    return ok;
  }
};

TEST_F(Import, DirectivesTakeEffectThroughTheirParsers) {
  // AES-256-GCM contains none of the CBC names the import looks for, so crypto keeps the 2 it has
  // after the reset, while AES-256-CBC gives 5. The key direction is stored one higher than
  // written: 0 becomes 1 and 1 becomes 2, which leaves 0 for a file without the directive. In
  // "tun-mtu 65535 1500" the first word alone counts.
  struct Case {
    const char* line;
    std::function<bool(zv::data&)> holds;
  } cases[] = {
      {"remote 192.0.2.1 1195", [](zv::data& d) { return d.remote_host(0) == "192.0.2.1" && d.remotePort[0] == 1195; }},
      {"remote 192.0.2.1", [](zv::data& d) { return d.remote_host(0) == "192.0.2.1" && d.remotePort[0] == 1194; }},
      {"proto tcp-client", [](zv::data& d) { return d.protocol == 1; }},
      {"proto udp", [](zv::data& d) { return d.protocol == 0; }},
      {"cipher AES-256-CBC", [](zv::data& d) { return d.crypto == 5; }},
      {"cipher AES-256-GCM", [](zv::data& d) { return d.crypto == 2; }},
      {"dev-type tap", [](zv::data& d) { return d.layer == 0; }},
      {"dev-type tun", [](zv::data& d) { return d.layer == 1; }},
      {"key-direction 1", [](zv::data& d) { return d.keyDirection == 2; }},
      {"key-direction 0", [](zv::data& d) { return d.keyDirection == 1; }},
      {"comp-lzo", [](zv::data& d) { return d.compression == 1; }},
      {"ns-cert-type server", [](zv::data& d) { return d.remoteCertIsNSCertTypeServer; }},
      {"tun-mtu 1400", [](zv::data& d) { return d.tunMtu == 1400; }},
      {"tun-mtu 65535 1500", [](zv::data& d) { return d.tunMtu == 65535; }},
      {"remote 192.0.2.1 65535 udp", [](zv::data& d) { return d.remotePort[0] == 65535; }},
      {"persist-tun", [](zv::data& d) { return d.persistTun; }},
      // Directives of no row never reach the settings or the file.
      {"up /bin/sh", [](zv::data& d) { return d.remote_host(0).empty() && d.crypto == 2; }},
      {"script-security 2", [](zv::data& d) { return d.remote_host(0).empty(); }},
  };
  for (const Case& c : cases) {
    std::string out;
    // These files hold no certificate blocks, so the common name has to be passed in; with an
    // empty one the import would refuse every row.
    ASSERT_TRUE(import(upload("c.ovpn", std::string(c.line) + "\n"), "", "unit-client", out)) << c.line << out;
    EXPECT_TRUE(c.holds(d())) << c.line;
    EXPECT_TRUE(d().enabled.load());
    EXPECT_TRUE(d().restartRequested.load());
    EXPECT_EQ(d().common_name(), "unit-client");
  }
  // Here the foreign directives stand beside a valid remote, and the check moves on to the file
  // written for openvpn. That file is built from the settings, so a line which no parser took has
  // no way into it.
  make_store();
  ASSERT_TRUE(m->ImportOpenVPNConfiguration(upload("c.ovpn", "remote 192.0.2.1\nup /bin/sh\nplugin x.so\n"), "", "unit-client"));
  ASSERT_TRUE(m->build_config_file(zlb::tcpip::address()));
  EXPECT_EQ(written().find("plugin"), std::string::npos);
  EXPECT_EQ(written().find("/bin/sh"), std::string::npos);
}

// No common name is passed, so it has to come from the certificate in the store just made.
// Importing the same file again adds a second store and does not replace the first.
TEST_F(Import, InlineCertificatesBecomeANewStoreEachTime) {
  const std::string config = upload("c.ovpn", inline_file());
  std::string out;
  ASSERT_TRUE(import(config, "", "", out)) << out;
  EXPECT_EQ(stores(), 1);
  EXPECT_EQ(d().common_name(), "unit-client");
  EXPECT_EQ(d().remote_host(0), "192.0.2.1");
  EXPECT_TRUE(staging_empty());
  // Each staged line ended in CR LF.
  const std::string ca = root.read("/etc/config/ca.crt.0");
  // Searching backwards from position 0 can match only there, so this tests how the file begins.
  // The CR LF is added by the import to each line it stages.
  EXPECT_EQ(ca.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u) << ca.substr(0, 40);
  EXPECT_NE(ca.find("-----END CERTIFICATE-----\r\n"), std::string::npos);
  ASSERT_TRUE(import(config, "", "", out)) << out;
  EXPECT_EQ(stores(), 2);
  // The file the manager writes names the store.
  ASSERT_TRUE(m->build_config_file(zlb::tcpip::address()));
  // The expected text stops before the store's number: both stores now carry the same common name,
  // and the test leaves open which one is picked.
  EXPECT_NE(written().find("cert /etc/config/client.crt."), std::string::npos);
}

TEST_F(Import, CredentialsComeOnlyFromBesideTheFile) {
  // The empty line is skipped, so the password is the second line with text. Its ';' is allowed,
  // though the same character in a user name is refused.
  root.write("/tmp/upload/creds.txt", "operator\n\nsecret;pw\n");
  std::string out;
  ASSERT_TRUE(import(upload("c.ovpn", "remote 192.0.2.1\nauth-user-pass   creds.txt\n"), "", "unit-client", out)) << out;
  EXPECT_TRUE(d().userAuth);
  EXPECT_EQ(d().user, "operator");
  EXPECT_EQ(d().password, "secret;pw");
  EXPECT_EQ(out.find("secret"), std::string::npos) << "never logged";
  // A caller's file is taken as given.
  root.write("/tmp/given.auth", "u2\np2\n");
  // This file lies outside the upload's directory. A path passed by the caller is opened directly,
  // without the check that it is beside the configuration, and it also makes the import ignore any
  // auth-user-pass line.
  ASSERT_TRUE(import(upload("c.ovpn", "remote 192.0.2.1\n"), "/tmp/given.auth", "unit-client", out)) << out;
  EXPECT_EQ(d().user, "u2");

  // The first two names are refused while the directive is read, by the check on the path's form.
  // The next two pass it and fail on opening: the link resolves to a place outside the upload's
  // directory, and the other name does not exist there. The last file opens but yields one line
  // where two are needed.
  struct Case {
    const char* what;
    const char* line;
    const char* message;
  } cases[] = {
      {"an absolute path", "auth-user-pass /etc/passwd", "SSL VPN: unable to find the auth-user-pass file"},
      {"climbing out", "auth-user-pass ../secret.txt", "SSL VPN: unable to find the auth-user-pass file"},
      {"a symbolic link", "auth-user-pass link.txt", "VPN MANAGER: Unable to open the authentication configuration file"},
      {"only in the daemon's directory", "auth-user-pass cwd-only.txt",
       "VPN MANAGER: Unable to open the authentication configuration file"},
      {"one line", "auth-user-pass one.txt", "VPN MANAGER: Invalid credentials in the authentication configuration file"},
  };
  // The link's target holds two usable lines, so following it would make the import succeed. The
  // refusal can therefore come only from where the file lies.
  root.write("/etc/secret.txt", "root\nhidden\n");
  fs::create_symlink(root("/etc/secret.txt"), root("/tmp/upload/link.txt"));
  root.write("/tmp/upload/one.txt", "\n\nonly\n");
  for (const Case& c : cases) {
    ASSERT_FALSE(import(upload("c.ovpn", std::string("remote 192.0.2.1\n") + c.line + "\n"), "", "unit-client", out))
        << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    // The import before the loop left user "u2" with authentication on, so these values also show
    // that the reset took place.
    EXPECT_FALSE(d().userAuth) << c.what;
    EXPECT_EQ(d().user, "") << c.what;
    // The remote line precedes the bad directive, so the host was already set when the import
    // failed; an empty host shows that the failure path clears the settings again.
    EXPECT_EQ(d().remote_host(0), "") << c.what << ": settings reset";
  }
}

// No common name is passed in any row. Bad tags, hosts and numbers stop the import at their line;
// the rest fail in the checks after reading, which run before a store is made.
TEST_F(Import, BrokenFilesFailWithTheirMessageAndChangeNothing) {
  make_pki();
  const std::string ca = file(work + "/ca.crt");
  const std::string cert = file(work + "/client.crt");
  const std::string key = file(work + "/client.key");
  // In the unclosed block, "<cert>" and all after it are staged as further lines of the CA. No
  // block is ever complete, so there is neither a store to make nor a name to take. The unreadable
  // credentials come with three complete blocks: only the order of the checks, credentials before
  // store, keeps the count of stores at 0.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"an unclosed block", "remote 192.0.2.1\n<ca>\n" + ca + "<cert>\n" + cert,
       "SSL VPN: the certificate does not have a common name"},
      {"a wrong closing tag", "<ca>\n" + ca + "</cert>\n", "SSL VPN: unexpected '</cert>' tag found"},
      {"a closing key tag in the certificate", "<cert>\n" + cert + "</key>\n", "SSL VPN: unexpected '</key>' tag found"},
      {"no certificate", "remote 192.0.2.1\n", "SSL VPN: the certificate does not have a common name"},
      {"unreadable credentials", "<ca>\n" + ca + "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + key +
                                     "</key>\nauth-user-pass missing.txt\n",
       "VPN MANAGER: Unable to open the authentication configuration file"},
      {"a remote that is no host word", "remote 192.0.2.1'x 1194\n<ca>\n" + ca + "</ca>\n",
       "SSL VPN: the remote host is not usable"},
      // Numbers openvpn refuses, or that are no numbers, are not taken.
      {"a port past 65535", "remote 192.0.2.1 99999999\n", "SSL VPN: the remote port is not usable"},
      {"a port of 0", "remote 192.0.2.1 0\n", "SSL VPN: the remote port is not usable"},
      {"a port that is no number", "remote 192.0.2.1 https\n", "SSL VPN: the remote port is not usable"},
      {"a huge tun-mtu", "tun-mtu 4294967296\n", "SSL VPN: the tun-mtu is not usable"},
      {"a tun-mtu past what an interface takes", "tun-mtu 65536\n", "SSL VPN: the tun-mtu is not usable"},
      {"a tun-mtu below openvpn's least", "tun-mtu 99\n", "SSL VPN: the tun-mtu is not usable"},
      {"a tun-mtu that is no number", "tun-mtu big\n", "SSL VPN: the tun-mtu is not usable"},
      {"a user name that would add items to its record",
       "<ca>\n" + ca + "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + key + "</key>\nauth-user-pass creds.txt\n",
       "VPN MANAGER: Invalid credentials in the authentication configuration file"},
  };
  // Both lines are present, so the refusal comes from the ';' and '=' in the user name and not
  // from a missing line.
  root.write("/tmp/upload/creds.txt", "eve;e=0;p=x\nsecret\n");
  // Stored settings before: a saved configuration the failures must leave.
  d().set_remote_host(0, "198.51.100.7");
  ASSERT_TRUE(s->write_config());
  // Both name and content are kept: an unchanged name shows that no newer copy was saved,
  // unchanged bytes that this one was not rewritten.
  const std::string saved = newest_copy();
  const std::string saved_bytes = root.read("/etc/config/" + saved);
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(import(upload("c.ovpn", c.text), "", "", out)) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(stores(), 0) << c.what;
    // The wrong closing tags strike after certificate lines have been staged, so those files must
    // be removed on the way out.
    EXPECT_TRUE(staging_empty()) << c.what;
    EXPECT_EQ(d().remote_host(0), "") << c.what;
    EXPECT_FALSE(d().enabled.load()) << c.what;
    EXPECT_EQ(newest_copy(), saved) << c.what;
    EXPECT_EQ(root.read("/etc/config/" + saved), saved_bytes) << c.what;
  }
  std::string out;
  // This failure has its own branch, whose message ends with the path; the expected text stops
  // just before it.
  EXPECT_FALSE(import("/tmp/upload/none.ovpn", "", "", out));
  EXPECT_NE(out.find("VPN MANAGER: Unable to open the parsed configuration file "), std::string::npos);
}

// ---------------------------------------------------------------- the export

// An export as the gateway writes it: the fixed header, a count, entries.
struct exporter {
  // The header is 16 bytes: 12 fixed ones and a 4-byte count. The literal is split because "\x04"
  // directly followed by "1234" would be read as one long hex escape. The count stays 0 however
  // many entries are appended, and the tests expect the entries to be read all the same.
  std::string bytes = std::string("\x04\x07\x04" "1234" "\x04\x04\x04\x08\x03", 12) + std::string(4, '\0');
  // Lowest byte first, whatever the host's own order: 1194 is 0x04AA and gives AA 04 00 00.
  static std::string le(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
  }
  // The key closes an entry, after the type and the value, so the value methods append their part
  // first and end here. Returning the object lets entries be chained.
  exporter& key(const std::string& k) {
    bytes += le(static_cast<std::uint32_t>(k.size())) + k;
    return *this;
  }
  // Type 1: a 32-bit length; type 10: a one-byte length.
  exporter& text(const std::string& k, const std::string& v) {
    // One byte holds lengths up to 255; a text of 256 takes the long form, with the length 00 01
    // 00 00.
    if (v.size() < 256)
      bytes += std::string("\x0a", 1) + static_cast<char>(v.size()) + v;
    else
      bytes += std::string("\x01", 1) + le(static_cast<std::uint32_t>(v.size())) + v;
    return key(k);
  }
  exporter& number(const std::string& k, std::uint32_t v) {
    // The value has a fixed width and no length before it: server_port 1194 becomes 06, AA 04 00
    // 00, then 0B 00 00 00 and the 11 letters of the key.
    bytes += "\x06" + le(v);
    return key(k);
  }
  exporter& boolean(const std::string& k, bool v) {
    bytes += std::string("\x08") + (v ? "\x81" : "\x80");
    return key(k);
  }
};

class Export : public Import {
 protected:
  bool parse(const std::string& bytes, std::string& out) {
    root.write("/tmp/upload/export.bin", bytes);
    testing::internal::CaptureStdout();
    const bool ok = za::ParseConfigFile("/tmp/upload/export.bin");
    out = testing::internal::GetCapturedStdout();
    return ok;
  }
};

TEST_F(Export, ExportBecomesConfigurationCredentialsAndPemFiles) {
  make_pki();
  exporter e;
  e.text("ca_cert", file(work + "/ca.crt")).text("certificate", file(work + "/client.crt"));
  e.text("key", file(work + "/client.key")).text("protocol", "tcp").text("server_address", "192.0.2.1");
  e.number("server_port", 1194).text("encryption_algorithm", "AES-256-CBC").text("authentication_algorithm", "SHA256");
  e.boolean("compression", true).text("username", "operator").text("password", "pa;ss word");
  // A later entry of the same key replaces the earlier.
  e.text("protocol", "udp");
  std::string out;
  ASSERT_TRUE(parse(e.bytes, out)) << out;
  // The port arrives as an integer and is written in decimal. The replaced protocol appears once,
  // with its later value, and the password is not in this text, only the path of its file.
  EXPECT_EQ(root.read(za::CONFIG_OUTPUT),
            "ca /tmp/ca.crt.astaro\ncert /tmp/client.crt.astaro\nkey /tmp/client.key.astaro\nproto udp\n"
            "remote 192.0.2.1 1194\ncipher AES-256-CBC\nauth SHA256\ncomp-lzo\n"
            "auth-user-pass /tmp/openVPN.auth.astaro\n");
  // The password's ';' and blank pass through unquoted, since the import takes each line of this
  // file whole.
  EXPECT_EQ(root.read(za::AUTH_OUTPUT), "operator\npa;ss word\n");
  EXPECT_EQ(root.read(za::KEY_OUTPUT), file(work + "/client.key"));
  for (const char* f : {za::CONFIG_OUTPUT, za::AUTH_OUTPUT, za::CA_OUTPUT, za::CERT_OUTPUT, za::KEY_OUTPUT})
    EXPECT_EQ(mode_of(root(f)), 0600u) << f;
  EXPECT_EQ(out.find("pa;ss"), std::string::npos);

  // The upload's steps: the certificates staged and imported, then the
  // configuration.
  ASSERT_TRUE(za::MoveAstaroCertificates());
  // The store import takes the staged files, so the certificates must have been moved there first.
  const int index = a().certificates.ImportCertificate(zc::IMPORT_PEM_SET, "");
  ASSERT_EQ(index, 0);
  const std::string cn = a().certificates.Certificate(index)->commonName;
  // The auth file has to be passed: the configuration names it by an absolute path, which the
  // import would refuse if it had to take the name from that line. The common name is needed too,
  // as this text has no inline blocks.
  ASSERT_TRUE(m->ImportOpenVPNConfiguration(za::CONFIG_OUTPUT, za::AUTH_OUTPUT, cn));
  EXPECT_EQ(d().remote_host(0), "192.0.2.1");
  EXPECT_EQ(d().protocol, 0);
  EXPECT_EQ(d().crypto, 5);
  EXPECT_EQ(d().compression, 1);
  EXPECT_TRUE(d().userAuth);
  EXPECT_EQ(d().password, "pa;ss word");
  EXPECT_EQ(d().common_name(), "unit-client");
  // Still one store, because a configuration without inline blocks makes none of its own.
  EXPECT_EQ(stores(), 1);
}

// A remote line needs at least the address, and the credentials need both user and password. An
// incomplete set is no error: the parse succeeds and leaves the line out.
TEST_F(Export, KeysWriteTheirLinesOnlyWhenComplete) {
  struct Case {
    const char* what;
    exporter e;
    const char* config;
    bool auth_file;
  } cases[] = {
      {"compression 0x80 writes nothing", exporter().boolean("compression", false), "", false},
      {"a port without an address writes no remote", exporter().number("server_port", 1194), "", false},
      {"a user without a password", exporter().text("username", "u"), "", false},
      {"an integer reads as its decimal text", exporter().text("server_address", "gw.example.net").number("server_port", 1194),
       "remote gw.example.net 1194\n", false},
      {"an address without a port", exporter().text("server_address", "192.0.2.9"), "remote 192.0.2.9\n", false},
  };
  for (Case& c : cases) {
    // Each row expects this file to be absent, so one left by an earlier parse would fail the
    // check wrongly.
    fs::remove(root(za::AUTH_OUTPUT));
    std::string out;
    ASSERT_TRUE(parse(c.e.bytes, out)) << c.what << out;
    EXPECT_EQ(root.read(za::CONFIG_OUTPUT), c.config) << c.what;
    EXPECT_EQ(fs::exists(root(za::AUTH_OUTPUT)), c.auth_file) << c.what;
  }
}

TEST_F(Export, DamagedAndHostileExportsFailWithTheirMessage) {
  const std::string header = exporter().bytes;
  std::string wrong_version = header;
  // The length stays right and one byte differs, so the header is long enough but does not match.
  wrong_version[1] = '\x08';
  // The truncated rows declare more than follows, such as 1000 bytes with 3 present. In the row
  // with the key length cut short, the literal is appended as a C string and ends at its "\x00",
  // so one of four length bytes arrives. The last row passes its size explicitly for the same
  // reason; otherwise the text would stop at "abc" and hold no NUL. The line-break rows would
  // otherwise put a directive of their own into the output.
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"a short header", header.substr(0, 15), "Unable to read enough header data"},
      {"an empty file", "", "Unable to read enough header data"},
      {"another format version", wrong_version, "Unable to validate header data"},
      {"an unknown type", header + "\x03" + exporter::le(1) + "k", "Unknown variable value type"},
      {"a text length past the end", header + "\x01" + exporter::le(1000) + "abc", "Unable to parse entry data"},
      {"a short length past the end", header + "\x0a\xff" + "abc", "Unable to parse entry data"},
      {"a key of 4 GiB", header + "\x0a\x01x" + exporter::le(0xFFFFFFFFu) + "key", "Unable to parse entry data"},
      {"a key length cut short", header + "\x0a\x01x\x03\x00", "Unable to parse entry data"},
      {"an integer cut short", header + "\x06\x01\x02", "Unable to parse entry data"},
      {"a key with a line break", exporter().text("pro\ntocol", "udp").bytes, "Unable to validate entry data"},
      {"a key with a path separator", exporter().text("../key", "x").bytes, "Unable to validate entry data"},
      {"a protocol that adds a directive", exporter().text("protocol", "udp\nup /bin/sh").bytes,
       "Unable to validate entry data"},
      {"a protocol of another kind", exporter().text("protocol", "tcp-server").bytes, "Unable to validate entry data"},
      {"an auth that is no digest", exporter().text("authentication_algorithm", "SHA1\nplugin x").bytes,
       "Unable to validate entry data"},
      {"a host with a blank", exporter().text("server_address", "a b").bytes, "Unable to validate entry data"},
      {"a cipher with a line break", exporter().text("encryption_algorithm", "BF-CBC\nup x").bytes,
       "Unable to validate entry data"},
      {"a password with a line break",
       exporter().text("username", "u").text("password", "p\nscript-security 2").bytes, "Unable to validate entry data"},
      {"a key holding NUL", exporter().text("ca_cert", std::string("abc\0def", 7)).bytes, "Unable to validate entry data"},
  };
  for (const Case& c : cases) {
    fs::remove(root(za::CONFIG_OUTPUT));
    std::string out;
    EXPECT_FALSE(parse(c.bytes, out)) << c.what;
    EXPECT_NE(out.find(std::string("Astaro Parser: ") + c.message), std::string::npos) << c.what << ": " << out;
    EXPECT_FALSE(fs::exists(root(za::CONFIG_OUTPUT))) << c.what << ": nothing written";
  }
  // The refused numbers include the neighbours of accepted ones, such as 22 and 24 around 23, and
  // 255, the largest a type byte can hold.
  for (int type : {0, 2, 3, 4, 5, 7, 9, 11, 22, 24, 255}) EXPECT_FALSE(za::ValidateVariableValueType(type)) << type;
  for (int type : {1, 6, 8, 10, 23}) EXPECT_TRUE(za::ValidateVariableValueType(type)) << type;
  // A file far larger than any export is refused before it is read.
  std::string out;
  // The header is valid and the total exceeds the limit by its 16 bytes; the message tells this
  // refusal from a header or entry error.
  EXPECT_FALSE(parse(header + std::string(za::MAX_FILE_SIZE, 'x'), out));
  EXPECT_NE(out.find("Astaro Parser: Unable to allocate enough memory"), std::string::npos) << out;
}

}  // namespace
