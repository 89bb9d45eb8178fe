// E-mail alerts and status messages to a list of recipients, delivered by
// the outside program msmtp: the service writes its configuration file, and
// for each message and recipient a message file and a small script that it
// starts in the background and that sends the message and removes both.
//
// Senders are the temperature alarm (through the status e-mail), the digital
// inputs and, later, the cellular manager and its SMS service; each message
// counts once against the daemon's e-mail limiter, however many recipients
// it has.
//
// Nothing from a setting may change what msmtp's configuration, a message's
// header or the script says: a recipient's address is one quoted word in the
// script, and a value with a control character in it is refused with an
// error line and nothing is sent (or written) for it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "monitor/process.h"
#include "monitor/service-links.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {

class arena;

namespace email {

enum AuthenticationMethod : int { None = 0, Plain = 1 };

bool ValidateAuthenticationMethod(int value);
// Sets out and answers true for 0 and 1; otherwise out stays.
bool ConvertAuthenticationMethod(int value, AuthenticationMethod& out);
// "None", "Plain", or "Unknown" with an assertion report.
const char* AuthenticationMethodString(AuthenticationMethod method);

class Email {
 public:
  const std::string& Subject() const { return subject_; }
  void Subject(const std::string& s) { subject_ = s; }
  const std::string& Body() const { return body_; }
  void Body(const std::string& b) { body_ = b; }
  void AppendToBody(const std::string& text) { body_ += text; }

 private:
  std::string subject_;
  std::string body_;
};

class DistributionEntry {
 public:
  DistributionEntry(const std::string& name, const std::string& address, bool enabled)
      : name_(name), address_(address), enabled_(enabled) {}

  const std::string& Name() const { return name_; }
  void Name(const std::string& n) { name_ = n; }
  const std::string& Address() const { return address_; }
  void Address(const std::string& a) { address_ = a; }
  bool Enabled() const { return enabled_; }
  void Enabled(bool e) { enabled_ = e; }

 private:
  std::string name_;
  std::string address_;
  bool enabled_;
};

class Service : public status_email_sender {
 public:
  // The mail program's configuration file.
  static const char* const MSMTP_RC_FILE;
  // The sender until the operator sets one.
  static const char* const DEFAULT_FROM_ADDRESS;
  static constexpr unsigned DEFAULT_SMTP_PORT = 25;

  explicit Service(arena& a);
  // Takes the settings' elements out of the store with it.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes the mail program's configuration file from the settings.
  bool Init();

  // The settings; any thread may read them while another sets them.
  std::string SmtpServerUri() const;
  unsigned SmtpServerPort() const { return smtp_port_.load(); }
  std::string FromAddress() const;
  AuthenticationMethod AuthMethod() const { return method_.load(); }
  std::string Username() const;
  std::string Password() const;
  bool TLS() const { return tls_.load(); }
  bool TLSCertCheck() const { return tls_cert_check_.load(); }
  bool SmtpServer(const std::string& host, unsigned port);
  void FromAddress(const std::string& address);
  void TLS(bool on) { tls_.store(on); }
  void TLSCertCheck(bool on) { tls_cert_check_.store(on); }
  // None clears the credentials; Plain keeps the stored password when the
  // new one is empty and the user name is unchanged, and drops it when the
  // user name changes without a new one.
  bool ConfigureAuthentication(AuthenticationMethod method, const std::string& user, const std::string& password);

  // Callers hold the list mutex around list work.
  zlb::os::mutex& DistributionListMutex() { return list_mutex_; }
  unsigned DistributionListCount() const;
  // The entry, or null when i is not below the count.
  email::DistributionEntry* DistributionEntry(unsigned i);
  email::DistributionEntry* AddDistributionEntry(const std::string& label, const std::string& address,
                                                 bool enabled);
  bool DeleteDistributionEntry(unsigned i);
  // Removes every entry (before the stored list is read in).
  void ClearDistributionList();

  // Writes MSMTP_RC_FILE; the old file stays when it cannot be opened or a
  // setting holds a control character.
  void BuildConfigurationFile();
  // One message to every enabled recipient, if the e-mail limiter lets one
  // more pass.
  void SendEmailToDistributionList(const Email& message);
  // "Hostname: ...", "Uptime: ...", "System time: ..." lines.
  void GenerateBasicHostStatus(std::string& out);
  // The host status with the temperature and the interfaces' lines, under
  // the subject host name + " - " + text.
  void GenerateSystemStatusEmail(const std::string& text) override;

 private:
  // Writes the two files of one recipient and starts the script; false
  // when the recipient was refused.
  bool send_to(const Email& message, const email::DistributionEntry& to, const std::string& host_name,
               const std::string& from);

  arena& arena_;
  zlb::os::mutex list_mutex_{false};
  std::vector<std::unique_ptr<email::DistributionEntry>> list_;

  mutable zlb::os::mutex settings_mutex_{false};  // the texts below
  std::string smtp_server_;
  std::string from_;
  std::string user_;
  std::string password_;
  std::atomic<unsigned> smtp_port_{DEFAULT_SMTP_PORT};
  std::atomic<AuthenticationMethod> method_{Plain};
  std::atomic<bool> tls_{true};
  // On unless the operator turns it off: a server that cannot prove who it
  // is gets no password.
  std::atomic<bool> tls_cert_check_{true};

  process runner_;
};

}  // namespace email
}  // namespace zt::qnv
