// The server's output buffer.
#include "zlb/web/streambuf.h"

#include "zlb/web/request.h"
#include "zlb/web/server.h"
#include "zlb/webserver/ws/webs.h"

namespace zlb::web {

streambuf::streambuf(std::size_t size) : buffer_(new char[size < 2 ? 2 : size]), size_(size < 2 ? 2 : size) {
  // The last byte is never written.
  setp(buffer_, buffer_ + size_ - 1);
}

streambuf::~streambuf() { delete[] buffer_; }

int streambuf::sync() {
  const std::ptrdiff_t n = pptr() - pbase();
  if (n > 0 && current_ != nullptr && server_ != nullptr) {
    websRec* wp = current_->engine_request();
    // A completed request takes nothing more.
    if (wp != nullptr && websValid(wp)) server_->write(*current_, pbase(), static_cast<unsigned>(n));
  }
  // Nothing is left for whichever request comes next.
  discard();
  return 0;
}

streambuf::int_type streambuf::overflow(int_type c) {
  sync();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

}  // namespace zlb::web
