// The library's counted TLS set-up and the context wrapper: protocols it
// refuses, the certificate a server needs, keys and CA files loaded once,
// and a PKCS#12 file with an empty password. Then sockets with TLS: an echo
// for a TLS client, a close while a TLS read waits, detach, the peer's
// close.
#include "zlb/tcpip/secure.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/temp-root.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/socket.h"
#include "zlb/tcpip/testing/peers.h"

namespace {

using zlb::tcpip::secure_context;

// A self-signed certificate and its key, as PEM files and as one PKCS#12
// file with an empty password; and a second key of no certificate.
struct credentials {
  // Signing comes after every field is set, because the signature covers the version, dates, key
  // and names. The files are written last, from the finished objects.
  explicit credentials(std::string const& dir) {
    key = EVP_RSA_gen(2048);
    other = EVP_RSA_gen(2048);
    cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("unit"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate's own key signs it below: that
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    cert_path = dir + "/cert.pem";
    key_path = dir + "/key.pem";
    other_path = dir + "/other.pem";
    p12_path = dir + "/both.p12";
    FILE* f = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "w");
    // No cipher and no password callback are given, so the key is written unencrypted and loading
    // it asks for no passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(other_path.c_str(), "w");
    PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The stack gets a duplicate because sk_X509_pop_free releases its elements; cert itself has
    // to last until the destructor.
    sk_X509_push(chain, X509_dup(cert));
    PKCS12* p12 = PKCS12_create("", "both", key, cert, chain, 0, 0, 0, 0, 0);
    sk_X509_pop_free(chain, X509_free);
    f = std::fopen(p12_path.c_str(), "wb");
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
  }
  // X509_set_pubkey took a reference of its own, so the certificate and the key are each freed
  // once here.
  ~credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
  }
  EVP_PKEY* key;
  EVP_PKEY* other;
  X509* cert;
  std::string cert_path, key_path, other_path, p12_path;
};

// Turns a thrown library error into one comparable string, "where / what", and gives an empty one
// when nothing is thrown. Exceptions of other types pass through and fail the test. Where the text
// ends in details from OpenSSL or the system, callers compare only the start with rfind(prefix, 0)
// == 0.
std::string where_of(std::function<void()> const& f) {
  try {
    f();
  } catch (zlb::tcpip::error const& e) {
    return e.where() + " / " + e.what();
  }
  return "";
}

TEST(SecureSetUp, CountedAndAvailableAgainAfterTheLast) {
  // Counts are compared with this starting value, not with zero, so references held elsewhere in
  // the process do not matter. Two initialisations and one finish leave before + 1.
  const int before = openssl_references();
  openssl_initialise();
  openssl_initialise();
  openssl_finished();
  EXPECT_EQ(openssl_references(), before + 1);
  openssl_finished();
  EXPECT_EQ(openssl_references(), before);
  openssl_initialise();
  // Creating a context shows that the library still works once the count has gone down and up
  // again.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
  openssl_finished();
}

TEST(SecureContext, ProtocolsAndTheCertificateAServerNeeds) {
  // Takes both edges of the accepted range 6 to 11, namely 5 and 12, besides a negative value. The
  // constructor has to refuse the same values as secure_method, before any open.
  for (int p : {0, 1, 2, 3, 4, 5, 12, -1}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(where_of([&] { zlb::tcpip::secure_method(static_cast<secure_context::protocols>(p)); }),
              "secure / invalid protocol");
    EXPECT_EQ(where_of([&] { secure_context c("x", static_cast<secure_context::protocols>(p), secure_context::pem, ""); }),
              "secure / invalid protocol");
  }
  for (int p = 6; p <= 11; ++p) EXPECT_NE(zlb::tcpip::secure_method(static_cast<secure_context::protocols>(p)), nullptr);

  secure_context server("web", secure_context::sslv23_server, secure_context::pem, "");
  // Only the server role needs a certificate: the same empty path lets the client below open.
  // After the failure the context must still count as closed.
  EXPECT_EQ(where_of([&] { server.open(); }), "secure: open / no certificate");
  EXPECT_FALSE(server.is_open());
  secure_context client("web", secure_context::sslv23_client, secure_context::pem, "");
  client.open();
  EXPECT_TRUE(client.is_open());
  EXPECT_EQ(where_of([&] { client.open(); }), "secure: open / already opened");
  // The sslv23 name does not mean old protocols are accepted; nothing below TLS 1.2 is negotiated.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(client.context()), TLS1_2_VERSION);
  client.close();
  EXPECT_FALSE(client.is_open());
}

