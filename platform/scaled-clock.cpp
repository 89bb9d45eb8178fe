// The simulated unit's faster clock, chosen from the environment.
#include "platform/scaled-clock.h"

#include <cmath>
#include <cstdlib>

namespace zt::platform {

// origin_ reads host_, which is declared before it and so is already constructed here.
scaled_clock::scaled_clock(double factor) : factor_(factor), origin_(host_.monotonic()) {}

std::chrono::nanoseconds scaled_clock::monotonic() {
  // Only the time since the origin is stretched: at factor 30, 2 s of host time read as origin
  // plus 60 s.
  auto real = host_.monotonic() - origin_;
  return origin_ + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(real.count()) * factor_));
}

timespec scaled_clock::wall() { return host_.wall(); }

bool scaled_clock::set_wall(timespec t) { return host_.set_wall(t); }

void scaled_clock::sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  // Rounded up, so a short sleep never becomes none: at factor 1000, 1 ns still sleeps 1 ns.
  host_.sleep(std::chrono::nanoseconds(static_cast<long long>(std::ceil(static_cast<double>(d.count()) / factor_))));
}

double parse_clock_scale(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  double f = std::strtod(text, &end);
  // strtod accepts "inf" and "nan", which isfinite refuses.
  if (end == text || *end != '\0' || !std::isfinite(f) || f <= 1) return 0;
  return f;
}

clock& environment_clock(clock& host) {
  // Chosen once, at the first call. Later calls get the same clock whatever host they pass.
  static clock* chosen = [&host]() -> clock* {
    double f = parse_clock_scale(std::getenv(CLOCK_SCALE_VARIABLE));
    if (f == 0) return &host;
    return new scaled_clock(f);  // lives as long as the process
  }();
  return *chosen;
}

}  // namespace zt::platform
