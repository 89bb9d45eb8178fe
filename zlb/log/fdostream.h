// An output stream over a raw file descriptor, unbuffered: every write goes
// straight to write(2).
#pragma once

#include <ostream>
#include <streambuf>

namespace zt::qnv {

class fdoutbuf : public std::streambuf {
 public:
  explicit fdoutbuf(int fd) : fd_(fd) {}
  // Closes the descriptor (once).
  void close();

 protected:
  // Writes the one octet; end-of-file when write(2) did not take it.
  int_type overflow(int_type c) override;
  // One write(2) of the octets; returns what it returned.
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
};

// Destroying the stream leaves the descriptor open; close() closes it.
class fdostream : public std::ostream {
 public:
  explicit fdostream(int fd);
  // Flushes, then closes the descriptor.
  void close();

 private:
  fdoutbuf buf_;
};

}  // namespace zt::qnv
