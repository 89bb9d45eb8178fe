// The engine's timers: routines due at a whole second of the monotonic
// clock, run one per loop pass. A timer stays in its table after it ran; its
// routine moves it on or removes it.
#include "zlb/webserver/ws/socket.h"

#include <chrono>

#include "platform/clock.h"

namespace {

struct timer {
  emfSchedProc routine;
  void* data;
  long due;  // seconds of the monotonic clock
  int id;
};

timer** timers = nullptr;
int timer_max = 0;
int cursor = 0;  // where the previous run stopped

long due_after(int delay_ms) { return emfNowSeconds() + (delay_ms + 500) / 1000; }

timer* timer_of(int id) {
  if (id < 0 || id >= timer_max || timers == nullptr) return nullptr;
  return timers[id];
}

}  // namespace

long emfNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count();
}

long emfNowSeconds() { return emfNowMs() / 1000; }

int websSchedCallBack(int delay_ms, emfSchedProc routine, void* data) {
  const int id = hAllocEntry(reinterpret_cast<void***>(&timers), &timer_max, sizeof(timer));
  if (id < 0) return -1;
  timer* t = timers[id];
  t->routine = routine;
  t->data = data;
  t->due = due_after(delay_ms);
  t->id = id;
  return id;
}

void websReschedCallBack(int id, int delay_ms) {
  if (timer* t = timer_of(id)) t->due = due_after(delay_ms);
}

void websUnschedCallBack(int id) {
  timer* t = timer_of(id);
  if (t == nullptr) return;
  bfree(t);
  timer_max = hFree(reinterpret_cast<void***>(&timers), id);
}

void emfSchedProcess() {
  if (timers == nullptr || timer_max == 0) return;
  if (cursor >= timer_max) cursor = 0;
  const long now = emfNowSeconds();
  for (int k = 0; k < timer_max; ++k) {
    const int i = (cursor + k) % timer_max;
    timer* t = timers[i];
    if (t != nullptr && t->due <= now) {
      cursor = i + 1;
      t->routine(t->data, t->id);
      return;
    }
  }
}

int emfSchedWait() {
  if (timers == nullptr) return -1;
  long earliest = -1;
  for (int i = 0; i < timer_max; ++i)
    if (timers[i] != nullptr && (earliest < 0 || timers[i]->due < earliest)) earliest = timers[i]->due;
  if (earliest < 0) return -1;
  const long wait = earliest * 1000 - emfNowMs();
  return wait <= 0 ? 0 : static_cast<int>(wait > 0x7fffffff ? 0x7fffffff : wait);
}
