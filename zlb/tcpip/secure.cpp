// OpenSSL's set-up for the process and the TLS context wrapper.
#include "zlb/tcpip/secure.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "zlb/os/mutex.h"
#include "zlb/tcpip/error.h"

namespace {

// Sets OpenSSL up when the count of its users rises from zero, and wraps an SSL_CTX in
// secure_context. A context takes a library reference when constructed and returns it when
// destroyed; in between, open() turns the protocol value into a library method, sets the version
// floor and loads the certificate, and only an opened context accepts a private key or
// certificate-authority file. Library failures become zlb::tcpip::error, with text from OpenSSL's
// error queue. The mutex is a function-local static, so it exists at its first use, even during
// static initialisation elsewhere.
zlb::os::mutex& setup_lock() {
  static zlb::os::mutex m(false);
  return m;
}
// Read and written only under setup_lock(); it does not go below zero.
int references = 0;

constexpr int ERROR_TEXT_MAX = 1024;
constexpr long NO_RESUMPTION_ON_RENEGOTIATION = 0x00010000L;
// A number of sessions, not of bytes.
constexpr long SESSION_CACHE = 128;

// Fetching the text also empties the error queue, so a failure can be reported this way once.
[[noreturn]] void library_failure(char const* where) { throw zlb::tcpip::error(where, zlb::tcpip::secure_error_text()); }

// The two pure client roles, sslv23_client (7) and tlsv1_client (10). The either-role values 6 and
// 9 do not count, so they too need a certificate in open().
bool is_client(zlb::tcpip::secure_context::protocols p) { return p == 7 || p == 10; }

}  // namespace

// The lock is held across the whole set-up, so a second thread cannot return before the library is
// ready.
void openssl_initialise() {
  zlb::os::mutex_guard g(setup_lock());
  if (references == 0) {
    unsigned char* seed = nullptr;
    int length = 0;
    zlb::tcpip::secure_random_seed(seed, length);
    // The library locks its own state and knows its threads.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // secure_random_seed yields null and 0, so this is skipped and OpenSSL seeds its generator
    // from the operating system.
    if (seed != nullptr && length > 0) RAND_seed(seed, length);
  }
  ++references;
}

// A surplus call is ignored. A count of -1 would make the next openssl_initialise miss its test
// for zero and skip the set-up.
void openssl_finished() {
  zlb::os::mutex_guard g(setup_lock());
  // The last reference leaves the library as it is: once cleaned up it
  // could not be set up again in this process.
  if (references > 0) --references;
}

int openssl_references() {
  zlb::os::mutex_guard g(setup_lock());
  return references;
}

