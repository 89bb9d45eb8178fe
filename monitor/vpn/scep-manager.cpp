// Certificate enrolment: the request parameters, the job that runs sscep and
// openssl, and the manager that imports or replaces the stores.
#include "monitor/vpn/scep-manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "monitor/vpn/certificates.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/log/outside-text.h"
#include "zlb/log/report.h"
#include "zlb/os/error.h"

namespace zt::qnv::scep {

namespace {

// The CA must take a request of at least this strength, whatever the
// stored key size says.
constexpr unsigned MIN_KEY_BITS = 2048;
// In seconds. ValidateRetryPeriod spells the 15 out in its message, so the two have to change
// together.
constexpr unsigned MIN_RETRY_PERIOD = 15;
// Ample for a renewal's base name: "/tmp/scep.renew" has 15 characters and an int adds at most 11.
constexpr std::size_t RENEW_BASE_MAX = 60;
// Only the size of one read in CheckFingerprint, not a limit on the fingerprint.
constexpr std::size_t FINGERPRINT_PIECE = 50;

// Keeps the file names of concurrent requests apart, since two living objects cannot share an
// address. A later request can get the address of a deleted one, so names can recur.
std::string address_of(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// host is for system calls and for paths inside files that programs read; word adds the quoting
// for a shell command. The mapping has to come before the quoting.
std::string host(const std::string& unit) { return zt::platform::unit_path(unit); }
std::string word(const std::string& unit) { return EscapeShellCharacters(host(unit)); }

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& unit) {
  struct stat st;
  return ::lstat(host(unit).c_str(), &st) == 0;
}

void remove_file(const std::string& unit) { ::unlink(host(unit).c_str()); }

// False for a missing or empty file, which is how a failed openssl run shows up.
bool first_line(const std::string& unit, std::string& line) {
  std::ifstream in(host(unit));
  if (!in || !std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The programs' output carries the server's words: filtered for the log.
void print_file(const std::string& unit) {
  std::ifstream in(host(unit));
  std::string line;
  while (std::getline(in, line)) std::cout << zt::qnv::log::outside_text(line) << std::endl;
}

// A value for openssl's configuration reader: '$' would expand a variable
// and '\' escape what follows.
std::string config_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "key=value" with the value escaped.
std::string config_line(const std::string& line) {
  // Splits at the first '=', so later ones belong to the value: CN=a=$b becomes CN=a=\$b.
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return config_value(line);
  return line.substr(0, eq + 1) + config_value(line.substr(eq + 1));
}

// A subject line as key=value with a plain attribute name: anything else
// (a section header, a bare word) would change the configuration's shape.
bool subject_line(const std::string& line) {
  // CN=unit passes; "[ req ]", "=x" and "extra" do not. The value is not judged here, as
  // config_line escapes it.
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i)
    if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '.') return false;
  return true;
}

// A text shorter than the prefix does not match, so truncated openssl output fails.
bool iequal_prefix(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- values

bool ValidateFingerprintType(unsigned value) { return value <= 2; }

// type is written only on success: 3 returns false and leaves the caller's value as it was.
bool ConvertFingerprintType(unsigned value, FingerprintType& type) {
  if (!ValidateFingerprintType(value)) return false;
  type = static_cast<FingerprintType>(value);
  return true;
}

bool ValidateAlternateNameType(unsigned value) { return value <= 2; }

bool ConvertAlternateNameType(unsigned value, AlternateNameType& type) {
  if (!ValidateAlternateNameType(value)) return false;
  type = static_cast<AlternateNameType>(value);
  return true;
}

// Empty parts are left out, but CN is written even when empty. DE, Example and unit-1 for c, o and
// cn give the lines C=DE, O=Example and CN=unit-1, in the fixed order of the table.
std::string BuildSubject(const std::string& c, const std::string& st, const std::string& l, const std::string& o,
                         const std::string& ou, const std::string& cn) {
  std::string out;
  const std::pair<const char*, const std::string*> parts[] = {{"C", &c}, {"ST", &st}, {"L", &l}, {"O", &o}, {"OU", &ou}};
  for (const auto& [key, value] : parts)
    if (!value->empty()) out += std::string(key) + "=" + *value + "\n";
  return out + "CN=" + cn + "\n";
}

// An empty result means that no extension is wanted: RequestConfiguration then leaves out the
// req_alt_name section and BuildCertRequest the -reqexts option.
std::string BuildAlternateNameString(AlternateNameType type, const std::string& value) {
  if (value.empty()) return std::string();
  if (type == ALT_NAME_IP) return "subjectAltName=critical,IP:" + value;
  if (type == ALT_NAME_DNS) return "subjectAltName=critical,DNS:" + value;
  return std::string();
}

// Blanks go first, then a colon follows every second character unless the text already has one.
// The test on i + 1 keeps a colon off the end, so "AB CD" gives AB:CD.
std::string NormaliseFingerprint(const std::string& text) {
  std::string bare;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) bare += c;
  if (bare.find(':') != std::string::npos) return bare;
  std::string out;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    out += bare[i];
    if (i % 2 == 1 && i + 1 < bare.size()) out += ':';
  }
  return out;
}

SCEPRequestParameters::SCEPRequestParameters(std::string server_uri, FingerprintType fingerprint_type,
                                             std::string fingerprint_text, bool ra_verification,
                                             std::string challenge_password, unsigned retry_period,
                                             std::string subject_text, std::string alt_name, unsigned key_bits,
                                             unsigned renew_days, bool debug_on)
    : serverURI(std::move(server_uri)),
      fingerprintType(fingerprint_type),
      fingerprint(std::move(fingerprint_text)),
      raVerification(ra_verification),
      challengePassword(std::move(challenge_password)),
      retryPeriod(retry_period),
      subject(std::move(subject_text)),
      altName(std::move(alt_name)),
      keyBits(key_bits),
      renewDays(renew_days),
      debug(debug_on) {
  ValidateRetryPeriod();
}

void SCEPRequestParameters::ValidateRetryPeriod() {
  if (retryPeriod < MIN_RETRY_PERIOD) {
    std::cout << "SCEP: retry period set to 15 seconds" << std::endl;
    retryPeriod = MIN_RETRY_PERIOD;
  }
}

// ---------------------------------------------------------------- files

SCEPRequestFileNameStore::SCEPRequestFileNameStore(std::string base) : base_(std::move(base)) {}

std::string SCEPRequestFileNameStore::SscepBaseCertPath(int n) const { return CaFile() + "-" + std::to_string(n); }

// Members count from the root, not from file 0: with two RA certificates member 0 is file -2. The
// counts are set by FixCaCertificateFilenames, which has to run first.
std::string SCEPRequestFileNameStore::CaCertificateSscepOutput(int member) const {
  if (!ZT_ASSERT(member >= 0 && member < caChainCount)) return std::string();
  return SscepBaseCertPath(raCount + member);
}

std::string SCEPRequestFileNameStore::RaCertificateSscepOutput0() const { return SscepBaseCertPath(0); }

// A single RA certificate serves for both signing and encryption, and without one file -0 is the
// root itself.
std::string SCEPRequestFileNameStore::RaCertificateSscepOutput1() const {
  return SscepBaseCertPath(raCount == 2 ? 1 : 0);
}

std::vector<std::string> SCEPRequestFileNameStore::CaCertificateVector() const {
  std::vector<std::string> out;
  for (int k = 0; k < caChainCount; ++k) out.push_back(SscepBaseCertPath(raCount + k));
  return out;
}

// ---------------------------------------------------------------- request

SCEPRequestCB::~SCEPRequestCB() = default;

void SCEPRequestCB::SCEPRequestCBStatusUpdate(SCEPRequest const*, bool, char const*) {}

// Index and subject are taken now because the store can be deleted while the job runs. The thread
// starts in the body, after the members are set, and may report before the constructor has
// returned.
SCEPRequest::SCEPRequest(SCEPRequestCB& callback, std::string const& base_name, SCEPRequestParameters const& params,
                         Certificates::CertificateStore* store)
    : callback_(&callback),
      files_(base_name + address_of(this)),
      params_(params),
      store_(store),
      storeIndex_(store != nullptr ? store->index : -1),
      storeSubject_(store != nullptr ? store->subject : std::string()),
      thread_(new JobThread(this, &SCEPRequest::ThreadMain, true)) {
  started_ = thread_->StartNewThread();
  if (!started_) std::cout << "SCEP: unable to start the request" << std::endl;
}

// The callback goes first, so no new report can begin, and then the thread is told to exit, which
// RunAndWait notices in its next round. SCEPManager calls this with its mutex_ held, so the lock
// order is mutex_ before the job lock.
void SCEPRequest::Cancel() {
  {
    zlb::os::mutex_guard g(thread_->Lock());
    callback_ = nullptr;
  }
  thread_->RequestAllThreadsToExit();
}

void SCEPRequest::AsyncDelete() {
  {
    zlb::os::mutex_guard g(thread_->Lock());
    callback_ = nullptr;
  }
  thread_->AsyncDelete();
}

bool SCEPRequest::MustExit() const { return thread_->ThreadMustExit(); }

// Posts a report: the callback is taken and counted under the job lock, and
// called after it, so the receiver may take its own locks.
SCEPRequestCB* SCEPRequest::TakeCallback() {
  // Counting under the lock closes a gap: the manager's destructor clears the callback under the
  // same lock, so either it sees this report in the count or the job finds null.
  SCEPRequestCB* cb = nullptr;
  {
    zlb::os::mutex_guard g(thread_->Lock());
    cb = callback_;
    if (cb != nullptr) cb->deliveries.fetch_add(1);
  }
  // A job told to exit gives its count back, otherwise the manager's destructor would wait for a
  // delivery that never ends.
  if (cb != nullptr && thread_->ThreadMustExit()) {
    cb->deliveries.fetch_sub(1);
    cb = nullptr;
  }
  return cb;
}

void SCEPRequest::DoStatusUpdate(char const* text) {
  SCEPRequestCB* cb = TakeCallback();
  if (cb == nullptr) return;
  cb->SCEPRequestCBStatusUpdate(this, params_.debug, text);
  // Has to be the last use of cb, because the receiver may be destroyed once the count is back at
  // zero.
  cb->deliveries.fetch_sub(1);
}

void SCEPRequest::DoCallback(bool success, char const* message) {
  SCEPRequestCB* cb = TakeCallback();
  if (cb == nullptr) return;
  // The receiver must be done with these files when it returns, since ThreadMain deletes them
  // right afterwards.
  cb->SCEPRequestCBResult(this, success, params_.debug, message, files_.CaCertificateVector(), files_.KeyFile(),
                          files_.CertFile());
  cb->deliveries.fetch_sub(1);
}

// Callers read the output file on the next line, so they rely on the command having ended.
// RunAndWait puts its long-running programs in the background with '&' instead.
void SCEPRequest::Run(const std::string& command) { runner_.start(command.c_str(), 0, false); }

SCEPRequest::wait_result SCEPRequest::RunAndWait(const std::string& command, const std::string& output) {
  const std::string pid_file = files_.PidFile();
  // A pid left by an earlier run would make the wait follow the wrong process.
  remove_file(pid_file);
  zt::platform::make_parent_dirs(pid_file);
  // The shell writes the program's pid: the wait follows that process, not
  // a command text that quoting would change.
  Run(command + " > " + word(output) + " & echo $! > " + word(pid_file));
  // Failed means neither a process nor a pid file. A quick program that has already ended still
  // leaves its pid file, so it goes on to the loop and counts as finished.
  if (check_process_by_pid_file(pid_file.c_str()) == 0 && !exists(pid_file)) return wait_result::failed;
  for (;;) {
    // Tested before the process, so a cancel wins even if the program ended in the same round. The
    // pid file is removed only after the kill that needs it.
    if (MustExit()) {
      kill_process_by_pid_file(pid_file.c_str(), true);
      remove_file(pid_file);
      return wait_result::cancelled;
    }
    if (check_process_by_pid_file(pid_file.c_str()) == 0) break;
    zt::platform::current_clock().sleep(std::chrono::seconds(1));
    // A simulated clock returns at once: give the program the processor.
    if (zt::platform::current_clock().simulated()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // finished says that the process is gone, not that it succeeded; ThreadMain judges that by the
  // files left behind.
  remove_file(pid_file);
  return wait_result::finished;
}

// Sorts getca's numbered files by position: those before the first self-signed certificate are RA
// certificates, and that one with all that follow is the chain. ra1, ca, other gives raCount 1 and
// caChainCount 2. The walk ends at the first missing number.
bool SCEPRequest::FixCaCertificateFilenames(char const*& error) {
  files_.raCount = 0;
  files_.caChainCount = 0;
  bool found = false;
  for (int n = 0; exists(files_.SscepBaseCertPath(n)); ++n) {
    if (found) {
      ++files_.caChainCount;
      continue;
    }
    const std::string subject_out = short_lived_unique_temp_file();
    const std::string issuer_out = short_lived_unique_temp_file();
    zt::platform::make_parent_dirs(subject_out);
    const std::string file = word(files_.SscepBaseCertPath(n));
    Run("openssl x509 -noout -subject_hash -in " + file + " > " + word(subject_out));
    Run("openssl x509 -noout -issuer_hash -in " + file + " > " + word(issuer_out));
    std::string s, i;
    const bool read = first_line(subject_out, s) && first_line(issuer_out, i);
    remove_file(subject_out);
    remove_file(issuer_out);
    // Equal subject and issuer hashes mark the root. A file that openssl cannot read yields no
    // hash and counts as an RA certificate.
    if (read && !s.empty() && s == i) {
      found = true;
      files_.caChainCount = 1;
    } else {
      ++files_.raCount;
    }
  }
  if (params_.debug)
    std::cout << "SCEP: Found " << files_.raCount << " RA certificates and a " << files_.caChainCount
              << " certificate long chain" << std::endl;
  if (files_.caChainCount == 0) {
    error = "Unable to find a self signed certificate";
    return false;
  }
  // sscep is given one RA file for signing and one for encryption, so there is no place for a
  // third.
  if (files_.raCount > 2) {
    error = "Unexpected number of registation authority certificates";
    return false;
  }
  return true;
}

bool SCEPRequest::CheckFingerprint() {
  const std::string out = files_.OutputFile();
  // The output file is shared by several steps, so an old result has to go before it could pass
  // for this one.
  remove_file(out);
  const char* digest = params_.fingerprintType == FINGERPRINT_MD5 ? " -md5" : " -sha1";
  Run("openssl x509 -noout -fingerprint -in " + word(files_.CaCertificateSscepOutput(0)) + digest + " > " +
      word(out));
  // A given fingerprint is expected with its newline, so one that is cut short fails instead of
  // matching as a prefix. With none given only the label is expected, which shows that openssl
  // could read the root but not which root it is.
  std::string expected;
  if (params_.fingerprintType == FINGERPRINT_SHA1)
    expected = "SHA1 Fingerprint=" + params_.fingerprint + "\n";
  else if (params_.fingerprintType == FINGERPRINT_MD5)
    expected = "MD5 Fingerprint=" + params_.fingerprint + "\n";
  else
    expected = "SHA1 Fingerprint=";
  std::ifstream in(host(out), std::ios::binary);
  if (!in) return false;
  std::string got;
  char piece[FINGERPRINT_PIECE];
  while (got.size() < expected.size()) {
    // A SHA-1 line is 17 + 59 + 1 = 77 bytes, read as 50 and then 27. Nothing past the expected
    // text is read.
    const std::size_t want = std::min(FINGERPRINT_PIECE, expected.size() - got.size());
    in.read(piece, static_cast<std::streamsize>(want));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    got.append(piece, static_cast<std::size_t>(n));
  }
  return iequal_prefix(got, expected);
}

// Judges by openssl's text, which on success is the file name followed by ": OK". The size test
// keeps size() - 4 from wrapping on a short line.
bool SCEPRequest::VerifyCertificate(const std::string& ca_file, const std::string& cert_file) {
  const std::string out = files_.OutputFile();
  remove_file(out);
  Run("openssl verify -CAfile " + word(ca_file) + " " + word(cert_file) + " > " + word(out));
  std::ifstream in(host(out));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, ": OK") == 0) return true;
  }
  return false;
}

