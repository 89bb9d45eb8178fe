// The one output buffer of the web server: every handler writes through the
// server's stream into it, and it drains into the request being served in
// runs of up to size - 1 bytes. Output for a request that has been completed
// is dropped, never written.
#pragma once

#include <cstddef>
#include <streambuf>

namespace zlb::web {

class server;
class request;

class streambuf : public std::streambuf {
 public:
  explicit streambuf(std::size_t size);
  ~streambuf() override;
  streambuf(streambuf const&) = delete;
  streambuf& operator=(streambuf const&) = delete;

  void set_server(server* owner) { server_ = owner; }
  // The request output goes to; set by the server before each handler call.
  request* current() const { return current_; }
  void set_current(request* r) { current_ = r; }
  // Empties the buffer without writing it.
  void discard() { setp(buffer_, buffer_ + size_ - 1); }

 protected:
  int sync() override;
  int_type overflow(int_type c) override;

 private:
  char* buffer_;
  std::size_t size_;
  server* server_ = nullptr;
  request* current_ = nullptr;
};

}  // namespace zlb::web
