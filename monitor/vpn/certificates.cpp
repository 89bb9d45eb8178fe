// The certificate stores and their manager.
#include "monitor/vpn/certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/release.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "platform/system-clock.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::Certificates {

namespace {

constexpr mode_t FILE_MODE = 0600;  // keys and certificates: owner only
// ScanP12 appends "." and the store index, so store 2 reads its result from "/tmp/vpn-c-ss.2" and
// each index has its own file.
constexpr const char* PARSER_OUTPUT = "/tmp/vpn-c-ss";
// ReadConfigurationFile switches on the position in this array, so the order here, its case
// numbers and its loop bound of 7 must change together, along with the names SaveConfigurationFile
// writes.
constexpr const char* SETTING_KEYS[] = {"scepServerURI",        "scepServerFingerprintType", "scepServerFingerprint",
                                        "scepDoRAVerification", "scepAltName",               "renewDaysBeforeExpiry",
                                        "debug"};

// Paths stay in unit form until just before a system call, a stream or a shell command, where this
// maps them. make_parent_dirs, open_for_writing and write_private_file are handed the unmapped
// form.
std::string host(const std::string& unit) { return zt::platform::unit_path(unit); }

// lstat does not follow links, so a symlink whose target is gone still counts as existing.
// RemoveCALinks needs that: after a chain file has moved away, its link dangles but must still be
// found and removed.
bool exists(const std::string& unit) {
  struct stat st;
  return ::lstat(host(unit).c_str(), &st) == 0;
}

// The result is ignored, so removing a file that is not there is harmless. The cleanup paths below
// rely on this and do not check first.
void remove_file(const std::string& unit) { ::unlink(host(unit).c_str()); }

// The whole file, or nothing when it cannot be read.
bool read_lines(const std::string& unit, std::vector<std::string>& lines) {
  std::ifstream in(host(unit));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Without this, a file with CRLF endings would fail exact comparisons such as the "1" that
    // ReadParserOutput expects on its first line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}


// Text that does not start with a digit gives 0. strtoul alone would accept a sign and turn "-1"
// into a huge number. Trailing text is ignored, so "12abc" gives 12.
unsigned long to_unsigned(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  return std::strtoul(text.c_str(), nullptr, 10);
}

// "Dec 27 07:17:16 2026 GMT": the validity dates are GMT whatever the zone.
bool parse_gmt(const std::string& text, std::int64_t& seconds) {
  struct tm t {};
  const char* end = ::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &t);
  if (end == nullptr) return false;
  // timegm reads the fields as GMT, where mktime would shift them by the local zone. "Jan 1
  // 00:00:10 1970 GMT" gives 10. On a failed parse the caller's value is left untouched.
  seconds = static_cast<std::int64_t>(::timegm(&t));
  return true;
}

std::int64_t now_seconds() {
  timeval tv{};
  zt::platform::get_time_of_day(tv);
  return static_cast<std::int64_t>(tv.tv_sec);
}

// Midnight GMT of the build day, or 0 when the date text does not parse. AdjustTime tests for that
// 0 before using the value as a limit.
std::int64_t build_seconds() {
  struct tm t {};
  if (::strptime(build_date(), "%b %d %Y", &t) == nullptr) return 0;
  return static_cast<std::int64_t>(::timegm(&t));
}

// The rest of the line behind the first occurrence of the marker: "Issuer: O=Lab" with marker
// "Issuer: " gives "O=Lab". An absent marker gives an empty string.
std::string after(const std::string& line, const char* marker) {
  size_t at = line.find(marker);
  return at == std::string::npos ? std::string() : line.substr(at + std::strlen(marker));
}

}  // namespace

