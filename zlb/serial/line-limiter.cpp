// One line a second at most.
#include "zlb/serial/line-limiter.h"

#include <iostream>

#include "platform/clock.h"

namespace zlb::serial {

void line_limiter::print(std::string const& text) {
  auto now = zt::platform::current_clock().monotonic();
  // Without printed_, a first line would be dropped while the clock reads under a second, as last_
  // starts at zero.
  if (printed_ && now - last_ < std::chrono::seconds(1)) {
    ++left_out_;
    return;
  }
  printed_ = true;
  // Left-out calls don't move last_, so a steady stream still prints.
  last_ = now;
  if (left_out_ == 0) {
    std::cout << text << std::endl;
    return;
  }
  std::cout << text << " (" << left_out_ << " similar lines left out)" << std::endl;
  left_out_ = 0;
}

}  // namespace zlb::serial
