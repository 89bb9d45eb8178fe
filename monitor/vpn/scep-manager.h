// Certificate enrolment over SCEP with the outside programs sscep and
// openssl: one operator request at a time and one renewal per store, each a
// job on a detached thread of its own. What the certificate stores need of it
// is the Renewals seam; the manager implements it and sets itself on the
// certificate manager.
//
// Locks: the manager's mutex guards the current request, the status and the
// renewal set; a job's thread lock guards its callback. A report is posted
// under the job lock (the callback is taken and counted there) and delivered
// outside it, and the manager never holds its own mutex while it imports into
// or replaces a store, so none of the orders web -> manager -> job,
// certificate manager -> manager and job -> manager -> certificate manager can
// wait on another. A cancelled job reports nothing: its callback is cleared
// under the job lock, and a report already on its way finds the request
// forgotten and is dropped.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "monitor/job-thread.h"
#include "monitor/process.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::Certificates {
class CertificateStore;
class Manager;
}

namespace zlb::web {
class request;
}

namespace zt::qnv::scep {

enum FingerprintType : int { FINGERPRINT_NONE = 0, FINGERPRINT_SHA1 = 1, FINGERPRINT_MD5 = 2 };
enum AlternateNameType : int { ALT_NAME_NONE = 0, ALT_NAME_IP = 1, ALT_NAME_DNS = 2 };

bool ValidateFingerprintType(unsigned value);
// Stores the value only when it is valid; whether it was.
bool ConvertFingerprintType(unsigned value, FingerprintType& type);
bool ValidateAlternateNameType(unsigned value);
bool ConvertAlternateNameType(unsigned value, AlternateNameType& type);

// One component a line as key=value, empty components left out but CN.
std::string BuildSubject(const std::string& c, const std::string& st, const std::string& l, const std::string& o,
                         const std::string& ou, const std::string& cn);
// The whole subjectAltName line, or the empty text.
std::string BuildAlternateNameString(AlternateNameType type, const std::string& value);
// White space removed; without any ':' one after every second character.
std::string NormaliseFingerprint(const std::string& text);

struct SCEPRequestParameters {
  SCEPRequestParameters() = default;
  SCEPRequestParameters(std::string server_uri, FingerprintType fingerprint_type, std::string fingerprint_text,
                        bool ra_verification, std::string challenge_password, unsigned retry_period,
                        std::string subject_text, std::string alt_name, unsigned key_bits, unsigned renew_days,
                        bool debug_on);
  // Polling faster than every 15 s is not asked of a CA.
  void ValidateRetryPeriod();

  std::string serverURI;
  FingerprintType fingerprintType = FINGERPRINT_NONE;
  std::string fingerprint;
  bool raVerification = false;
  std::string challengePassword;
  unsigned retryPeriod = 600;
  std::string subject;
  std::string altName;
  unsigned keyBits = 1024;
  unsigned renewDays = 0;
  bool debug = false;
};

// What the certificate stores ask of enrolment.
class Renewals {
 public:
  virtual ~Renewals() = default;
  // Starts a renewal of the store; false when one already runs.
  virtual bool CertificateRenewal(Certificates::CertificateStore* store) = 0;
  // Stops a running renewal of the store, if any.
  virtual void CancelRenewal(Certificates::CertificateStore const* store) = 0;
  virtual bool OutstandingRenewal(Certificates::CertificateStore const* store) = 0;
};

struct SCEPStatus {
  enum Status : int { STATUS_NONE = 0, STATUS_IN_PROGRESS = 1, STATUS_SUCCEEDED = 2, STATUS_FAILED = 3 };
  Status status = STATUS_NONE;
  std::string message;
};

class SCEPRequest;

class SCEPRequestCB {
 public:
  virtual ~SCEPRequestCB();
  virtual void SCEPRequestCBStatusUpdate(SCEPRequest const* request, bool debug, char const* text);
  virtual void SCEPRequestCBResult(SCEPRequest* request, bool success, bool debug, char const* message,
                                   std::vector<std::string> const& ca_files, std::string const& key_file,
                                   std::string const& cert_file) = 0;

  // Reports taken under a job lock and not yet delivered.
  std::atomic<int> deliveries{0};
};

// The unit paths of a request's files, from its base name.
class SCEPRequestFileNameStore {
 public:
  explicit SCEPRequestFileNameStore(std::string base);

