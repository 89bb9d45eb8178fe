// Writing a stream to a file descriptor.
#include "zlb/log/fdostream.h"

#include <unistd.h>

namespace zt::qnv {

void fdoutbuf::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;  // never close a descriptor number that was handed out again
}

fdoutbuf::int_type fdoutbuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return c;
  const char octet = traits_type::to_char_type(c);
  return ::write(fd_, &octet, 1) == 1 ? c : traits_type::eof();
}

std::streamsize fdoutbuf::xsputn(const char* s, std::streamsize n) {
  return ::write(fd_, s, static_cast<size_t>(n));
}

fdostream::fdostream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

void fdostream::close() {
  flush();
  buf_.close();
}

}  // namespace zt::qnv