// Refuses whatever could add a line or a section. After false the text may be partly built and
// must not be used.
bool SCEPRequest::RequestConfiguration(const SCEPRequestParameters& params, std::string& text) {
  if (has_control_characters(params.challengePassword) || has_control_characters(params.altName)) return false;
  if (!params.altName.empty() && !subject_line(params.altName)) return false;
  text = "[ req ]\nprompt=no\ndistinguished_name = req_distinguished_name\n";
  // The attributes line belongs to [ req ], so it has to be written before any other section
  // header.
  if (!params.challengePassword.empty())
    text += "attributes = req_attributes\n[ req_attributes ]\nchallengePassword=" +
            config_value(params.challengePassword) + "\n";
  text += "[ req_distinguished_name ]\n";
  std::size_t start = 0;
  while (start < params.subject.size()) {
    // Without a final newline end becomes the size, and start then moves one past it, which ends
    // the loop.
    std::size_t end = params.subject.find('\n', start);
    if (end == std::string::npos) end = params.subject.size();
    std::string line = params.subject.substr(start, end - start);
    if (has_control_characters(line)) return false;
    // The stores' subjects come as "C=DE, O=Example": blanks around a
    // component are not part of it.
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) {
      start = end + 1;
      continue;
    }
    if (!subject_line(line)) return false;
    text += config_line(line) + "\n";
    start = end + 1;
  }
  text += "\n";
  // Depends on the same test as -reqexts in BuildCertRequest; if the two came apart, openssl would
  // be sent to a section that is not there.
  if (!params.altName.empty()) text += "[ req_alt_name ]\n" + config_line(params.altName) + "\n";
  return true;
}