// Copies in blocks of up to 1024 bytes and reports failure for any open, mode, read, write or
// close error. A failed copy can leave a partial target behind, which the callers clear by
// deleting the store's files.
bool CopyFile(const std::string& source, const std::string& target) {
  int in = ::open(host(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 1) {
    if (in >= 0) ::close(in);
    return false;
  }
  zt::platform::make_parent_dirs(target);
  int out = open_for_writing(target, true, FILE_MODE);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // A file that was there keeps no wider mode than its owner's.
  if (::fchmod(out, FILE_MODE) != 0) {
    ::close(in);
    ::close(out);
    return false;
  }
  bool ok = true;
  char block[1024];
  for (;;) {
    ssize_t n = ::read(in, block, sizeof block);
    // A signal that interrupts the read is no error; the same block is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!zlb::os::write_all(out, block, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // close comes first in the expression so that the descriptor is released even when ok is already
  // false. Its result counts because some file systems report a failed write only at close.
  return ::close(out) == 0 && ok;
}

// ---------------------------------------------------------------- store

CertificateStore::CertificateStore(int i) : index(i) {}

// Base path, name, "." and index are joined with no separator added between the first two, so for
// index 2 the file name ends in ".2". The link code differs: it puts a "/" after
// CERTIFICATE_CA_PATH itself.
std::string Manager::StorePath(char const* name, int index) {
  return std::string(Manager::CERTIFICATE_BASE_PATH) + name + "." + std::to_string(index);
}

std::string CertificateStore::Path(CertType type) const {
  // Indexed by CertType, so the order must follow the enum. A type outside P12_CERT to AUX_DATA
  // gets an empty path instead of reading past the array.
  static constexpr const char* names[] = {Manager::P12_CERT_NAME, Manager::PUBLIC_CERT_NAME,
                                          Manager::PRIVATE_KEY_NAME, Manager::CA_CERT_NAME,
                                          Manager::TLS_AUTH_NAME, Manager::AUX_DATA_NAME};
  if (type < P12_CERT || type > AUX_DATA) return std::string();
  return Manager::StorePath(names[type], index);
}

bool CertificateStore::Contains(CertType type) const { return exists(Path(type)); }

// The flag comes from the last parser output read, so the file is checked again in case it has
// gone since.
bool CertificateStore::ContainsP12CAOnly() const { return p12CAOnly && Contains(P12_CERT); }

// Member 0 has the plain CA path and later ones add their number: for store 2 the names end in
// ".2", ".2.1", ".2.2". Loops over a chain stop at the first missing member, so the numbers must
// have no gaps.
std::string CertificateStore::ChainPath(int member) const {
  std::string p = Path(CA_CERT);
  return member == 0 ? p : p + "." + std::to_string(member);
}

std::string CertificateStore::ScanRecordPath() const { return Manager::StorePath(SCAN_RECORD_NAME, index); }

// A PKCS#12 file takes precedence over a separate public certificate. Only the latter is checked
// against the store's CA; for the former issuedByStoreCA stays true. The CA links are rebuilt only
// after success, and error is set only on failure.
bool CertificateStore::Scan(const std::string& password, char const*& error) {
  bool ok;
  issuedByStoreCA = true;
  if (Contains(P12_CERT)) {
    ok = ScanP12(password, error);
  } else if (Contains(PUBLIC_CERT)) {
    ok = ScanPublicCertificate(Path(PUBLIC_CERT).c_str(), error);
    if (ok) issuedByStoreCA = IssuedByStoreCA();
  } else {
    error = "Unable to open certificate";
    ok = false;
  }
  if (ok) RefreshCALinks();
  return ok;
}

// Expects one value a line: "1", the CA-only flag, issuer, subject, common name, then both
// validity dates in seconds. ImportCertificate writes its scan record in the same layout, so Init
// can read that back here. Fields are assigned only after the checks, so a refused file leaves the
// store unchanged.
bool CertificateStore::ReadParserOutput(const std::string& file, char const*& error) {
  std::vector<std::string> lines;
  if (!read_lines(file, lines)) {
    error = "Unable to open Cert-Parser output file";
    return false;
  }
  if (lines.empty() || lines[0] != "1") {
    std::cout << "Cert-Parser output file is invalid" << std::endl;
    error = "Cert-Parser output file is invalid";
    return false;
  }
  if (lines.size() < 5) {
    std::cout << "Not enough information in CertParser output" << std::endl;
    error = "Not enough information in CertParser output";
    return false;
  }
  p12CAOnly = std::strtol(lines[1].c_str(), nullptr, 10) != 0;
  issuer = lines[2];
  subject = lines[3];
  commonName = lines[4];
  // The two dates may be missing and then become 0. ValidityWarning takes a notAfter of 0 as no
  // known expiry.
  notBefore = lines.size() > 5 ? std::strtoll(lines[5].c_str(), nullptr, 10) : 0;
  notAfter = lines.size() > 6 ? std::strtoll(lines[6].c_str(), nullptr, 10) : 0;
  return true;
}

// The parser's exit status is not consulted; success is judged by the output file alone, through
// ReadParserOutput.
bool CertificateStore::ScanP12(const std::string& password, char const*& error) {
  const std::string output = std::string(PARSER_OUTPUT) + "." + std::to_string(index);
  // Clears any result of an earlier run, so that a parser that does not start cannot be answered
  // by old data.
  remove_file(output);
  zt::platform::make_parent_dirs(output);
  // The password never reaches a command line: the reader takes it on
  // descriptor 3 from a private file that is gone once it has run.
  if (has_control_characters(password)) {
    error = "Unable to open Cert-Parser output file";
    return false;
  }
  std::string pass_file;
  std::string command = "cert-parser " + EscapeShellCharacters(host(Path(P12_CERT))) + " " +
                        EscapeShellCharacters(host(Manager::CERTIFICATE_BASE_PATH));
  // An empty password adds no option at all; otherwise the shell opens the private file as
  // descriptor 3 and the command line shows only the file's path.
  if (!password.empty()) {
    pass_file = short_lived_unique_temp_file();
    if (!write_private_file(pass_file, password)) {
      remove_file(pass_file);
      error = "Unable to open Cert-Parser output file";
      return false;
    }
    command += " --pass-fd 3 3<" + EscapeShellCharacters(host(pass_file));
  }
  command += " > " + EscapeShellCharacters(host(output));
  runner.start(command.c_str(), 0, false);
  // Both this removal and the read that follows need start() to return only after the command has
  // ended.
  if (!pass_file.empty()) remove_file(pass_file);
  bool ok = ReadParserOutput(output, error);
  remove_file(output);
  return ok;
}

// Reads the text form that openssl prints and counts the fields it recognises: subject, common
// name, issuer and the two dates.
bool CertificateStore::ScanPublicCertificateFile(char const* file) {
  std::vector<std::string> lines;
  if (!read_lines(file, lines)) {
    std::cout << "Unable to open certificate file" << std::endl;
    return false;
  }
  int found = 0;
  for (const std::string& line : lines) {
    // The colon and space matter: they keep the "Subject Public Key Info:" line of the dump from
    // being taken for the subject.
    if (line.find("Subject: ") != std::string::npos) {
      subject = after(line, "Subject: ");
      ++found;
      if (line.find("CN=") != std::string::npos) {
        commonName = after(line, "CN=");
        ++found;
      }
    }
    if (line.find("Issuer: ") != std::string::npos) {
      issuer = after(line, "Issuer: ");
      ++found;
    }
    if (line.find("Not Before: ") != std::string::npos && parse_gmt(after(line, "Not Before: "), notBefore))
      ++found;
    // openssl pads this label with a space before the colon to line it up with "Not Before", so
    // the marker must carry that space too.
    if (line.find("Not After : ") != std::string::npos && parse_gmt(after(line, "Not After : "), notAfter))
      ++found;
  }
  // A complete dump scores 5. Four is enough, so a certificate whose subject has no CN still
  // passes with subject, issuer and both dates.
  return found >= 4;
}

bool CertificateStore::ScanPublicCertificate(char const* file, char const*& error) {
  // Only a certificate openssl parses makes a store: the names and dates
  // come from openssl's dump of it, never from the file's own text, which
  // anyone can write to look like such a dump.
  const std::string dump = short_lived_unique_temp_file();
  zt::platform::make_parent_dirs(dump);
  const std::string command = "openssl x509 -noout -text -in " + EscapeShellCharacters(host(file)) + " > " +
                              EscapeShellCharacters(host(dump));
  runner.start(command.c_str(), 0, false);
  // A file openssl cannot parse leaves an empty dump, which scores 0 here; that is why the
  // command's exit status need not be looked at.
  bool ok = ScanPublicCertificateFile(dump.c_str());
  remove_file(dump);
  if (!ok) error = "Unable to parse enough data from certificates";
  return ok;
}

// Derives the public key from the certificate and from the private key and compares the two texts
// line by line. With either file absent there is nothing to compare and the answer is true, as for
// a store that holds only a PKCS#12 file.
bool CertificateStore::KeyMatches(char const*& error) {
  if (!Contains(PUBLIC_CERT) || !Contains(PRIVATE_KEY)) return true;
  const std::string from_cert = short_lived_unique_temp_file();
  const std::string from_key = short_lived_unique_temp_file();
  zt::platform::make_parent_dirs(from_cert);
  runner.start(("openssl x509 -noout -pubkey -in " + EscapeShellCharacters(host(Path(PUBLIC_CERT))) + " > " +
                EscapeShellCharacters(host(from_cert)))
                   .c_str(),
               0, false);
  // An encrypted key is not opened: no password goes on a command line.
  runner.start(("openssl pkey -pubout -passin pass: -in " + EscapeShellCharacters(host(Path(PRIVATE_KEY))) +
                " > " + EscapeShellCharacters(host(from_key)) + " 2>/dev/null")
                   .c_str(),
               0, false);
  std::vector<std::string> a, b;
  // If both commands failed, both outputs would be empty and equal, so an empty certificate side
  // counts as a mismatch. A key that needs a passphrase yields no output and ends as a mismatch
  // too.
  const bool ok = read_lines(from_cert, a) && read_lines(from_key, b) && !a.empty() && a == b;
  remove_file(from_cert);
  remove_file(from_key);
  if (!ok) error = "The private key does not match the certificate";
  return ok;
}

// Answers true whenever the question cannot be put: no certificate, no CA, or no file to write the
// chain to. False therefore means that openssl did not verify the certificate, and it leads to a
// warning, not to a refused store.
bool CertificateStore::IssuedByStoreCA() {
  if (!Contains(PUBLIC_CERT) || !Contains(CA_CERT)) return true;
  // Every chain member in one file: the certificate may be issued by any of
  // them (-partial_chain), and its dates are judged apart (-no_check_time).
  const std::string chain = short_lived_unique_temp_file();
  std::string text;
  for (int k = 0; exists(ChainPath(k)); ++k) {
    std::ifstream in(host(ChainPath(k)), std::ios::binary);
    std::ostringstream member;
    member << in.rdbuf();
    text += member.str();
    // A member without a final newline would run its END line into the next BEGIN line, and
    // openssl could not read the joined file.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  if (!write_private_file(chain, text)) {
    remove_file(chain);
    return true;
  }
  const std::string command = "openssl verify -no_check_time -partial_chain -CAfile " +
                              EscapeShellCharacters(host(chain)) + " " +
                              EscapeShellCharacters(host(Path(PUBLIC_CERT))) + " > /dev/null 2>&1";
  runner.start(command.c_str(), 0, false);
  // openssl verify exits with 0 only when the certificate checks out. Its output is discarded, so
  // this status is the whole answer.
  const bool issued = runner.get_retval() == 0;
  remove_file(chain);
  return issued;
}

// Returns the findings joined by ", ", or an empty string when there are none. With notBefore 100
// and notAfter 200, a now of 99 gives "not yet valid", 200 gives nothing and 201 gives "expired".
std::string CertificateStore::ValidityWarning(std::int64_t now) const {
  std::string out;
  auto add = [&out](const char* text) { out += (out.empty() ? "" : ", ") + std::string(text); };
  if (notAfter != 0 && now > notAfter) add("expired");
  if (now < notBefore) add("not yet valid");
  if (!issuedByStoreCA) add("not issued by the store's CA certificate");
  return out;
}

// Walks the link names themselves rather than the chain files, so links are found even when the
// chain is shorter than before or gone. The naming must match RefreshCALinks exactly.
void CertificateStore::RemoveCALinks() {
  for (int k = 0;; ++k) {
    char link[64];
    int n = k == 0 ? std::snprintf(link, sizeof link, "%s/%s.%d", Manager::CERTIFICATE_CA_PATH,
                                   Manager::CA_CERT_NAME, index)
                   : std::snprintf(link, sizeof link, "%s/%s.%d.%d", Manager::CERTIFICATE_CA_PATH,
                                   Manager::CA_CERT_NAME, index, k);
    // A truncated name would point at some other file, so the walk stops rather than remove it.
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) return;
    if (!exists(link)) return;
    remove_file(link);
  }
}

// Old links go first because symlink fails on an existing name, and because a chain that shrank
// from three members to one would otherwise leave two links pointing nowhere.
void CertificateStore::RefreshCALinks() {
  RemoveCALinks();
  for (int k = 0; exists(ChainPath(k)); ++k) {
    char link[64];
    int n = k == 0 ? std::snprintf(link, sizeof link, "%s/%s.%d", Manager::CERTIFICATE_CA_PATH,
                                   Manager::CA_CERT_NAME, index)
                   : std::snprintf(link, sizeof link, "%s/%s.%d.%d", Manager::CERTIFICATE_CA_PATH,
                                   Manager::CA_CERT_NAME, index, k);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) break;  // names never grow that long
    zt::platform::make_parent_dirs(link);
    if (::symlink(host(ChainPath(k)).c_str(), host(link).c_str()) != 0)
      std::cout << "Unable to create symlink for ca certificate " << index << " chainNumber " << k << " : "
                << std::strerror(errno) << std::endl;
  }
}

