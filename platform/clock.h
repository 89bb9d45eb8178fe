// Time as the code sees it. Waits and time-outs run on the monotonic clock;
// the wall clock is only for what is shown or stamped. Unit tests replace the
// host clock with a simulated one so that long waits need no real sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>

namespace zt::platform {

class clock {
 public:
  virtual ~clock() = default;
  // Time since the unit's boot on the monotonic clock.
  virtual std::chrono::nanoseconds monotonic() = 0;
  // The wall clock (local time of the unit, as the system clock holds it).
  virtual timespec wall() = 0;
  // Steps the wall clock to t, as setting the system clock would; the
  // monotonic clock does not move. False for a clock that cannot be stepped.
  virtual bool set_wall(timespec t) {
    (void)t;
    return false;
  }
  // Sleeps for the duration on this clock.
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // True for a test clock: timed waits then follow monotonic() instead of
  // the host's own clock.
  virtual bool simulated() const { return false; }
};

// The variable that starts the unit's wall clock off the host's: a whole
// number of seconds (negative: behind), for tests of the clock's setting.
inline constexpr const char* WALL_CLOCK_OFFSET_VARIABLE = "ZT_WALL_CLOCK_OFFSET";

// The host's clocks: CLOCK_MONOTONIC, CLOCK_REALTIME and nanosleep. The
// monotonic clock counts from the unit's boot: in a time namespace of its own
// (the simulated unit's, which starts its clocks near 0) it is the
// namespace's CLOCK_MONOTONIC; elsewhere it counts from this process's start,
// never from the host's boot. The host's own clock is never set: the wall clock reads CLOCK_REALTIME plus an
// offset kept for the whole process, which set_wall changes and which starts
// at $ZT_WALL_CLOCK_OFFSET seconds (0 when unset or not a whole number).
class host_clock : public clock {
 public:
  std::chrono::nanoseconds monotonic() override;
  timespec wall() override;
  bool set_wall(timespec t) override;
  void sleep(std::chrono::nanoseconds d) override;
};

// A clock that moves only when told to. With auto_advance, sleep() moves the
// clock forward by the sleep and returns at once (for single-threaded tests);
// otherwise a sleeper blocks until another thread advances the clock past
// its wake-up time.
class simulated_clock : public clock {
 public:
  explicit simulated_clock(bool auto_advance = true,
                           std::chrono::nanoseconds start = std::chrono::hours(1));
  std::chrono::nanoseconds monotonic() override;
  timespec wall() override;
  void sleep(std::chrono::nanoseconds d) override;
  bool simulated() const override { return true; }

  void advance(std::chrono::nanoseconds d);
  // Steps the wall clock only, as SNTP or an operator would.
  bool set_wall(timespec t) override;
  // Number of threads blocked in sleep() right now.
  int sleepers();
  // Those of them whose wake-up time the clock has not reached yet (one
  // that is due but not yet on its way again is not counted).
  int waiting();

 private:
  std::mutex lock_;
  std::condition_variable moved_;
  bool auto_advance_;
  std::chrono::nanoseconds now_;
  std::chrono::nanoseconds wall_offset_;
  int sleepers_ = 0;
  std::multiset<std::chrono::nanoseconds> wakes_;
};

// The clock in use: the host clock (or the simulated unit's faster one,
// platform/scaled-clock.h) unless a test installed another.
clock& current_clock();
// Installs a clock (nullptr puts the host clock back). The caller keeps it alive.
void use_clock(clock* c);

}  // namespace zt::platform
