// The extraction loop. Work is done relative to a descriptor of the target
// directory rather than by changing the process's directory, which other
// threads share.
#include "zlb/untar/untar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "zlb/os/write-all.h"
#include "zlb/untar/directory-path.h"
#include "zlb/untar/header.h"

namespace zlb::untar {

namespace {

class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(descriptor const&) = delete;
  descriptor& operator=(descriptor const&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Blocks of the archive, from a file or read in place from memory.
class source {
 public:
  source(int fd, unsigned char* buffer) : fd_(fd), buffer_(buffer) {}
  source(unsigned char const* data, std::size_t size) : data_(data), left_(size), in_memory_(true) {}

  // The next block: up to 512 bytes, fewer only at the end of the archive.
  std::size_t next(unsigned char const*& block) {
    if (in_memory_) {
      std::size_t n = std::min(block_size, left_);
      block = data_;
      data_ += n;
      left_ -= n;
      return n;
    }
    std::size_t got = 0;
    while (got < block_size) {
      ssize_t r = ::read(fd_, buffer_ + got, block_size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    block = buffer_;
    return got;
  }

  // From memory an entry cannot claim more data than there is.
  std::uint64_t limit(std::uint64_t size) const { return in_memory_ ? std::min<std::uint64_t>(size, left_) : size; }

 private:
  int fd_ = -1;
  unsigned char* buffer_ = nullptr;
  unsigned char const* data_ = nullptr;
  std::size_t left_ = 0;
  bool in_memory_ = false;
};

// The name relative to the extraction directory, or false when the entry
// must not be extracted. Every leading "/" goes, so "//etc/x" stays inside
// too.
bool relative_name(std::string const& stored, std::string& name) {
  std::size_t first = stored.find_first_not_of('/');
  name = first == std::string::npos ? std::string() : stored.substr(first);
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    if (name.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

// Opens the file for writing without following a link at its name and only
// when it is a plain file of its own (a hard link to a file elsewhere is not
// written through). -1 when it cannot be had.
int open_file(int dir, std::string const& name) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int create_file(int base, std::string const& name) {
  std::size_t slash = name.find_last_of('/');
  std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf.empty()) return -1;
  if (slash == std::string::npos) return open_file(base, leaf);
  descriptor dir(make_directories(base, name.substr(0, slash)));
  if (dir.get() < 0) return -1;
  return open_file(dir.get(), leaf);
}

void write_whole(int fd, unsigned char const* p, std::size_t n) {
  if (!zlb::os::write_all(fd, p, n)) throw error("error writing file");
}

void extract(int base, source& in) {
  bool name_cut = false;
  for (;;) {
    unsigned char const* block;
    if (in.next(block) < block_size) return;
    // The zero blocks that close an archive have no magic.
    if (!has_magic(block)) return;
    if (!checksum_ok(block)) throw error("invalid header checksum");
    header h = read_header(block);
    std::uint64_t left = in.limit(h.size);

    // A GNU long-name record carries the real name of the next entry, whose
    // own header holds only the cut one: that entry is passed over rather
    // than written under a wrong name.
    bool skip = name_cut;
    name_cut = h.type == 'L';

    std::string name;
    int fd = -1;
    if (!skip && relative_name(h.name, name)) {
      if (h.type == '0')
        fd = create_file(base, name);
      else if (h.type == '5')
        descriptor made(make_directories(base, name));
    }
    descriptor out(fd);
    while (left > 0) {
      std::size_t n = in.next(block);
      if (n == 0) return;
      std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      if (out.get() >= 0) write_whole(out.get(), block, used);
      left -= used;
      if (n < block_size) return;
    }
  }
}

// -1 when the directory cannot be entered.
int open_directory(std::string const& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::faccessat(fd, ".", X_OK, AT_EACCESS) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void from_file(char const* archive) { from_file(std::string(), archive); }

void from_memory(void const* data, unsigned long size) { from_memory(std::string(), data, size); }

void from_file(std::string const& directory, char const* archive) {
  descriptor base(open_directory(directory));
  if (base.get() < 0) return;
  // A relative archive name is taken from inside the extraction directory.
  descriptor file(::openat(base.get(), archive, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw error("cannot open tar file");
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[block_size]);
  if (!buffer) throw error("no memory");
  source in(file.get(), buffer.get());
  extract(base.get(), in);
}

void from_memory(std::string const& directory, void const* data, unsigned long size) {
  descriptor base(open_directory(directory));
  if (base.get() < 0) return;
  source in(static_cast<unsigned char const*>(data), size);
  extract(base.get(), in);
}

}  // namespace zlb::untar