TEST(SecureContext, KeysCaFilesAndPkcs12) {
  zt::platform::testing::temp_root root;
  credentials c(root.path());

  secure_context closed("web", secure_context::tlsv1_server, secure_context::pem, c.cert_path.c_str());
  // Keys go into the context that open creates, so loading one earlier is an error even when the
  // file is good.
  EXPECT_EQ(where_of([&] { closed.load_private_key(c.key_path); }), "secure / not opened");

  secure_context pem("web", secure_context::tlsv1_server, secure_context::pem, c.cert_path.c_str());
  pem.open();
  pem.load_private_key(c.key_path);
  // A second load is refused even for the same file, and the CA file below follows the same rule.
  EXPECT_EQ(where_of([&] { pem.load_private_key(c.key_path); }), "secure / key already loaded");
  pem.load_peer_verification_certificate(c.cert_path);
  EXPECT_EQ(where_of([&] { pem.load_peer_verification_certificate(c.cert_path); }), "secure / ca already loaded");

  secure_context wrong("web", secure_context::tlsv1_server, secure_context::pem, c.cert_path.c_str());
  wrong.open();
  // The key file itself is valid but belongs to no certificate here, so what fails is the match
  // with the one loaded by open.
  EXPECT_EQ(where_of([&] { wrong.load_private_key(c.other_path); }).rfind("secure: ", 0), 0u);
  secure_context missing("web", secure_context::tlsv1_server, secure_context::pem, "/nowhere.pem");
  EXPECT_EQ(where_of([&] { missing.open(); }).rfind("secure: open: loading cert / ", 0), 0u);
  EXPECT_FALSE(missing.is_open());

  secure_context p12("web", secure_context::sslv23_server, secure_context::pkcs12, c.p12_path.c_str());
  // For PKCS#12, open alone installs both certificate and key, as the two checks below confirm;
  // load_private_key is not called.
  p12.open();
  EXPECT_TRUE(p12.is_open());
  EXPECT_NE(SSL_CTX_get0_certificate(p12.context()), nullptr);
  EXPECT_EQ(SSL_CTX_check_private_key(p12.context()), 1);
  // A PEM file offered as PKCS#12 fails while it is being read, which the prefix tells apart from
  // a certificate that cannot be loaded.
  secure_context bad("web", secure_context::sslv23_server, secure_context::pkcs12, c.cert_path.c_str());
  EXPECT_EQ(where_of([&] { bad.open(); }).rfind("secure: open: reading pkcs12 / ", 0), 0u);
}


