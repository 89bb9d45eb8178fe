// The host clock and the simulated clock of the tests.
#include "platform/clock.h"

#include "platform/scaled-clock.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace zt::platform {

namespace {
host_clock the_host_clock;
std::atomic<clock*> installed{nullptr};

std::chrono::nanoseconds from_timespec(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds host_monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return from_timespec(t);
}

// True when this process's time namespace sets the monotonic clock off the
// host's, as the simulated unit's does to start its clocks at its own boot.
bool in_own_time_namespace() {
  std::ifstream offsets("/proc/self/timens_offsets");
  std::string name;
  long long seconds = 0, nanoseconds = 0;
  while (offsets >> name >> seconds >> nanoseconds) {
    if (name == "monotonic") return seconds != 0 || nanoseconds != 0;
  }
  return false;
}

// Where the unit's monotonic clock starts on the host's: the namespace's own
// start, or else this process's, so that the unit's uptime is never the
// host's.
std::chrono::nanoseconds monotonic_origin() {
  static const std::chrono::nanoseconds origin =
      in_own_time_namespace() ? std::chrono::nanoseconds(0) : host_monotonic();
  return origin;
}
// Taken as the program loads rather than at the clock's first reading.
[[maybe_unused]] const std::chrono::nanoseconds origin_at_load = monotonic_origin();

timespec realtime_now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

std::int64_t offset_from_environment() {
  const char* text = std::getenv(WALL_CLOCK_OFFSET_VARIABLE);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long long seconds = std::strtoll(text, &end, 10);
  // Beyond a century either way is no offset a test means.
  if (errno != 0 || *end != '\0' || seconds > 3155760000LL || seconds < -3155760000LL) return 0;
  return static_cast<std::int64_t>(seconds) * 1000000000LL;
}

// The unit's wall clock minus the host's, in nanoseconds.
std::atomic<std::int64_t>& host_wall_offset() {
  static std::atomic<std::int64_t> offset{offset_from_environment()};
  return offset;
}

timespec to_timespec(std::chrono::nanoseconds d) {
  timespec t;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  t.tv_sec = static_cast<time_t>(s.count());
  t.tv_nsec = static_cast<long>((d - s).count());
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000L;
    --t.tv_sec;
  }
  return t;
}
}  // namespace

std::chrono::nanoseconds host_clock::monotonic() { return host_monotonic() - monotonic_origin(); }

timespec host_clock::wall() {
  return to_timespec(from_timespec(realtime_now()) + std::chrono::nanoseconds(host_wall_offset().load()));
}

bool host_clock::set_wall(timespec t) {
  host_wall_offset().store((from_timespec(t) - from_timespec(realtime_now())).count());
  return true;
}

void host_clock::sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  timespec req = to_timespec(d), rem;
  // A sleep cut short by a signal goes on for the time that remained.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

simulated_clock::simulated_clock(bool auto_advance, std::chrono::nanoseconds start)
    : auto_advance_(auto_advance), now_(start) {
  timespec w;
  clock_gettime(CLOCK_REALTIME, &w);
  wall_offset_ = from_timespec(w) - start;
}

std::chrono::nanoseconds simulated_clock::monotonic() {
  std::lock_guard<std::mutex> g(lock_);
  return now_;
}

timespec simulated_clock::wall() {
  std::lock_guard<std::mutex> g(lock_);
  return to_timespec(now_ + wall_offset_);
}

void simulated_clock::sleep(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> g(lock_);
  if (d.count() <= 0) return;
  if (auto_advance_) {
    now_ += d;
    moved_.notify_all();
    return;
  }
  auto until = now_ + d;
  ++sleepers_;
  auto wake = wakes_.insert(until);
  moved_.wait(g, [&] { return now_ >= until; });
  wakes_.erase(wake);
  --sleepers_;
}

void simulated_clock::advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> g(lock_);
  now_ += d;
  moved_.notify_all();
}

bool simulated_clock::set_wall(timespec t) {
  std::lock_guard<std::mutex> g(lock_);
  wall_offset_ = from_timespec(t) - now_;
  return true;
}

int simulated_clock::sleepers() {
  std::lock_guard<std::mutex> g(lock_);
  return sleepers_;
}

int simulated_clock::waiting() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(std::distance(wakes_.upper_bound(now_), wakes_.end()));
}

clock& current_clock() {
  clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : environment_clock(the_host_clock);
}

void use_clock(clock* c) { installed.store(c, std::memory_order_release); }

}  // namespace zt::platform
