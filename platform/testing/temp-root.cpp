// A unit root per test and a datagram receiver under it.
#include "platform/testing/temp-root.h"

#include "platform/root.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zt::platform::testing {

temp_root::temp_root() {
  if (const char* p = std::getenv("ZT_ROOT")) previous_ = p;
  std::string base = "/tmp";
  if (const char* t = std::getenv("ZT_TEST_TMP"); t && *t) {
    base = t;
    std::filesystem::create_directories(base);
  }
  std::string pattern = base + "/root-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("temp_root: mkdtemp failed");
  path_ = pattern;
  setenv("ZT_ROOT", path_.c_str(), 1);
}

temp_root::~temp_root() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (previous_)
    setenv("ZT_ROOT", previous_->c_str(), 1);
  else
    unsetenv("ZT_ROOT");
}

std::string temp_root::operator()(const std::string& unit_path) const {
  return path_ + (unit_path.empty() || unit_path[0] != '/' ? "/" : "") + unit_path;
}

void temp_root::write(const std::string& unit_path, const std::string& content) const {
  std::filesystem::path p((*this)(unit_path));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string temp_root::read(const std::string& unit_path) const {
  std::ifstream in((*this)(unit_path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

datagram_sink::datagram_sink(const std::string& unit_path) : path_(zt::platform::unit_path(unit_path)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path))
    throw std::runtime_error("datagram_sink: bad socket or path " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("datagram_sink: bind " + path_ + ": " + strerror(errno));
}

datagram_sink::~datagram_sink() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::optional<std::string> datagram_sink::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zt::platform::testing