// Removes everything kept under this index, settings and scan record included, and tolerates files
// that are absent. The object in memory is unchanged; Manager::Forget drops it afterwards.
void CertificateStore::Delete() {
  remove_file(Path(P12_CERT));
  remove_file(Path(PUBLIC_CERT));
  remove_file(Path(PRIVATE_KEY));
  remove_file(Path(TLS_AUTH));
  RemoveCALinks();
  for (int k = 0; exists(ChainPath(k)); ++k) remove_file(ChainPath(k));
  remove_file(Path(AUX_DATA));
  remove_file(ScanRecordPath());
}

// Sets the fields in memory first and then writes them all to the AUX_DATA file, one "name value"
// pair a line, for ReadConfigurationFile to load. If the write fails, the new values still hold in
// memory.
void CertificateStore::SaveConfigurationFile(const std::string& uri, scep::FingerprintType fp_type,
                                             const std::string& fingerprint, bool ra_verification,
                                             const std::string& alt_name, unsigned renew_days, bool dbg) {
  scepServerURI = uri;
  scepServerFingerprintType = fp_type;
  scepServerFingerprint = fingerprint;
  scepDoRAVerification = ra_verification;
  scepAltName = alt_name;
  renewDaysBeforeExpiry = renew_days;
  debug = dbg;
  // One setting a line: a line break inside a value would start another.
  auto one_line = [](std::string s) {
    for (char& c : s)
      if (c == '\n' || c == '\r') c = ' ';
    return s;
  };
  std::ostringstream text;
  text << "scepServerURI " << one_line(scepServerURI) << "\n"
       << "scepServerFingerprintType " << static_cast<int>(scepServerFingerprintType) << "\n"
       << "scepServerFingerprint " << one_line(scepServerFingerprint) << "\n"
       << "scepDoRAVerification " << (scepDoRAVerification ? 1 : 0) << "\n"
       << "scepAltName " << one_line(scepAltName) << "\n"
       << "renewDaysBeforeExpiry " << renewDaysBeforeExpiry << "\n"
       << "debug " << (debug ? 1 : 0) << "\n";
  if (!write_private_file(Path(AUX_DATA), text.str())) {
    ZT_ASSERT(false);
    std::cout << "CERT: Unable to create certificate configuration for index " << index << std::endl;
  }
}

