// The CHAP and PAP secrets files and pppd's name servers.
#include "monitor/network/ppp-secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "monitor/network/interface-data.h"
#include "platform/root.h"
#include "zlb/os/time.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::ppp {

namespace {

constexpr mode_t SECRETS_MODE = 0600;
constexpr unsigned long RETRY_US = 1000000;
constexpr std::size_t CHUNK = 64;
constexpr std::size_t NAMESERVER_VALUE = 10;  // after "nameserver"
constexpr std::size_t MAX_RESOLV_FILE = 16384;

// What the secrets syntax cannot carry between double quotes. In a client
// name a backslash may come as an escaped pair, which pppd reads as the one
// literal backslash of a DOMAIN\\USER name (the text of the link's "name"
// option, read the same way); a secret is never re-read so.
bool writable(const std::string& text, bool pairs = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (pairs && c == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      ++i;
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string name_field(const std::string& name) { return name.empty() ? "*" : "\"" + name + "\""; }

// Opens a secrets file afresh for writing, owner-only, never through a link.
int open_secrets(const char* unit_path) {
  std::string host = zt::platform::unit_path(unit_path);
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, SECRETS_MODE);
  if (fd < 0 && errno == ELOOP) {
    // A link in the file's place: it goes, and the file is made new.
    if (::unlink(host.c_str()) != 0) return -1;
    fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SECRETS_MODE);
  }
  if (fd < 0) return -1;
  // A file made earlier with a wider mode is narrowed.
  if (::fchmod(fd, SECRETS_MODE) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_resolv(const std::string& host, std::string& out) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[CHUNK];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > MAX_RESOLV_FILE) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string secrets_line(const password_entry& e, bool reversed) {
  if (!writable(e.client, true) || !writable(e.server) || !writable(e.secret)) return std::string();
  const std::string& first = reversed ? e.server : e.client;
  const std::string& second = reversed ? e.client : e.server;
  return name_field(first) + " " + name_field(second) + " \"" + e.secret + "\" *\n";
}

void password_handler::register_entry(password_entry* e) {
  if (e == nullptr) return;
  zlb::os::mutex_guard g(lock);
  entries.push_back(e);
  e->registered_with = this;
}

password_handler::~password_handler() {
  for (password_entry* e : entries) e->registered_with = nullptr;
}

void password_handler::deregister_entry(password_entry* e) {
  if (e == nullptr || e->registered_with == nullptr) return;
  password_handler& h = *e->registered_with;
  zlb::os::mutex_guard g(h.lock);
  h.entries.remove(e);
  e->registered_with = nullptr;
}

void password_handler::rebuild_files() {
  zlb::os::mutex_guard g(lock);
  int chap = open_secrets(CHAP_SECRETS);
  int pap = open_secrets(PAP_SECRETS);
  std::string chap_text, pap_text;
  int left_out = 0;
  for (const password_entry* e : entries) {
    if (!e->in_use) continue;
    std::string line = secrets_line(*e, false);
    if (line.empty()) {
      ++left_out;
      continue;
    }
    if (e->flags & password_entry::REVERSE) line += secrets_line(*e, true);
    if (e->flags & password_entry::CHAP) chap_text += line;
    if (e->flags & password_entry::PAP) pap_text += line;
  }
  if (chap >= 0) {
    zlb::os::write_all(chap, chap_text);
    ::close(chap);
  }
  if (pap >= 0) {
    zlb::os::write_all(pap, pap_text);
    ::close(pap);
  }
  // The line names nobody: a name or the secret is what cannot be written.
  if (left_out != 0)
    std::cout << "PPP: " << left_out << " secrets entr" << (left_out == 1 ? "y" : "ies")
              << " with a quote, backslash or control character left out." << std::endl;
}

int parse_nameservers(const std::string& text, zlb::tcpip::address out[2]) {
  int count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#' || line.find("nameserver") == std::string::npos) continue;
    if (line.size() <= NAMESERVER_VALUE) continue;
    std::size_t start = line.find_first_not_of(" \t", NAMESERVER_VALUE);
    if (start == std::string::npos) continue;
    std::size_t stop = line.find_first_of(" \t\r#", start);
    std::string value = line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    // A dotted address only: nothing from the file is looked up.
    zlb::tcpip::address a;
    if (!interface::parse_dotted(value.c_str(), a)) continue;
    if (count < 2) out[count] = a;
    ++count;
  }
  return count;
}

void update_dns(interface::data* iface) {
  if (iface == nullptr) return;
  std::string device;
  {
    zlb::os::mutex_guard g(iface->lock);
    device = iface->device;
  }
  std::string host = zt::platform::unit_path("/var/run/" + device + ".resolv");
  std::string text;
  bool opened = read_resolv(host, text);
  if (!opened) {
    zlb::os::delay(RETRY_US);
    opened = read_resolv(host, text);
    if (!opened) {
      zlb::os::delay(RETRY_US);
      return;
    }
  }

  zlb::tcpip::address found[2];
  int count = parse_nameservers(text, found);
  zlb::os::mutex_guard g(iface->lock);
  for (int i = 0; i < count && i < 2; ++i) iface->dns_servers[i] = found[i];
}

}  // namespace zt::qnv::ppp
