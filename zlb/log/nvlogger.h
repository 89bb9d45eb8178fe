// The stream buffer of the debug channel: assembles lines and sends each as
// one datagram to the outside log collector.
#pragma once

#include <cstddef>
#include <streambuf>

#include "zlb/os/mutex.h"

namespace zt::qnv::log {

// Without a put area, so every character reaches the buffer at once. Lines
// longer than max_line characters go out in pieces, each ending with a line
// feed; empty lines are never sent. Sending never waits: with no collector,
// or one that does not keep up, the line is lost.
class nvlogger : public std::streambuf {
 public:
  static constexpr std::size_t line_size = 128;
  static constexpr std::size_t max_line = 126;
  // The collector's socket, a unit path.
  static constexpr const char* destination = "/tmp/monitor-log";

  nvlogger();
  ~nvlogger() override;
  nvlogger(const nvlogger&) = delete;
  nvlogger& operator=(const nvlogger&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // A flush sends nothing by itself.
  int sync() override { return 0; }

 private:
  void put(char c);
  void send_line();

  zlb::os::mutex mutex_;
  char line_[line_size];
  std::size_t count_ = 0;
  int socket_ = -1;
};

}  // namespace zt::qnv::log
