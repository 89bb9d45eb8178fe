// Writing files for outside programs, never through a link, with one message
// per failure.
#include "monitor/file-writer.h"

#include "platform/root.h"
#include "zlb/log/report.h"
#include "zlb/os/write-all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace zt::qnv {

namespace {
// Scripts are run by others but changed only by their owner.
constexpr mode_t EXECUTABLE_MODE = 0755;
// Used when the writer has no mode of its own. It applies only to a file being created and is
// subject to the umask; an existing file keeps its mode.
constexpr mode_t CREATE_MODE = 0700;
}  // namespace

int open_for_writing(const std::string& path, bool truncate, mode_t mode) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the directories are
  // still followed. O_CLOEXEC keeps the descriptor out of programs started later.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  return ::open(zt::platform::unit_path(path).c_str(), flags, mode);
}

bool write_private_file(const std::string& path, const std::string& text) {
  zt::platform::make_parent_dirs(path);
  // Old content is emptied here, and the mode is narrowed before the new text is written, so the
  // text never sits in a file with the earlier, wider mode.
  int fd = open_for_writing(path, true, PRIVATE_FILE_MODE);
  if (fd < 0) return false;
  // A file that was there keeps no wider mode than its owner's.
  bool ok = ::fchmod(fd, PRIVATE_FILE_MODE) == 0 && zlb::os::write_all(fd, text);
  // Close comes first in the expression so that it runs even after a failed write; its own failure
  // counts too.
  return ::close(fd) == 0 && ok;
}

bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  if (!zt::platform::make_parent_dirs(path)) return false;
  const std::string host = zt::platform::unit_path(path);
  // Removes a link itself, not its target. Nothing being there is the normal case for a new file.
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) return false;
  // With O_EXCL the open fails if something reappears at the path after the unlink, instead of
  // writing into it.
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && zlb::os::write_all(fd, text);
  return ::close(fd) == 0 && ok;
}

FileWriter::FileWriter(const std::string& name, const std::string& path, bool executable, mode_t mode)
    : name_(name), path_(path), executable_(executable), mode_(mode) {}

FileWriter::~FileWriter() { Close(); }

// Allocated on first use and shared by the formatted writes and the copy, so its content lasts
// only until the next of these calls or Close.
char* FileWriter::line_buffer() {
  if (!line_) line_ = std::make_unique<char[]>(LINE_SIZE);
  return line_.get();
}

// Setting the error here is what silences later writes and keeps it to one message per open.
void FileWriter::fail(const std::string& what, const std::string& file, const std::string& reason) {
  error_ = true;
  std::cout << name_ << ": " << what << " " << file << " : " << reason << std::endl;
}

bool FileWriter::Open(bool truncate) {
  // An open writer is reported and closed first, so the earlier descriptor is not lost.
  if (!ZT_ASSERT(fd_ < 0)) Close();
  error_ = false;
  fd_ = open_for_writing(path_, truncate, mode_ != 0 ? mode_ : CREATE_MODE);
  if (fd_ < 0) {
    fail("error opening file", path_, std::strerror(errno));
    return false;
  }
  if (mode_ != 0) {
    // Also for a file that was there before, whatever its mode.
    if (::fchmod(fd_, mode_) != 0) {
      // The descriptor stays open until Close, but the error already blocks writing.
      fail("error chmod file", path_, std::strerror(errno));
      return false;
    }
  } else if (executable_ && ::fchmod(fd_, EXECUTABLE_MODE) != 0) {
    fail("error chmod +x file", path_, std::strerror(errno));
    return false;
  }
  return true;
}

// All output passes through here, so the error and open checks cover every kind of write.
void FileWriter::WriteBinary(const char* data, unsigned length) {
  if (error_) return;
  if (fd_ < 0) {
    fail("error writing file", path_, "file not opened");
    return;
  }
  if (!zlb::os::write_all(fd_, data, length)) {
    // Saved at once, before building the message can change it.
    int e = errno;
    fail("error writing file", path_, e == 0 ? "EOF" : std::strerror(e));
  }
}

// Stops at the first zero byte; data containing zeros needs WriteBinary.
void FileWriter::Write(const char* text) { WriteBinary(text, static_cast<unsigned>(std::strlen(text))); }

void FileWriter::WriteLine(const char* text) {
  Write(text);
  Write("\n");
}

void FileWriter::WriteFormatted(const char* format, ...) {
  char* buf = line_buffer();
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, LINE_SIZE, format, args);
  va_end(args);
  Write(buf);
}

void FileWriter::WriteFormattedLine(const char* format, ...) {
  char* buf = line_buffer();
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, LINE_SIZE, format, args);
  va_end(args);
  Write(buf);
  // Added outside the buffer, so even a line cut at 399 characters ends with a newline.
  Write("\n");
}

void FileWriter::CopyFromFile(const char* source) {
  if (error_) return;
  if (fd_ < 0) {
    fail("error writing file", path_, "file not opened");
    return;
  }
  int in = ::open(zt::platform::unit_path(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fail("error opening file", source, std::strerror(errno));
    return;
  }
  char* buf = line_buffer();
  // Ends at end of file, on a read error, or once WriteBinary has failed. An interrupted read is
  // simply repeated.
  while (!error_) {
    ssize_t n = ::read(in, buf, LINE_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("error reading file", source, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    WriteBinary(buf, static_cast<unsigned>(n));
  }
  ::close(in);
}

// May be called repeatedly, and the destructor relies on that. The error is kept, so HasError
// still answers after closing.
void FileWriter::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  line_.reset();
}

}  // namespace zt::qnv
