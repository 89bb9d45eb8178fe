// Statistics counters shown on status pages and in the shell.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zt::qnv::Statistics {

// A plain count; its owner changes the value directly. The counting side and
// the showing side may be different threads, so the value is atomic.
struct Counter {
  std::atomic<std::uint32_t> value{0};
  // The value in decimal (html changes nothing).
  std::string ReportStr(bool html) const;
};

// A count with the time of its last increment.
class TimestampCounter {
 public:
  // Count + 1, stamped now.
  void Increment();
  // Count and stamp back to 0.
  void Clear();
  // Whole seconds since the last increment.
  unsigned long TimeSinceIncrement() const;
  // "0", or the count with the age: "3 (90 sec)", "3 (120 min)", "3 (5 hr)";
  // with html the blank is "&nbsp;". At most 34 characters.
  std::string ReportStr(bool html) const;

  std::uint32_t Count() const { return count_; }
  // Wall-clock time of the last increment.
  timeval Timestamp() const { return stamp_; }

 private:
  std::uint32_t count_ = 0;
  timeval stamp_{};
  // The age is measured on the monotonic clock, so that a step of the wall
  // clock never makes it wrong or negative.
  std::chrono::nanoseconds since_boot_{0};
};

}  // namespace zt::qnv::Statistics