bool SCEPRequest::BuildCertRequest(char const*& error) {
  std::string tmp = host("/tmp/tmp.scep.XXXXXX");
  zt::platform::make_parent_dirs("/tmp/tmp.scep.XXXXXX");
  // mkstemp writes the chosen name over the X's, so it needs a writable copy with a closing zero
  // byte. The file it creates is owner-only, which matters because it holds the challenge
  // password.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (!ZT_ASSERT(fd >= 0)) {
    error = "Unable to open temp file";
    return false;
  }
  const std::string config(name.data());
  std::string text;
  const bool ok = RequestConfiguration(params_, text);
  // Refused parameters and a failed write end alike, with the file removed and one message.
  bool written = ok;
  if (ok) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        written = false;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!written) {
    ::unlink(config.c_str());
    error = "Unable to build certificate request - check parameters";
    return false;
  }
  // The key is owner-only before openssl writes it.
  write_private_file(files_.KeyFile(), "");
  char bits[16];
  // A stored 1024 becomes 2048, while 4096 stays.
  std::snprintf(bits, sizeof bits, " %u", std::max(params_.keyBits, MIN_KEY_BITS));
  Run("openssl genrsa -out " + word(files_.KeyFile()) + bits);
  // config is already a host path, so it is only quoted; word would map it a second time.
  std::string command = "openssl req -sha256 -new -key " + word(files_.KeyFile()) + " -out " +
                        word(files_.CsrFile()) + " -config " + EscapeShellCharacters(config);
  if (!params_.altName.empty()) command += " -reqexts req_alt_name";
  // Success is not judged here: ThreadMain looks for the request file afterwards.
  Run(command);
  ::unlink(config.c_str());
  return true;
}

