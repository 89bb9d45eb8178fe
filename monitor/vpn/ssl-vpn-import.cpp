// An OpenVPN client configuration taken into the SSL VPN's settings: the
// directives the unit supports, each through its own parser (so a file can
// never hand openvpn a directive of its own), the inline certificate blocks
// staged and imported as a new store, and the credentials file.
//
// Every check that can fail runs before the store import, so a refused file
// leaves the stores and the saved settings as they were; the staging files
// are removed whatever the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/utils.h"
#include "monitor/vpn/certificates.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "platform/root.h"
#include "zlb/buffers/lines.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::vpn {

namespace {

constexpr std::size_t BLOCK_SIZE = 127;
// A line longer than this is taken as it stands: no directive is that long.
constexpr std::size_t LINE_LIMIT = 65536;

enum blocks : int { BLOCK_CA = 0, BLOCK_CERT = 1, BLOCK_KEY = 2, BLOCK_TLS_AUTH = 3, BLOCK_COUNT = 4, NO_BLOCK = -1 };
const char* const OPEN_TAGS[BLOCK_COUNT] = {"<ca>", "<cert>", "<key>", "<tls-auth>"};
const char* const CLOSE_TAGS[BLOCK_COUNT] = {"</ca>", "</cert>", "</key>", "</tls-auth>"};
const char* const STAGED[BLOCK_COUNT] = {Certificates::Manager::CA_CERT_NAME, Certificates::Manager::PUBLIC_CERT_NAME,
                                         Certificates::Manager::PRIVATE_KEY_NAME,
                                         Certificates::Manager::TLS_AUTH_NAME};

std::string staged_path(int block) { return std::string(Certificates::Manager::CERTIFICATE_TEMP_PATH) + STAGED[block]; }

void remove_staging() {
  for (int b = 0; b < BLOCK_COUNT; ++b) ::unlink(zt::platform::unit_path(staged_path(b)).c_str());
}

bool holds(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// The first blank-separated word of a text: "remote host 1194 udp" gives
// its port as the word after the host, whatever follows.
std::string first_word(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  return text.substr(start, text.find_first_of(" \t", start) - start);
}

// Reads a host file in blocks, handing each line (the last one unterminated
// included) to f; false when it cannot be opened or f says stop.
template <typename F>
bool read_lines(int fd, F&& f) {
  std::string buffer, line;
  char block[BLOCK_SIZE];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    const bool eof = n <= 0;
    if (!eof) buffer.append(block, static_cast<std::size_t>(n));
    while (read_line_until_eof(eof, buffer, line))
      if (!f(line)) return false;
    if (buffer.size() > LINE_LIMIT) {
      line.swap(buffer);
      buffer.clear();
      if (!f(line)) return false;
    }
    if (eof) return true;
  }
}

// The directory part of a unit path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The credentials file a configuration names, relative to the
// configuration's own directory: the host descriptor, or -1 when it is not
// below that directory, is a symbolic link, or cannot be opened.
int open_beside(const std::string& config_file, const std::string& name) {
  if (!IsPathBelowCurrentDirectory(name)) return -1;
  const std::string dir = zt::platform::unit_path(directory_of(config_file));
  const std::string file = dir + "/" + name;
  char real_dir[PATH_MAX], real_file[PATH_MAX];
  if (::realpath(dir.c_str(), real_dir) == nullptr || ::realpath(file.c_str(), real_file) == nullptr) return -1;
  const std::string prefix = std::string(real_dir) + "/";
  if (std::strncmp(real_file, prefix.c_str(), prefix.size()) != 0) return -1;
  return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// Where the user name and password are: the caller's file, or one the
// configuration names, looked for beside the configuration.
struct credentials_source {
  std::string file;
  bool beside = false;
};

// A line of the configuration outside the certificate blocks taken into
// the settings: the failure's text, or nullptr.
const char* take_directive(data& d, const std::string& line, credentials_source& credentials) {
  if (holds(line, "dev-type ")) d.layer = holds(line, "tap") ? 0 : 1;
  if (holds(line, "persist-tun")) d.persistTun = true;
  if (holds(line, "tun-mtu ") &&
      !tun_mtu_allowed(first_word(line.substr(line.find("tun-mtu ") + 8)).c_str(), d.tunMtu))
    return "SSL VPN: the tun-mtu is not usable";
  if (holds(line, "key-direction")) {
    if (holds(line, "0"))
      d.keyDirection = 1;
    else if (holds(line, "1"))
      d.keyDirection = 2;
  }
  if (holds(line, "proto ")) d.protocol = holds(line, "tcp") ? 1 : 0;
  if (holds(line, "remote ")) {
    const std::string rest = line.substr(line.find("remote ") + 7);
    const std::size_t blank = rest.find(' ');
    const std::string host = rest.substr(0, blank);
    if (!d.set_remote_host(0, host)) return "SSL VPN: the remote host is not usable";
    if (blank == std::string::npos) {
      d.remotePort[0] = DEFAULT_PORT;
    } else if (!remote_port_allowed(first_word(rest.substr(blank + 1)).c_str(), d.remotePort[0])) {
      return "SSL VPN: the remote port is not usable";
    }
  }
  if (holds(line, "cipher ")) {
    static const char* const names[] = {"DES-CBC", "DES-EDE3-CBC", "BF-CBC", "AES-128-CBC", "AES-192-CBC",
                                        "AES-256-CBC"};
    for (const char* n : names)
      if (holds(line, n)) {
        d.crypto = cipher_value(n);
        break;
      }
  }
  if (holds(line, "comp-lzo")) d.compression = 1;
  if (holds(line, "auth-user-pass") && credentials.file.empty()) {
    std::string rest = line.substr(line.find("auth-user-pass") + 14);
    rest.erase(0, rest.find_first_not_of(" \t"));
    if (!IsPathBelowCurrentDirectory(rest)) return "SSL VPN: unable to find the auth-user-pass file";
    credentials.file = rest;
    credentials.beside = true;
  }
  if (holds(line, "ns-cert-type ") && holds(line, "server")) d.remoteCertIsNSCertTypeServer = true;
  return nullptr;
}

// The user name and password, the first two lines of the credentials file:
// the failure's text, or nullptr.
const char* take_credentials(data& d, const std::string& config_file, const credentials_source& credentials) {
  const int fd = credentials.beside ? open_beside(config_file, credentials.file)
                                    : ::open(zt::platform::unit_path(credentials.file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "VPN MANAGER: Unable to open the authentication configuration file";
  std::string lines[2];
  int found = 0;
  read_lines(fd, [&](const std::string& line) {
    if (line.empty()) return true;
    lines[found++] = line;
    return found < 2;
  });
  ::close(fd);
  if (found < 2 || !d.set_credentials(lines[0], lines[1]))
    return "VPN MANAGER: Invalid credentials in the authentication configuration file";
  d.userAuth = true;
  return nullptr;
}

}  // namespace

bool manager::ImportOpenVPNConfiguration(std::string const& config_file, std::string const& auth_file,
                                         std::string const& common_name) {
  data& d = data_;
  credentials_source credentials{auth_file};
  d.clear();

  auto fail = [&](const char* message) {
    if (message != nullptr) std::cout << message << std::endl;
    d.clear();
    remove_staging();
    return false;
  };

  const int config = ::open(zt::platform::unit_path(config_file).c_str(), O_RDONLY | O_CLOEXEC);
  if (config < 0) {
    std::cout << "VPN MANAGER: Unable to open the parsed configuration file " << config_file << std::endl;
    d.clear();
    return false;
  }

  int open_block = NO_BLOCK;
  int staging = -1;
  bool complete[BLOCK_COUNT] = {};
  const char* failure = nullptr;

  auto close_staging = [&] {
    if (staging >= 0) ::close(staging);
    staging = -1;
  };

  auto in_block = [&](const std::string& line) {
    for (int b = 0; b < BLOCK_COUNT; ++b) {
      if (!holds(line, CLOSE_TAGS[b])) continue;
      if (b != open_block) {
        static const char* const unexpected[BLOCK_COUNT] = {
            "SSL VPN: unexpected '</ca>' tag found", "SSL VPN: unexpected '</cert>' tag found",
            "SSL VPN: unexpected '</key>' tag found", "SSL VPN: unexpected '</tls-auth>' tag found"};
        failure = unexpected[b];
        return false;
      }
      close_staging();
      if (b != BLOCK_TLS_AUTH) complete[b] = true;
      open_block = NO_BLOCK;
      return true;
    }
    const std::string out = line + "\r\n";
    if (!zlb::os::write_all(staging, out)) {
      failure = "SSL VPN: problem writing certificate";
      return false;
    }
    return true;
  };

  const bool read = read_lines(config, [&](const std::string& line) {
    if (line.empty()) return true;
    if (open_block != NO_BLOCK) return in_block(line);
    for (int b = 0; b < BLOCK_COUNT; ++b) {
      if (!holds(line, OPEN_TAGS[b])) continue;
      zt::platform::make_parent_dirs(staged_path(b));
      staging = open_for_writing(staged_path(b), true, PRIVATE_FILE_MODE);
      if (staging < 0) {
        std::cout << "SSL VPN: unable to open certificate temp file" << std::endl;
        return true;
      }
      ::fchmod(staging, PRIVATE_FILE_MODE);
      complete[b] = false;
      open_block = b;
      return true;
    }
    failure = take_directive(d, line, credentials);
    return failure == nullptr;
  });
  ::close(config);
  close_staging();
  if (!read) return fail(failure);

  // Everything that can still fail is checked before a store is made.
  if (!credentials.file.empty()) {
    if (const char* failed = take_credentials(d, config_file, credentials)) return fail(failed);
  }
  const bool inline_store = complete[BLOCK_CA] && complete[BLOCK_CERT] && complete[BLOCK_KEY];
  if (common_name.empty() && !inline_store) return fail("SSL VPN: the certificate does not have a common name");
  if (!common_name.empty() && !text_safe(common_name)) return fail("SSL VPN: the certificate does not have a common name");

  if (inline_store) {
    // The store import takes (and removes) the staged files.
    const int index = arena_.certificates.ImportCertificate(Certificates::IMPORT_PEM_SET, "");
    if (index < 0) return fail("SSL VPN: Could not import certificates");
    std::string name;
    {
      zlb::os::mutex_guard g(arena_.certificates.get_lock());
      Certificates::CertificateStore* store = arena_.certificates.Certificate(index);
      if (store == nullptr) return fail("SSL VPN: Unable to find certificate");
      name = store->commonName;
    }
    if (common_name.empty() && (name.empty() || !d.set_common_name(name))) {
      arena_.certificates.DeleteCertificate(index);
      return fail("SSL VPN: the certificate does not have a common name");
    }
  }
  remove_staging();
  if (!common_name.empty()) d.set_common_name(common_name);

  {
    zlb::os::mutex_guard g(mutex_);
    d.restartRequested.store(true);
    d.enabled.store(true);
  }
  return true;
}

}  // namespace zt::qnv::vpn