void CertificateStore::ReadConfigurationFile() {
  // Every setting returns to its default first, so a missing file or a missing line leaves a
  // defined value instead of an old one.
  scepServerURI.clear();
  scepServerFingerprintType = scep::FINGERPRINT_NONE;
  scepServerFingerprint.clear();
  scepDoRAVerification = false;
  scepAltName.clear();
  renewDaysBeforeExpiry = 0;
  debug = false;
  std::vector<std::string> lines;
  if (!read_lines(Path(AUX_DATA), lines)) {
    std::cout << "CERT: Unable to open certificate configuration for index " << index << std::endl;
    return;
  }
  for (const std::string& line : lines) {
    for (int k = 0; k < 7; ++k) {
      // The trailing space makes the match whole-word. Without it "scepServerFingerprint" would
      // also match a line that starts with "scepServerFingerprintType".
      const std::string key = std::string(SETTING_KEYS[k]) + " ";
      if (line.compare(0, key.size(), key) != 0) continue;
      const std::string value = line.substr(key.size());
      switch (k) {
        case 0: scepServerURI = value; break;
        case 1: {
          unsigned long t = to_unsigned(value);
          // A number above 2 is not cast to the enum; the type then stays FINGERPRINT_NONE.
          if (t <= 2) scepServerFingerprintType = static_cast<scep::FingerprintType>(t);
          break;
        }
        case 2: scepServerFingerprint = value; break;
        case 3: scepDoRAVerification = to_unsigned(value) != 0; break;
        case 4: scepAltName = value; break;
        case 5: renewDaysBeforeExpiry = static_cast<unsigned>(to_unsigned(value)); break;
        case 6: debug = to_unsigned(value) != 0; break;
      }
      // The breaks inside the switch leave only the switch. This one ends the search over the
      // names once a line has been matched.
      break;
    }
  }
}

