// TLS for the library: the counted process-wide start-up of OpenSSL, the
// protocol table, and a TLS context made from a PEM or PKCS#12 certificate
// file, with a private key and a certificate-authority file.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct x509_st X509;

// Counted: the first call sets the library up, each call takes a
// reference; openssl_finished gives one back. The library's own state
// stays for the life of the process, so a later set-up works again.
void openssl_initialise();
void openssl_finished();
// The references now held (for tests).
int openssl_references();

namespace zlb::tcpip {

class secure_context {
 public:
  // Protocol and role: 0-5 are the SSL versions, which are refused; 6-8
  // and 9-11 are TLS (1.2 and later) for either role, a client or a server.
  enum protocols : int {
    sslv2 = 0, sslv2_client, sslv2_server,
    sslv3, sslv3_client, sslv3_server,
    sslv23, sslv23_client, sslv23_server,
    tlsv1, tlsv1_client, tlsv1_server
  };
  // 0 a PEM certificate file; any other a PKCS#12 file (certificate, key
  // and CA chain, empty password).
  enum cert_formats : int { pem = 0, pkcs12 = 1 };

  // Stores the settings and takes a library reference; an invalid
  // protocol throws. The context is not opened.
  secure_context(std::string const& label, protocols protocol, cert_formats format, char const* certificate_file);
  virtual ~secure_context();
  secure_context(secure_context const&) = delete;
  secure_context& operator=(secure_context const&) = delete;

  virtual void open();
  virtual void open(std::string const& certificate_file, protocols protocol, cert_formats format);
  virtual void close();
  virtual void random_seed(unsigned char*& seed, int& length);

  void load_private_key(std::string const& path);
  void load_peer_verification_certificate(std::string const& path);

  bool is_open() const { return context_ != nullptr; }
  SSL_CTX* context() const { return context_; }

 private:
  std::string label_;
  protocols protocol_;
  cert_formats format_;
  std::string certificate_file_;
  std::string key_file_;
  std::string ca_file_;
  X509* certificate_ = nullptr;
  SSL_CTX* context_ = nullptr;
};

// The seed handed to the library at set-up: none in this build.
void secure_random_seed(unsigned char*& seed, int& length);
// The library method of a protocol value; "invalid protocol" otherwise.
SSL_METHOD const* secure_method(secure_context::protocols protocol);
// The library's pending errors on standard output.
void secure_dump_errors();
// The library's text for its most recent error.
std::string secure_error_text();

}  // namespace zlb::tcpip
