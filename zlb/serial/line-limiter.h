// Lines that could come once per packet (a destination missing, a queue
// over its limit) are printed at most once a second; the next one printed
// says how many were left out meanwhile.
#pragma once

#include <chrono>
#include <string>

namespace zlb::serial {

class line_limiter {
 public:
  // On standard output, or counted when one was printed less than a second
  // ago (platform monotonic clock).
  void print(std::string const& text);

 private:
  bool printed_ = false;
  std::chrono::nanoseconds last_{0};
  unsigned long left_out_ = 0;
};

}  // namespace zlb::serial