void CertificateStore::EditConfigurationFile(unsigned renew_days, bool dbg) {
  // The SCEP fields are passed back as references to themselves, so inside the call they are
  // self-assignments, which std::string allows. Only the renewal days and the debug flag change.
  SaveConfigurationFile(scepServerURI, scepServerFingerprintType, scepServerFingerprint, scepDoRAVerification,
                        scepAltName, renew_days, dbg);
  runner.start("/bin/flatfsd -s", 0, false);
}

bool CertificateStore::RenewNow() const {
  if (scepServerURI.empty() || renewDaysBeforeExpiry == 0) return false;
  // Due once the time left is within the window: with 10 days that is 864000 seconds or less. An
  // expired certificate gives a negative difference and stays due. The 64-bit factor keeps a large
  // day count from overflowing.
  return notAfter - now_seconds() <= static_cast<std::int64_t>(86400) * renewDaysBeforeExpiry;
}

// One component a line with a closing newline: "C=US,O=Lab,CN=unit" becomes three lines.
std::string CertificateStore::SubjectInOpenSSLFormat() const {
  std::string out;
  for (char c : subject) out += c == ',' ? '\n' : c;
  return out + "\n";
}

// Rebuilds a request from the saved settings and the scanned subject, the counterpart of the
// ImportCertificate overload that stores the values of such a request.
scep::SCEPRequestParameters CertificateStore::BuildSCEPRequestParameters() const {
  scep::SCEPRequestParameters p;
  p.serverURI = scepServerURI;
  p.fingerprintType = scepServerFingerprintType;
  p.fingerprint = scepServerFingerprint;
  p.raVerification = scepDoRAVerification;
  // The store keeps no challenge password, so a request built here carries an empty one.
  p.challengePassword.clear();
  p.retryPeriod = 600;
  p.subject = SubjectInOpenSSLFormat();
  p.altName = scepAltName;
  p.keyBits = 1024;
  p.renewDays = renewDaysBeforeExpiry;
  p.debug = debug;
  return p;
}

// ---------------------------------------------------------------- manager

Manager::Manager(arena& a) : save_([&a] { a.owner.write_config(); }) {}

Manager::Manager(std::function<void()> save_configuration) : save_(std::move(save_configuration)) {}

Manager::~Manager() = default;

// The lowest index with no loaded store: with 0 and 2 in use it gives 1. With all STORE_COUNT
// taken it gives -1, which callers must check. Call it with mutex_ held.
int Manager::FreeIndex() const {
  for (int i = 0; i < STORE_COUNT; ++i)
    if (stores_.find(i) == stores_.end()) return i;
  return -1;
}