// sscep reads this itself, so the paths are host paths without shell quoting. A renewal adds the
// store's present certificate and key to sign with, found through the saved index and not through
// the store.
std::string SCEPRequest::EnrolmentConfiguration() const {
  std::string text = "URL " + params_.serverURI + "\n";
  text += "CACertFile " + host(files_.RaCertificateSscepOutput0()) + "\n";
  text += "EncCertFile " + host(files_.RaCertificateSscepOutput1()) + "\n";
  text += "CertReqFile " + host(files_.CsrFile()) + "\n";
  text += "PrivateKeyFile " + host(files_.KeyFile()) + "\n";
  text += "PollInterval " + std::to_string(params_.retryPeriod) + "\n";
  if (store_ != nullptr) {
    text += "SignCertFile " + host(Certificates::Manager::StorePath(Certificates::Manager::PUBLIC_CERT_NAME,
                                                                     storeIndex_)) + "\n";
    text += "SignKeyFile " + host(Certificates::Manager::StorePath(Certificates::Manager::PRIVATE_KEY_NAME,
                                                                    storeIndex_)) + "\n";
  }
  return text;
}

void SCEPRequest::Cleanup() {
  remove_file(files_.ConfigFile());
  remove_file(files_.OutputFile());
  remove_file(files_.CaFile());
  remove_file(files_.PidFile());
  // Every file sscep received, counted or not.
  for (int n = 0; exists(files_.SscepBaseCertPath(n)); ++n) remove_file(files_.SscepBaseCertPath(n));
  remove_file(files_.CsrFile());
  remove_file(files_.CertFile());
  remove_file(files_.KeyFile());
}

