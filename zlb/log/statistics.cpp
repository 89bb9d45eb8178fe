// Statistics counters and their texts.
#include "zlb/log/statistics.h"

#include "platform/clock.h"

#include <cstdio>

namespace zt::qnv::Statistics {

// Turns counts and ages into short texts. Increment reads two clocks, the wall clock for the time
// that Timestamp returns and the monotonic one for the age. ReportStr gets the age from
// TimeSinceIncrement and picks the unit by its size.
std::string Counter::ReportStr(bool) const {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value.load()));
  return text;
}

void TimestampCounter::Increment() {
  auto& clock = zt::platform::current_clock();
  ++count_;
  const timespec wall = clock.wall();
  stamp_.tv_sec = wall.tv_sec;
  stamp_.tv_usec = wall.tv_nsec / 1000;
  since_boot_ = clock.monotonic();
}

void TimestampCounter::Clear() {
  count_ = 0;
  stamp_ = timeval{};
  since_boot_ = std::chrono::nanoseconds(0);
}

unsigned long TimestampCounter::TimeSinceIncrement() const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto now = duration_cast<seconds>(zt::platform::current_clock().monotonic());
  // Both times are cut to whole seconds before subtracting: from 1.9 s to 2.1 s counts as 1.
  return static_cast<unsigned long>((now - duration_cast<seconds>(since_boot_)).count());
}

std::string TimestampCounter::ReportStr(bool html) const {
  // Without an increment there is no time to measure an age from.
  if (count_ == 0) return "0";
  const char* blank = html ? "&nbsp;" : " ";
  const unsigned long count = count_, age = TimeSinceIncrement();
  char text[64];
  // Seconds are exact; adding half a unit rounds the others to the nearest, so 270 s gives (270 +
  // 30) / 60 = 5 min.
  if (age < 240)
    std::snprintf(text, sizeof text, "%lu (%lu%ssec)", count, age, blank);
  else if (age < 10800)
    std::snprintf(text, sizeof text, "%lu (%lu%smin)", count, (age + 30) / 60, blank);
  else
    std::snprintf(text, sizeof text, "%lu (%lu%shr)", count, (age + 1800) / 3600, blank);
  // Never more than 34 characters, whatever the age.
  std::string report(text);
  if (report.size() > 34) report.resize(34);
  return report;
}

}  // namespace zt::qnv::Statistics
