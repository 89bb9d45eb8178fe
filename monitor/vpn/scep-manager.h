// What the certificate stores need of certificate enrolment: the request
// parameters a store's renewal is built from, and the enrolment manager's
// renewal operations. The enrolment manager implements them; until it is
// set on the certificate manager no renewal is asked for.
#pragma once

#include <string>

namespace zt::qnv::Certificates {
class CertificateStore;
}

namespace zt::qnv::scep {

enum FingerprintType : int { FINGERPRINT_NONE = 0, FINGERPRINT_SHA1 = 1, FINGERPRINT_MD5 = 2 };

struct SCEPRequestParameters {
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

class SCEPManager {
 public:
  virtual ~SCEPManager() = default;
  // Starts a renewal of the store; false when one already runs.
  virtual bool CertificateRenewal(Certificates::CertificateStore* store) = 0;
  // Stops a running renewal of the store, if any.
  virtual void CancelRenewal(Certificates::CertificateStore const* store) = 0;
  virtual bool OutstandingRenewal(Certificates::CertificateStore const* store) = 0;
};

}  // namespace zt::qnv::scep
