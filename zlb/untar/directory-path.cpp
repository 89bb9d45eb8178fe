// Directory creation for the extractor. Each component is looked at with
// lstat semantics and entered with O_NOFOLLOW, so a link planted in the
// target directory cannot lead a write outside it.
#include "zlb/untar/directory-path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace zlb::untar {

namespace {
void report(char const* opening, std::string const& so_far, char const* closing, int err) {
  std::cout << opening << '`' << so_far << closing << std::strerror(err) << std::endl;
}

int enter(int dir, std::string const& name) {
  return ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}
}  // namespace

int make_directories(int base, std::string const& path) {
  int dir = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    std::size_t next = path.find_first_not_of('/', end);
    bool last = next == std::string::npos;
    std::string so_far = path.substr(0, end);
    at = last ? path.size() : next;
    if (name.empty() || name == ".") continue;

    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        // A link counts as a file here: it is never followed.
        report("untar: path ", so_far, "' contains a file: ", last ? EEXIST : ENOTDIR);
        ::close(dir);
        return -1;
      }
    } else if (errno != ENOENT) {
      report("untar: error stat'ing path ", so_far, "': ", errno);
      ::close(dir);
      return -1;
    } else {
      if (::mkdirat(dir, name.c_str(), 0777) != 0) {
        report("untar: error building path ", so_far, "': ", errno);
        ::close(dir);
        return -1;
      }
      // Directories on the way must stay writable and searchable for the
      // owner whatever the creation mask, or the rest of the path could not
      // be made; the last one keeps the mask's mode.
      if (!last && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (st.st_mode & 0300) != 0300)
        ::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | 0300, AT_SYMLINK_NOFOLLOW);
    }
    int inner = enter(dir, name);
    int err = errno;
    ::close(dir);
    if (inner < 0) {
      report("untar: error building path ", so_far, "': ", err);
      return -1;
    }
    dir = inner;
  }
  return dir;
}

}  // namespace zlb::untar