// Runs on the job's own thread. The loop makes a single pass, so that a break leaves with message
// set and success false. Each way out reports first and cleans up second, because the receiver
// still needs the files.
void SCEPRequest::ThreadMain(JobThread&) {
  const char* message = "Certificate Loaded";
  bool success = false;
  const std::string out = files_.OutputFile();
  // Values that would leave their shell word or their configuration line.
  const bool values_ok = !has_control_characters(params_.serverURI);
  // Leftovers under the same names would be taken for new results: an old -0 file would count as a
  // CA certificate, an old certificate file as a successful enrolment.
  Cleanup();
  do {
    if (!values_ok) {
      message = "Unable to build certificate request - check parameters";
      break;
    }
    DoStatusUpdate("Requesting the CA Certificate");
    remove_file(out);
    zt::platform::make_parent_dirs(out);
    wait_result w = RunAndWait("sscep getca -c " + word(files_.CaFile()) + " -u " +
                                   EscapeShellCharacters(params_.serverURI),
                               out);
    // Only a cancel is told apart here. A program that failed or did not start shows up in the
    // next step, as no root found.
    if (w == wait_result::cancelled) {
      message = "Cancelled";
      break;
    }
    if (params_.debug) {
      std::cout << "SCEP: downloaded CA certificate" << std::endl;
      print_file(out);
    }
    if (!FixCaCertificateFilenames(message)) break;
    if (!CheckFingerprint()) {
      message = "Bad server fingerprint";
      break;
    }
    // The chain judges the RA certificates only after its root has passed CheckFingerprint.
    if (params_.raVerification) {
      const std::string chain = short_lived_unique_temp_file();
      std::string command = "cat ";
      for (const std::string& f : files_.CaCertificateVector()) command += word(f) + " ";
      Run(command + "> " + word(chain));
      const bool ok = VerifyCertificate(chain, files_.RaCertificateSscepOutput0()) &&
                      VerifyCertificate(chain, files_.RaCertificateSscepOutput1());
      remove_file(chain);
      if (!ok) {
        message = "RA certificate verification failed";
        break;
      }
    }
    if (MustExit()) {
      message = "Cancelled";
      break;
    }
    DoStatusUpdate("Building certificate request");
    if (!BuildCertRequest(message)) break;
    if (MustExit()) {
      message = "Cancelled";
      break;
    }
    if (!exists(files_.CsrFile())) {
      message = "Unable to build certificate request - check parameters";
      break;
    }
    DoStatusUpdate("Requesting certificate");
    remove_file(out);
    if (!write_private_file(files_.ConfigFile(), EnrolmentConfiguration())) {
      ZT_ASSERT(false);
      message = "Unable to write the enrolment configuration";
      break;
    }
    w = RunAndWait("sscep enroll -f " + word(files_.ConfigFile()) + " -l " + word(files_.CertFile()), out);
    if (w == wait_result::cancelled) {
      message = "Cancelled";
      break;
    }
    if (params_.debug) {
      std::cout << "SCEP: download certificate" << std::endl;
      print_file(out);
    }
    // The file decides, not the exit status; Cleanup removed any older one before the job began.
    if (!exists(files_.CertFile())) {
      message = "Failed to receive the new certificate";
      break;
    }
    if (MustExit()) {
      message = "Cancelled";
      break;
    }
    success = true;
  } while (false);
  DoCallback(success, message);
  Cleanup();
}