// A loopback listener and a TLS client of the test's own.
class tls_pair : public ::testing::Test {
 protected:
  // The initialisers depend on each other: root_ gives the directory, creds_ writes the files
  // there, and context_ takes the certificate's path. The key can be loaded only after open.
  tls_pair() : creds_(root_.path()), context_("web", secure_context::sslv23_server, secure_context::pem, creds_.cert_path.c_str()) {
    context_.open();
    context_.load_private_key(creds_.key_path);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, so the kernel chose a free port; getsockname reads it
    // back for the clients.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 4);
    // A client context does not verify its peer by default, so the self-signed certificate is
    // accepted without a CA.
    client_ctx_ = SSL_CTX_new(TLS_client_method());
  }
  ~tls_pair() override {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
    // closed separately.
    if (client_ != nullptr) SSL_free(client_);
    if (client_fd_ >= 0) ::close(client_fd_);
    SSL_CTX_free(client_ctx_);
    ::close(listener_);
  }
  // Connects the client, whose handshake runs beside the server's.
  void connect_client() {
    client_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // Succeeds before anyone calls accept, since the kernel completes connections into the
    // listener's backlog. One thread can therefore connect first and accept afterwards.
    ASSERT_EQ(::connect(client_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    client_ = SSL_new(client_ctx_);
    SSL_set_fd(client_, client_fd_);
  }
  // The server's side: the adopting constructor's handshake.
  std::unique_ptr<zlb::tcpip::socket> accept_secure() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    return std::make_unique<zlb::tcpip::socket>("tls", fd, context_);
  }
  // Each side of a handshake waits for the other's messages, so the client's half needs a thread
  // of its own. client_ok_ is a plain bool and is read only after the join.
  std::unique_ptr<zlb::tcpip::socket> handshake() {
    connect_client();
    std::thread c([this] { client_ok_ = SSL_connect(client_) == 1; });
    auto s = accept_secure();
    c.join();
    EXPECT_TRUE(client_ok_);
    return s;
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the directory is there before the credentials are written and outlives them.
  zt::platform::testing::temp_root root_;
  credentials creds_;
  secure_context context_;
  int listener_ = -1;
  unsigned short port_ = 0;
  SSL_CTX* client_ctx_;
  SSL* client_ = nullptr;
  int client_fd_ = -1;
  bool client_ok_ = false;
};

TEST_F(tls_pair, an_echo_answers_a_tls_client) {
  auto s = handshake();
  // Echoes until read gives 0 or less, then writes a last line through the stream, so both ways of
  // sending share one TLS connection.
  std::thread echo([&] {
    char buf[4096];
    for (;;) {
      const int n = s->read(buf, sizeof buf);
      if (n <= 0) break;
      s->write(buf, n);
    }
    s->output << "bye\n" << std::flush;
  });
  std::string sent(100000, 'x'), got;
  // The pattern repeats every 23 bytes, which does not divide the 4096-byte buffer (4096 = 178 *
  // 23 + 2). A block lost or swapped therefore shifts the letters and shows in the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(SSL_write(client_, sent.data(), static_cast<int>(sent.size())), static_cast<int>(sent.size()));
  char buf[8192];
  while (got.size() < sent.size()) {
    // One read returns at most one TLS record, 16384 bytes or less, so the answer has to be
    // collected in a loop.
    const int n = SSL_read(client_, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // EXPECT_EQ would print both strings of 100000 characters on a failure.
  EXPECT_TRUE(got == sent);
  SSL_shutdown(client_);  // the peer's close: the echo's read gives 0
  echo.join();
  s->close();
  std::string tail;
  // SSL_shutdown closed only the client's sending direction, so it can still read what the server
  // sent before its own close. The "\n" put into the stream arrives as "\r\n".
  for (int n; (n = SSL_read(client_, buf, sizeof buf)) > 0;) tail.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(tail, "bye\r\n");
}

TEST_F(tls_pair, close_ends_a_waiting_tls_read_and_detach_hands_the_descriptor_out) {
  auto s = handshake();
  // Both start at values the test does not expect, so the checks for -1 and 0 cannot pass unless
  // the reader has set them.
  int result = 1, err = -1;
  std::atomic<pid_t> reading{0};
  std::thread reader([&] {
    char buf[16];
    // Published just before the read, so that the main thread knows which thread has to be asleep
    // before it closes the socket.
    reading = zlb::tcpip::testing::this_thread_id();
    result = s->read(buf, sizeof buf);
    // errno belongs to each thread, so it has to be saved in the one that called read.
    err = errno;
  });
  while (reading == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(zlb::tcpip::testing::wait_asleep(reading));
  const auto began = std::chrono::steady_clock::now();
  s->close();
  reader.join();
  // Never the wait for data that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(result, -1);
  // With -1 from read, an errno of 0 marks the end by a local close, as opposed to a failed system
  // call.
  EXPECT_EQ(err, 0);
  EXPECT_EQ(s->get_fd(), -1);

  // The second handshake overwrites client_ and client_fd_, so the first pair is released here;
  // the destructor frees only the last one.
  SSL_free(client_);
  ::close(client_fd_);
  auto t = handshake();
  // After detach the socket no longer owns the descriptor, so the test closes it, and the client's
  // read then ends with nothing received.
  const int fd = t->detach();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(t->get_fd(), -1);
  ::close(fd);
  char c;
  EXPECT_LE(SSL_read(client_, &c, 1), 0);
  // Opened again, it makes a new handle.
  t->open(zlb::tcpip::ipv4, zlb::tcpip::stream);
  EXPECT_GE(t->get_fd(), 0);
  t->close();
}

TEST_F(tls_pair, a_client_that_is_no_tls_fails_the_handshake) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  // Sent before the accept, so the server's handshake finds the bytes waiting and needs no second
  // thread. The - 1 leaves out the string's terminating zero.
  ASSERT_EQ(::write(fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  const int accepted = ::accept(listener_, nullptr, nullptr);
  // A refused handshake returns; the first read reports it.
  zlb::tcpip::socket s("tls", accepted, context_);
  char buf[8];
  EXPECT_LE(s.read(buf, sizeof buf), 0);
  s.close();
  ::close(fd);
}

}  // namespace
