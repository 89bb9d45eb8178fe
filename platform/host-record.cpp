// The record of calls that the host implementation does not carry out.
#include "platform/host-record.h"

#include "platform/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zt::platform {

namespace {

int open_record(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

void host_record(std::string_view what) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  const std::string path = unit_path(HOST_RECORD_PATH);
  // The directories are made only the first time they are missing: a
  // record is one opening of the file otherwise.
  int fd = open_record(path);
  if (fd < 0 && errno == ENOENT && make_parent_dirs(HOST_RECORD_PATH)) fd = open_record(path);
  if (fd < 0) return;
  std::string line(what);
  line += '\n';
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace zt::platform