// Destroys the store object, so pointers handed out by Certificate() for this index are dead
// afterwards. It does not cancel a renewal; DeleteCertificate does that before calling here.
// mutex_ must be held.
void Manager::Forget(int index, bool delete_files) {
  auto it = stores_.find(index);
  if (it == stores_.end()) return;
  if (delete_files) it->second->Delete();
  stores_.erase(it);
}

// Runs after a store was added or replaced. The clock is moved first, if Init asked for that, and
// then the configuration is saved; an empty callback is skipped.
void Manager::Saved() {
  if (adjust_time_) AdjustTime();
  if (save_) save_();
}

void Manager::Init(bool adjust_time) {
  zlb::os::mutex_guard g(mutex_);
  adjust_time_ = adjust_time;
  // First pass: a PKCS#12 file under its legacy name moves to the new place, index 0 having no
  // suffix and index 3 ending in ".3". This happens only where the index has no certificate files
  // yet, and the old file is removed only after a complete copy.
  for (int i = 0; i < STORE_COUNT; ++i) {
    CertificateStore probe(i);
    bool any = false;
    for (int t = P12_CERT; t <= TLS_AUTH; ++t) any = any || probe.Contains(static_cast<CertType>(t));
    if (any) continue;
    const std::string legacy = i == 0 ? std::string("/etc/config/vpn.p12") : "/etc/config/vpn.p12." + std::to_string(i);
    if (!exists(legacy)) continue;
    if (CopyFile(legacy, probe.Path(P12_CERT)))
      remove_file(legacy);
    else
      std::cout << "CERT: Unable to move " << legacy << std::endl;
  }
  // Loading expects an empty manager, so Init is meant to run once, before any import.
  ZT_ASSERT(stores_.empty());
  for (int i = 0; i < STORE_COUNT; ++i) {
    auto store = std::make_unique<CertificateStore>(i);
    bool any = false;
    // The range ends at TLS_AUTH, before AUX_DATA, so a settings file left on its own does not
    // make a store.
    for (int t = P12_CERT; t <= TLS_AUTH; ++t) any = any || store->Contains(static_cast<CertType>(t));
    if (!any) continue;
    char const* error = "";
    // No password is available at start, so a protected PKCS#12 file fails this scan and falls
    // through to the record written at its import.
    bool ok = store->Scan("", error);
    // A store imported with a password: the names and dates its import read.
    if (!ok && store->Contains(P12_CERT) && exists(store->ScanRecordPath())) {
      ok = store->ReadParserOutput(store->ScanRecordPath(), error);
      // Scan rebuilds the links only when it succeeds, so the path through the record has to do it
      // itself.
      if (ok) store->RefreshCALinks();
    }
    if (!ok) {
      std::cout << error << std::endl;
      continue;  // not loaded; its files stay for the operator to delete
    }
    store->ReadConfigurationFile();
    stores_[i] = std::move(store);
  }
  if (adjust_time) AdjustTime();
}

void Manager::Check() {
  zlb::os::mutex_guard g(mutex_);
  const unsigned long now = zlb::os::uptime();
  // checked_ lets the first call through whatever the uptime is. After that, calls within
  // CHECK_PERIOD_S return at once, so this can be called often. The unsigned difference stays
  // right if the counter wraps.
  if (checked_ && now - last_check_ < CHECK_PERIOD_S) return;
  checked_ = true;
  last_check_ = now;
  scep::Renewals* scep = scep_.load();
  for (auto& [index, store] : stores_) {
    if (!store->RenewNow()) continue;
    if (scep == nullptr) continue;
    // A store stays due until its certificate is replaced, so without this test each period would
    // start another renewal for it.
    if (scep->OutstandingRenewal(store.get())) continue;
    scep->CertificateRenewal(store.get());
  }
}