  std::string ConfigFile() const { return base_ + ".configFile"; }
  std::string OutputFile() const { return base_ + ".temp.out"; }
  std::string CaFile() const { return base_ + ".ca"; }
  std::string CsrFile() const { return base_ + ".csr"; }
  std::string CertFile() const { return base_ + ".crt"; }
  std::string KeyFile() const { return base_ + ".key"; }
  // The background program's pid, which the wait follows.
  std::string PidFile() const { return base_ + ".pid"; }
  // The n-th certificate sscep received.
  std::string SscepBaseCertPath(int n) const;
  std::string CaCertificateSscepOutput(int member) const;
  std::string RaCertificateSscepOutput0() const;
  std::string RaCertificateSscepOutput1() const;
  std::vector<std::string> CaCertificateVector() const;

  int caChainCount = 0;
  int raCount = 0;

 private:
  std::string base_;
};

class SCEPRequest {
 public:
  using JobThread = utils::Thread<SCEPRequest>;

  // Starts the job at once. Its files are named by base_name followed by
  // the request's address, so that requests never share them.
  SCEPRequest(SCEPRequestCB& callback, std::string const& base_name, SCEPRequestParameters const& params,
              Certificates::CertificateStore* store);
  // False when no thread could be made: no job runs and nothing reports.
  bool Started() const { return started_; }
  // No report follows.
  void Cancel();
  // The owner lets go; the thread destroys the request when it ends.
  void AsyncDelete();

  Certificates::CertificateStore* Store() const { return store_; }
  int StoreIndex() const { return storeIndex_; }
  const std::string& StoreSubject() const { return storeSubject_; }
  const SCEPRequestParameters& Parameters() const { return params_; }
  const SCEPRequestFileNameStore& Files() const { return files_; }

  void ThreadMain(JobThread& thread);

  // The steps of the job, each usable on its own.
  bool FixCaCertificateFilenames(char const*& error);
  bool CheckFingerprint();
  bool VerifyCertificate(const std::string& ca_file, const std::string& cert_file);
  bool BuildCertRequest(char const*& error);
  // The request configuration for openssl req; false when a value holds a
  // control character.
  static bool RequestConfiguration(const SCEPRequestParameters& params, std::string& text);
  std::string EnrolmentConfiguration() const;
  void Cleanup();

 private:
  friend class utils::Thread<SCEPRequest>;
  ~SCEPRequest() = default;

  enum class wait_result { finished, cancelled, failed };
  // Runs the command in the background and waits for it by its pid.
  wait_result RunAndWait(const std::string& command, const std::string& output);
  void Run(const std::string& command);
  bool MustExit() const;
  SCEPRequestCB* TakeCallback();
  void DoStatusUpdate(char const* text);
  void DoCallback(bool success, char const* message);

  SCEPRequestCB* callback_;  // guarded by the thread's lock
  SCEPRequestFileNameStore files_;
  const SCEPRequestParameters params_;
  Certificates::CertificateStore* const store_;
  const int storeIndex_;
  const std::string storeSubject_;
  process runner_;
  JobThread* thread_;
  bool started_ = false;
};

class SCEPManager : public SCEPRequestCB, public Renewals {
 public:
  explicit SCEPManager(arena& a);
  // Over the stores alone (tests).
  explicit SCEPManager(Certificates::Manager& certificates);
  ~SCEPManager() override;
  SCEPManager(const SCEPManager&) = delete;
  SCEPManager& operator=(const SCEPManager&) = delete;

  bool CertificateRequest(SCEPRequestParameters const& params);
  void CancelRequest();
  bool CertificateRenewal(Certificates::CertificateStore* store) override;
  void CancelRenewal(Certificates::CertificateStore const* store) override;
  bool OutstandingRenewal(Certificates::CertificateStore const* store) override;
  bool OutstandingRequest();
  int StatusLastRequest();
  std::string MessageLastRequest();

  void SCEPRequestCBStatusUpdate(SCEPRequest const* request, bool debug, char const* text) override;
  void SCEPRequestCBResult(SCEPRequest* request, bool success, bool debug, char const* message,
                           std::vector<std::string> const& ca_files, std::string const& key_file,
                           std::string const& cert_file) override;

 private:
  Certificates::Manager& certificates_;
  SCEPRequest* request_ = nullptr;
  SCEPStatus status_;
  std::set<SCEPRequest*> renewals_;
  zlb::os::mutex mutex_;
};

// The "scep" key of the certificate area, with the words after it.
int WebSetHandler(zlb::web::request& request, int argc, char const** argv, arena& a);
int WebGetHandler(zlb::web::request& request, int argc, char const** argv, arena& a);

}  // namespace zt::qnv::scep
