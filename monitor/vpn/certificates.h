// The certificate stores 0 to 3: a client certificate with its key (one
// PKCS#12 file or a set of PEM files), its CA chain with links in the CA
// directory, and a small settings file with the store's enrolment settings.
// The manager imports, replaces, deletes and finds stores, asks enrolment
// for renewals once an hour and, on units without a clock that keeps time,
// moves the clock forward so that the certificates are valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/process.h"
#include "monitor/vpn/scep-manager.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::Certificates {

enum CertType : int { P12_CERT = 0, PUBLIC_CERT = 1, PRIVATE_KEY = 2, CA_CERT = 3, TLS_AUTH = 4, AUX_DATA = 5 };

enum CertificateImportType : int { IMPORT_P12 = 0, IMPORT_PEM_SET = 1 };

class CertificateStore {
 public:
  // The names and dates a PKCS#12 import read with its password, kept so
  // that a restart, which has no password, still loads the store.
  static constexpr const char* SCAN_RECORD_NAME = "client.scan";

  explicit CertificateStore(int index);
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // The unit path of a file of the store ("/etc/config/client.key.2").
  std::string Path(CertType type) const;
  bool Contains(CertType type) const;
  bool ContainsP12CAOnly() const;
  // Member 0 is the CA file itself, member k its chain file ".k".
  std::string ChainPath(int member) const;
  std::string ScanRecordPath() const;

  // Reads the certificate's names and dates; nothing is deleted on failure.
  bool Scan(const std::string& password, char const*& error);
  bool ScanP12(const std::string& password, char const*& error);
  bool ScanPublicCertificate(char const* file, char const*& error);
  // Reads openssl's text dump of a certificate (never a file of the
  // operator's: ScanPublicCertificate has openssl make the dump).
  bool ScanPublicCertificateFile(char const* file);
  // The seven lines of the PKCS#12 reader's output (a unit path).
  bool ReadParserOutput(const std::string& file, char const*& error);

  void SaveConfigurationFile(const std::string& uri, scep::FingerprintType fp_type, const std::string& fingerprint,
                             bool ra_verification, const std::string& alt_name, unsigned renew_days, bool debug);
  void ReadConfigurationFile();
  void EditConfigurationFile(unsigned renew_days, bool debug);

  bool RenewNow() const;
  // What the certificate page warns of at the wall-clock second now:
  // "expired", "not yet valid", "not issued by the store's CA certificate",
  // joined by ", "; empty when nothing is amiss. Such stores are kept.
  std::string ValidityWarning(std::int64_t now) const;
  std::string SubjectInOpenSSLFormat() const;
  scep::SCEPRequestParameters BuildSCEPRequestParameters() const;
  // With both a client certificate and a private key: whether they belong
  // together (the new material of an import or a replace).
  bool KeyMatches(char const*& error);
  // Whether the client certificate verifies against the store's CA chain
  // (dates aside); true without a CA file to check against.
  bool IssuedByStoreCA();
  // Makes the CA links of the chain members that exist, after removing the old.
  void RefreshCALinks();
  void RemoveCALinks();
  // Every file and link of the store.
  void Delete();

  int index;
  unsigned renewDaysBeforeExpiry = 0;
  std::string scepServerURI;
  scep::FingerprintType scepServerFingerprintType = scep::FINGERPRINT_NONE;
  std::string scepServerFingerprint;
  bool scepDoRAVerification = false;
  std::string scepAltName;
  bool p12CAOnly = false;
  std::string issuer;
  std::string subject;
  std::string commonName;
  // 64-bit: CA certificates end after 2038.
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  // False when the client certificate of a set of PEM files is not signed
  // by the set's CA certificates (read by the last Scan).
  bool issuedByStoreCA = true;
  bool debug = false;
  process runner;
};

class Manager {
 public:
  static constexpr const char* CERTIFICATE_BASE_PATH = "/etc/config/";
  static constexpr const char* CERTIFICATE_TEMP_PATH = "/tmp/ipsec/";
  static constexpr const char* CERTIFICATE_CA_PATH = "/etc/config/cacerts/";
  static constexpr const char* P12_CERT_NAME = "client.p12";
  static constexpr const char* PUBLIC_CERT_NAME = "client.crt";
  static constexpr const char* PRIVATE_KEY_NAME = "client.key";
  static constexpr const char* CA_CERT_NAME = "ca.crt";
  static constexpr const char* TLS_AUTH_NAME = "ta.key";
  static constexpr const char* AUX_DATA_NAME = "client.auxData";
  static constexpr int STORE_COUNT = 4;
  static constexpr unsigned long CHECK_PERIOD_S = 3600;
  // The clock is never moved further than this past the build date: a
  // certificate dated far ahead cannot throw the unit's clock decades on.
  static constexpr std::int64_t MAX_ADJUST_PAST_BUILD_S = 10LL * 366 * 86400;

  // Saves the whole configuration after an import or a replace.
  explicit Manager(arena& a);
  // Without an arena: the save is the callable given (tests).
  explicit Manager(std::function<void()> save_configuration);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Init(bool adjust_time);
  void Check();
  int ImportCertificate(CertificateImportType type, const std::string& password);
  int ImportCertificate(const std::vector<std::string>& ca_chain, const std::string& key_file,
                        const std::string& cert_file, const std::string& password,
                        const scep::SCEPRequestParameters& params, char const*& error);
  bool ReplaceCertificate(int index, const std::vector<std::string>& ca_chain, const std::string& key_file,
                          const std::string& cert_file, const std::string& password, char const*& error);
  void DeleteCertificate(int index);
  // The pointers stay valid until the store is deleted; hold the lock over
  // their use where another thread may delete.
  CertificateStore* Certificate(int index);
  CertificateStore* Certificate(const std::string& common_name);
  CertificateStore* default_cert();
  void AdjustTime();
  bool CopyCertificate(const std::string& source, char const* name, int index);
  bool CopyCACertificateChain(const std::vector<std::string>& files, int index);

  // Serialises the web, monitor and enrolment threads over the stores.
  zlb::os::mutex& get_lock() { return mutex_; }
  // The enrolment manager once it exists; null: no renewals.
  void set_scep(scep::Renewals* scep) { scep_.store(scep); }

  // A unit path of the store directory: base path, name, "." and index.
  static std::string StorePath(char const* name, int index);

 private:
  int FreeIndex() const;
  void Forget(int index, bool delete_files);
  void Saved();

  std::function<void()> save_;
  std::map<int, std::unique_ptr<CertificateStore>> stores_;
  bool adjust_time_ = false;
  unsigned long last_check_ = 0;
  bool checked_ = false;
  std::atomic<scep::Renewals*> scep_{nullptr};
  zlb::os::mutex mutex_;
};

// Copies a unit file into another, created owner-only (also one that was
// there); a link in the target's place is refused. False on any failure.
bool CopyFile(const std::string& source, const std::string& target);

}  // namespace zt::qnv::Certificates