// Takes the files waiting in the staging directory, copies them into a free index, checks and
// scans them, and returns that index or -1. The staged files are removed whether or not this
// works.
int Manager::ImportCertificate(CertificateImportType type, const std::string& password) {
  zlb::os::mutex_guard g(mutex_);
  const std::string staging = CERTIFICATE_TEMP_PATH;
  const char* staged_p12[] = {P12_CERT_NAME};
  const char* staged_pem[] = {PUBLIC_CERT_NAME, PRIVATE_KEY_NAME, CA_CERT_NAME, TLS_AUTH_NAME};
  auto clear_staging = [&] {
    for (const char* n : staged_p12) remove_file(staging + n);
    for (const char* n : staged_pem) remove_file(staging + n);
  };
  const int index = FreeIndex();
  if (index < 0) {
    clear_staging();
    return -1;
  }
  auto owned = std::make_unique<CertificateStore>(index);
  CertificateStore& store = *owned;
  // The store joins the map before its files are checked, so that Forget can undo the object and
  // the files together. The reference stays valid because moving the unique_ptr does not move the
  // store.
  stores_[index] = std::move(owned);
  bool copied = true;
  if (type == IMPORT_P12) {
    copied = CopyCertificate(staging + P12_CERT_NAME, P12_CERT_NAME, index);
  } else {
    for (const char* n : staged_pem)
      if (exists(staging + n)) copied = CopyCertificate(staging + n, n, index) && copied;
  }
  clear_staging();
  store.SaveConfigurationFile("", scep::FINGERPRINT_NONE, "", false, "", 0, false);
  char const* error = "Unable to copy the certificate files";
  // Each step runs only if the one before it succeeded, so error keeps the text of the first
  // failure; for a failed copy that is the initial text above.
  bool ok = copied && store.KeyMatches(error) && store.Scan(password, error);
  // The password is not kept, so Init could not read this file again. The record holds what this
  // scan found, in the layout ReadParserOutput expects.
  if (ok && !password.empty() && store.Contains(P12_CERT)) {
    std::ostringstream record;
    record << "1\n" << (store.p12CAOnly ? 1 : 0) << "\n" << store.issuer << "\n" << store.subject << "\n"
           << store.commonName << "\n" << store.notBefore << "\n" << store.notAfter << "\n";
    write_private_file(store.ScanRecordPath(), record.str());
  }
  if (!ok) {
    std::cout << error << std::endl;
    Forget(index, true);
    return -1;
  }
  Saved();
  return index;
}

// Imports an issued certificate with its key, CA chain and SCEP settings. Saving the settings is
// what lets RenewNow and BuildSCEPRequestParameters work for this store later.
int Manager::ImportCertificate(const std::vector<std::string>& ca_chain, const std::string& key_file,
                               const std::string& cert_file, const std::string& password,
                               const scep::SCEPRequestParameters& params, char const*& error) {
  zlb::os::mutex_guard g(mutex_);
  const int index = FreeIndex();
  if (index < 0) {
    error = "No space to save the certificate";
    return -1;
  }
  auto owned = std::make_unique<CertificateStore>(index);
  CertificateStore& store = *owned;
  stores_[index] = std::move(owned);
  bool copied = CopyCertificate(cert_file, PUBLIC_CERT_NAME, index);
  // The call stands before "&& copied" so that each file is copied even after an earlier failure;
  // the flag only remembers that one failed.
  copied = CopyCertificate(key_file, PRIVATE_KEY_NAME, index) && copied;
  copied = CopyCACertificateChain(ca_chain, index) && copied;
  store.SaveConfigurationFile(params.serverURI, params.fingerprintType, params.fingerprint, params.raVerification,
                              params.altName, params.renewDays, params.debug);
  // Preset for a failed copy; KeyMatches or Scan overwrites it when one of them is the step that
  // fails.
  error = "Unable to copy the certificate files";
  if (!copied || !store.KeyMatches(error) || !store.Scan(password, error)) {
    Forget(index, true);
    return -1;
  }
  Saved();
  return index;
}

// Swaps certificate, key and chain in place. The CertificateStore object, its settings and its TLS
// auth file stay, so pointers to the store remain valid.
bool Manager::ReplaceCertificate(int index, const std::vector<std::string>& ca_chain, const std::string& key_file,
                                 const std::string& cert_file, const std::string& password, char const*& error) {
  zlb::os::mutex_guard g(mutex_);
  // Certificate() locks mutex_ again while it is held here, so the mutex must let its holder lock
  // it twice. Saved() needs the same when it calls AdjustTime.
  CertificateStore* store = index >= 0 && index < STORE_COUNT ? Certificate(index) : nullptr;
  if (store == nullptr) {
    error = "Invalid index";
    return false;
  }
  {
    // A throwaway store takes the parsed fields, so an unreadable new certificate is refused
    // before any file or field of the real store changes.
    CertificateStore scratch(-1);
    if (!scratch.ScanPublicCertificate(cert_file.c_str(), error)) return false;
  }
  // The old files move aside until the new ones have scanned, so a failure
  // leaves the store as it was.
  std::vector<std::string> moved;
  auto aside = [&](const std::string& path) {
    if (!exists(path)) return;
    // Only paths that were really renamed are recorded, so the rollback and the final cleanup
    // touch no other ".old" file.
    if (::rename(host(path).c_str(), host(path + ".old").c_str()) == 0) moved.push_back(path);
  };
  aside(store->Path(PUBLIC_CERT));
  aside(store->Path(PRIVATE_KEY));
  for (int k = 0; exists(store->ChainPath(k)); ++k) aside(store->ChainPath(k));
  // A scan overwrites these fields even if a later step fails, so they are kept to be put back
  // along with the files.
  const std::string issuer = store->issuer, subject = store->subject, cn = store->commonName;
  const std::int64_t before = store->notBefore, after_ = store->notAfter;
  const bool ca_only = store->p12CAOnly;

  bool ok = CopyCertificate(cert_file, PUBLIC_CERT_NAME, index);
  ok = CopyCertificate(key_file, PRIVATE_KEY_NAME, index) && ok;
  ok = CopyCACertificateChain(ca_chain, index) && ok;
  if (!ok) error = "Unable to copy the certificate files";
  ok = ok && store->KeyMatches(error) && store->Scan(password, error);
  if (!ok) {
    ZT_ASSERT(false);
    remove_file(store->Path(PUBLIC_CERT));
    remove_file(store->Path(PRIVATE_KEY));
    store->RemoveCALinks();
    // The new chain must go before the old one returns. If one member was replaced by three, the
    // two extra files would otherwise stay and be read as part of the old chain.
    for (int k = 0; exists(store->ChainPath(k)); ++k) remove_file(store->ChainPath(k));
    for (const std::string& p : moved) ::rename(host(p + ".old").c_str(), host(p).c_str());
    store->issuer = issuer;
    store->subject = subject;
    store->commonName = cn;
    store->notBefore = before;
    store->notAfter = after_;
    store->p12CAOnly = ca_only;
    // The links were removed above, and the old chain is only now back in place to be linked.
    store->RefreshCALinks();
    return false;
  }
  for (const std::string& p : moved) remove_file(p + ".old");
  Saved();
  return true;
}