// ---------------------------------------------------------------- manager

SCEPManager::SCEPManager(arena& a) : SCEPManager(a.certificates) {}

// The certificate manager has to outlive this object, whose destructor calls it again.
SCEPManager::SCEPManager(Certificates::Manager& certificates) : certificates_(certificates) {
  certificates_.set_scep(this);
}

SCEPManager::~SCEPManager() {
  certificates_.set_scep(nullptr);
  {
    zlb::os::mutex_guard g(mutex_);
    if (request_ != nullptr) request_->AsyncDelete();
    request_ = nullptr;
    // Nobody is left to take a renewal's certificate.
    for (SCEPRequest* r : renewals_) r->AsyncDelete();
    renewals_.clear();
  }
  // A report taken before the callbacks were cleared is still on its way.
  while (deliveries.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// False means only that a request is already running. If the thread cannot start the call still
// returns true, and the failure is read from the status.
bool SCEPManager::CertificateRequest(SCEPRequestParameters const& params) {
  zlb::os::mutex_guard g(mutex_);
  if (request_ != nullptr) return false;
  // Built with mutex_ held: a report from the new thread waits for the mutex until request_ is
  // set. Without that it would match no request and be dropped.
  auto* r = new SCEPRequest(*this, "/tmp/scep.request", params, nullptr);
  if (!r->Started()) {
    r->AsyncDelete();
    status_.status = SCEPStatus::STATUS_FAILED;
    status_.message = "Unable to start the request";
    return true;
  }
  request_ = r;
  status_.status = SCEPStatus::STATUS_IN_PROGRESS;
  status_.message = "In progress";
  return true;
}

void SCEPManager::CancelRequest() {
  zlb::os::mutex_guard g(mutex_);
  if (request_ == nullptr) return;
  request_->Cancel();
  request_->AsyncDelete();
  // Cleared under the same lock that sets the status, so a late report matches nothing and cannot
  // overwrite the cancel's message.
  request_ = nullptr;
  status_.status = SCEPStatus::STATUS_FAILED;
  status_.message = "Request cancelled";
}

bool SCEPManager::CertificateRenewal(Certificates::CertificateStore* store) {
  if (!ZT_ASSERT(store != nullptr)) return false;
  SCEPRequestParameters params = store->BuildSCEPRequestParameters();
  params.ValidateRetryPeriod();
  zlb::os::mutex_guard g(mutex_);
  for (SCEPRequest* r : renewals_) {
    // One renewal per store; different stores can renew side by side, and next to an operator's
    // request.
    if (r->Store() == store) {
      std::cout << "SCEP: certificate renewal already in progress for subject " << store->subject << std::endl;
      return false;
    }
  }
  std::cout << "SCEP: certificate renewal requested for subject " << store->subject << std::endl;
  char prefix[RENEW_BASE_MAX + 1];
  // Store 3 gives "/tmp/scep.renew3", to which the request adds its own address.
  std::snprintf(prefix, sizeof prefix, "/tmp/scep.renew%d", store->index);
  auto* r = new SCEPRequest(*this, prefix, params, store);
  if (!r->Started()) {
    r->AsyncDelete();
    return false;
  }
  renewals_.insert(r);
  return true;
}

void SCEPManager::CancelRenewal(Certificates::CertificateStore const* store) {
  zlb::os::mutex_guard g(mutex_);
  for (auto it = renewals_.begin(); it != renewals_.end(); ++it) {
    // The pointer is only compared. A store has at most one renewal, so the first match is enough,
    // and the loop must stop there because erase invalidates the iterator.
    if ((*it)->Store() != store) continue;
    std::cout << "SCEP: certificate renewal cancelled for subject " << (*it)->StoreSubject() << std::endl;
    (*it)->Cancel();
    (*it)->AsyncDelete();
    renewals_.erase(it);
    return;
  }
}

// Turns false when the result is taken up, before ReplaceCertificate has run, so false does not
// mean that the new certificate is in place.
bool SCEPManager::OutstandingRenewal(Certificates::CertificateStore const* store) {
  zlb::os::mutex_guard g(mutex_);
  for (SCEPRequest* r : renewals_)
    if (r->Store() == store) return true;
  return false;
}

bool SCEPManager::OutstandingRequest() {
  zlb::os::mutex_guard g(mutex_);
  return request_ != nullptr;
}

int SCEPManager::StatusLastRequest() {
  zlb::os::mutex_guard g(mutex_);
  return status_.status;
}

std::string SCEPManager::MessageLastRequest() {
  zlb::os::mutex_guard g(mutex_);
  return status_.message;
}

// A request found in neither place was cancelled, and its text is dropped. Renewals are at most
// logged, since status_ belongs to the operator's request.
void SCEPManager::SCEPRequestCBStatusUpdate(SCEPRequest const* request, bool debug, char const* text) {
  zlb::os::mutex_guard g(mutex_);
  if (request == request_) {
    if (debug) std::cout << "SCEP: " << text << std::endl;
    status_.status = SCEPStatus::STATUS_IN_PROGRESS;
    status_.message = text;
    return;
  }
  for (SCEPRequest* r : renewals_) {
    if (r != request) continue;
    if (debug) std::cout << "SCEP: certificate renewal " << r->StoreSubject() << ": " << text << std::endl;
    return;
  }
}

void SCEPManager::SCEPRequestCBResult(SCEPRequest* request, bool success, bool, char const* message,
                                      std::vector<std::string> const& ca_files, std::string const& key_file,
                                      std::string const& cert_file) {
  bool operator_request = false;
  {
    // Taken out of the books first: a cancel from here on finds nothing, and
    // the store work below runs without this mutex.
    zlb::os::mutex_guard g(mutex_);
    // Whoever takes the request out of the books also disposes of it. A request found in neither
    // place was removed by a cancel that has called AsyncDelete already, so the early return must
    // not do so again.
    if (request == request_) {
      operator_request = true;
      request_ = nullptr;
    } else if (renewals_.erase(request) == 0) {
      // Cancelled while its report was on the way.
      return;
    }
  }
  std::string text = message != nullptr ? message : "";
  if (operator_request) {
    int index = -1;
    if (success) {
      char const* error = nullptr;
      index = certificates_.ImportCertificate(ca_files, key_file, cert_file, "", request->Parameters(), error);
      if (index < 0 && error != nullptr) text = error;
    }
    {
      // Set only after the import, so a caller who reads success finds the store already there.
      zlb::os::mutex_guard g(mutex_);
      if (index >= 0) {
        status_.status = SCEPStatus::STATUS_SUCCEEDED;
        status_.message = text;
      } else {
        status_.status = SCEPStatus::STATUS_FAILED;
        status_.message = text;
      }
    }
    if (index >= 0)
      std::cout << "SCEP: certificate imported" << std::endl;
    else
      std::cout << "SCEP: failed to import certificate: " << text << std::endl;
  } else {
    bool done = false;
    if (success) {
      char const* error = nullptr;
      // Works by the index saved at the start. The job's own message stays as the reason unless
      // the replacement gives another.
      done = certificates_.ReplaceCertificate(request->StoreIndex(), ca_files, key_file, cert_file, "", error);
      if (!done && error != nullptr) text = error;
    }
    if (done)
      std::cout << "SCEP: certificate " << request->StoreSubject() << " has been renewed" << std::endl;
    else
      std::cout << "SCEP: failed to renew certificate " << request->StoreSubject() << ": " << text << std::endl;
  }
  // This is the job's own thread, which still has to return through DoCallback to Cleanup, so a
  // plain delete here would destroy the object while it is in use.
  request->AsyncDelete();
}

}  // namespace zt::qnv::scep
