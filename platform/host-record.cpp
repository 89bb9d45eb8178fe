// The record of calls that the host implementation does not carry out.
#include "platform/host-record.h"

#include "platform/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace zt::platform {

void host_record(std::string_view what) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  make_parent_dirs(HOST_RECORD_PATH);
  std::string line(what);
  line += '\n';
  int fd = open(unit_path(HOST_RECORD_PATH).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace zt::platform