void Manager::DeleteCertificate(int index) {
  zlb::os::mutex_guard g(mutex_);
  auto it = stores_.find(index);
  if (it == stores_.end()) return;
  // The renewal was started with a pointer to this store, so it is cancelled before Forget
  // destroys the object.
  if (scep::Renewals* scep = scep_.load()) scep->CancelRenewal(it->second.get());
  Forget(index, true);
}

// The manager keeps ownership. The lock covers only the lookup, so the pointer is good until the
// store is deleted, and callers must not hold it beyond that.
CertificateStore* Manager::Certificate(int index) {
  zlb::os::mutex_guard g(mutex_);
  auto it = stores_.find(index);
  return it == stores_.end() ? nullptr : it->second.get();
}

// With several stores of the same common name, the first in the map's order is returned.
CertificateStore* Manager::Certificate(const std::string& common_name) {
  zlb::os::mutex_guard g(mutex_);
  for (auto& [index, store] : stores_)
    if (store->commonName == common_name) return store.get();
  return nullptr;
}

CertificateStore* Manager::default_cert() {
  zlb::os::mutex_guard g(mutex_);
  return stores_.empty() ? nullptr : stores_.begin()->second.get();
}

// Moves the clock forward to the latest start date among the loaded stores, and never back. With
// no stores latest stays 0 and nothing happens.
void Manager::AdjustTime() {
  zlb::os::mutex_guard g(mutex_);
  std::int64_t latest = 0;
  for (auto& [index, store] : stores_)
    if (store->notBefore > latest) latest = store->notBefore;
  const std::int64_t now = now_seconds();
  if (now >= latest) return;
  const std::int64_t build = build_seconds();
  // Limits how far a certificate can push the clock. If the build date were 1000 and the limit
  // 500, a start date of 2000 would be cut to 1500.
  if (build > 0 && latest > build + MAX_ADJUST_PAST_BUILD_S) {
    std::cout << "CERT: certificate start time is too far past the build date; clock moved by a bounded step"
              << std::endl;
    latest = build + MAX_ADJUST_PAST_BUILD_S;
    // The cut value can lie behind the present time: in that example a clock at 1600 must stay,
    // while one at 1200 moves to 1500.
    if (now >= latest) return;
  }
  std::cout << "Warning: Certificate Start time is more recent than" << std::endl;
  std::cout << "the current system clock. Adjusting system clock to" << std::endl;
  std::cout << "allow certificates to work" << std::endl;
  const time_t t = static_cast<time_t>(latest);
  char text[32] = "";
  ::ctime_r(&t, text);
  std::string shown(text);
  // ctime_r ends its text with a newline, which would add a blank line to the log.
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  std::cout << "Setting system clock to: " << shown << std::endl;
  timeval tv{};
  tv.tv_sec = t;
  zt::platform::set_time_of_day(tv);
}

bool Manager::CopyCertificate(const std::string& source, char const* name, int index) {
  return CopyFile(source, StorePath(name, index));
}

bool Manager::CopyCACertificateChain(const std::vector<std::string>& files, int index) {
  // Serves only to build the chain paths for this index; the loaded store is not touched.
  CertificateStore store(index);
  // Clears the whole old chain first, because a shorter new one would leave the old tail in place.
  // An empty list therefore leaves the store without a CA and still succeeds.
  for (int k = 0; exists(store.ChainPath(k)); ++k) remove_file(store.ChainPath(k));
  bool ok = true;
  for (size_t k = 0; k < files.size(); ++k)
    ok = CopyFile(files[k], store.ChainPath(static_cast<int>(k))) && ok;
  return ok;
}

}  // namespace zt::qnv::Certificates