namespace zlb::tcpip {

void secure_random_seed(unsigned char*& seed, int& length) {
  seed = nullptr;
  length = 0;
}

// The two TLS families share their methods; the lowest version is set in open(), not here. Going
// through int lets values outside the enumeration reach the default case and throw like 0 to 5.
SSL_METHOD const* secure_method(secure_context::protocols protocol) {
  switch (static_cast<int>(protocol)) {
    case 6:
    case 9:
      return TLS_method();
    case 7:
    case 10:
      return TLS_client_method();
    case 8:
    case 11:
      return TLS_server_method();
    default:
      throw error("secure", "invalid protocol");
  }
}

// Printing empties the queue, so secure_error_text has nothing left to report afterwards.
void secure_dump_errors() {
  ERR_print_errors_fp(stdout);
  std::fflush(stdout);
}

// Takes the newest queue entry and drops the rest, so that a later failure is not mixed with this
// one. The queue belongs to the calling thread: call it on the thread where the operation failed.
std::string secure_error_text() {
  char text[ERROR_TEXT_MAX];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
  ERR_clear_error();
  return text;
}

secure_context::secure_context(std::string const& label, protocols protocol, cert_formats format,
                               char const* certificate_file)
    : label_(label), protocol_(protocol), format_(format), certificate_file_(certificate_file ? certificate_file : "") {
  openssl_initialise();
  try {
    // Called only for its exception; the method is looked up again in open().
    secure_method(protocol_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the reference is
    // given back here.
    openssl_finished();
    throw;
  }
}

// The context is freed while the library reference is still held. A virtual call in a destructor
// reaches this class's close(), not an override in a derived class.
secure_context::~secure_context() {
  close();
  openssl_finished();
}

void secure_context::open(std::string const& certificate_file, protocols protocol, cert_formats format) {
  // Tested before the assignments, so a refused call leaves the settings of the open context as
  // they were.
  if (context_ != nullptr) throw error("secure: open", "already opened");
  certificate_file_ = certificate_file;
  protocol_ = protocol;
  format_ = format;
  open();
}

void secure_context::open() {
  if (context_ != nullptr) throw error("secure: open", "already opened");
  // An invalid protocol throws inside secure_method, before there is a context to free.
  SSL_CTX* ctx = SSL_CTX_new(secure_method(protocol_));
  if (ctx == nullptr) throw error("secure: open", "cannot get a new context");
  // TLS 1.2 and later only.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context_ = ctx;
  if (format_ != pem) {
    FILE* f = std::fopen(certificate_file_.c_str(), "rb");
    if (f == nullptr) library_failure("secure: open: loading pkcs12");
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    std::fclose(f);
    if (p12 == nullptr) library_failure("secure: open: reading pkcs12");
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const int parsed = PKCS12_parse(p12, "", &key, &cert, &chain);
    PKCS12_free(p12);
    if (!parsed) library_failure("secure: open: parse pkcs12");
    // Frees the key and the chain on each way out, exceptions included; the context takes its own
    // reference to the key. The certificate is left out because certificate_ keeps it until
    // close().
    struct holder {
      EVP_PKEY* key;
      STACK_OF(X509) * chain;
      ~holder() {
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
      }
    } hold{key, chain};
    certificate_ = cert;
    if (SSL_CTX_use_certificate(ctx, cert) != 1) library_failure("secure: open: cannot use certificate");
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) library_failure("secure: open: cannot use private key");
    if (SSL_CTX_check_private_key(ctx) != 1) library_failure("secure: open: key doesn't match certificate");
    // The chain may be null when the file holds no further certificates. Each one goes into the
    // store used for verification, and its name into the list sent to clients; both keep their own
    // reference or copy, so the holder may free the chain.
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* ca = sk_X509_value(chain, i);
      if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) != 1)
        library_failure("secure: open: cannot add certificate to certificate chain (X509_STORE_add_cert)");
      if (SSL_CTX_add_client_CA(ctx, ca) != 1)
        library_failure("secure: open: cannot add certificate to client CA list (SSL_CTX_add_client_CA)");
    }
  } else if (certificate_file_.empty()) {
    // Only a client can do without a certificate. The context is released first, so is_open() is
    // false and open() can be tried again.
    if (!is_client(protocol_)) {
      SSL_CTX_free(ctx);
      context_ = nullptr;
      throw error("secure: open", "no certificate");
    }
  } else if (SSL_CTX_use_certificate_file(ctx, certificate_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string text = secure_error_text();
    SSL_CTX_free(ctx);
    context_ = nullptr;
    throw error("secure: open: loading cert", text);
  }
  SSL_CTX_set_options(ctx, NO_RESUMPTION_ON_RENEGOTIATION);
  // Handles made from this context inherit the setting: after a finished handshake SSL_shutdown
  // sends no close_notify and reports success at once.
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_sess_set_cache_size(ctx, SESSION_CACHE);
}

// Safe to repeat: a null context_ marks the closed state.
void secure_context::close() {
  if (context_ == nullptr) return;
  SSL_CTX_free(context_);
  context_ = nullptr;
  if (certificate_ != nullptr) X509_free(certificate_);
  certificate_ = nullptr;
}

// openssl_initialise calls the free function directly, so overriding this does not change the
// library's seed.
void secure_context::random_seed(unsigned char*& seed, int& length) { secure_random_seed(seed, length); }

// Needs an open context with its certificate already loaded, since the check compares the key with
// that certificate.
void secure_context::load_private_key(std::string const& path) {
  if (context_ == nullptr) throw error("secure", "not opened");
  if (!key_file_.empty()) throw error("secure", "key already loaded");
  key_file_ = path;
  if (SSL_CTX_use_PrivateKey_file(context_, path.c_str(), SSL_FILETYPE_PEM) != 1)
    library_failure("secure: loading private key");
  if (SSL_CTX_check_private_key(context_) != 1) library_failure("secure: verifing private key");
}

// The file is read twice: once for the authorities that peers are verified against, once for the
// names a server sends when asking for a client certificate.
void secure_context::load_peer_verification_certificate(std::string const& path) {
  if (context_ == nullptr) throw error("secure", "not opened");
  if (!ca_file_.empty()) throw error("secure", "ca already loaded");
  ca_file_ = path;
  if (SSL_CTX_load_verify_locations(context_, path.c_str(), nullptr) != 1)
    library_failure("secure: cannot load ca certificate file.");
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str());
  if (names == nullptr) library_failure("secure: cannot load CA certificate file.");
  // The context takes ownership of names, so it is not freed here. The list replaces one that
  // open() built from a PKCS#12 chain.
  SSL_CTX_set_client_CA_list(context_, names);
}

}  // namespace zlb::tcpip
