/*
 * Implements the three clocks. RealClock and ScaledClock read a steady monotonic counter and
 * really sleep, with ScaledClock dividing every duration by its speedup. CountingClock only adds
 * to a counter. The stop-aware pauses pass their real microseconds to the token's wait_real_us, so
 * a stop request cuts them short.
 */
#include "session/clock.h"

#include <chrono>
#include <thread>

namespace lumo {

namespace {
int64_t mono_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

void RealClock::pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool RealClock::pause(int ms, const StopToken& stop) {
  return stop.wait_real_us(ms > 0 ? int64_t(ms) * 1000 : 0);
}

int64_t RealClock::now_ms() const { return mono_us() / 1000; }

// A speedup below 1 becomes 1, so the divisions below never divide by zero; start_us_ makes device
// time start at 0.
ScaledClock::ScaledClock(int speedup) : speedup_(speedup < 1 ? 1 : speedup), start_us_(mono_us()) {}

void ScaledClock::pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms) * 1000 / speedup_));
}

bool ScaledClock::pause(int ms, const StopToken& stop) {
  return stop.wait_real_us(ms > 0 ? int64_t(ms) * 1000 / speedup_ : 0);
}

int ScaledClock::real_ms(int ms) const {
  if (ms <= 0) return 0;
  // A positive wait never rounds down to 0: with speedup 100, a 50 ms wait gives 0 by division and
  // becomes 1 here, so a bounded poll still waits.
  int r = ms / speedup_;
  return r < 1 ? 1 : r;
}

int64_t ScaledClock::now_ms() const { return (mono_us() - start_us_) * speedup_ / 1000; }

void CountingClock::pause(int ms) {
  ++pauses_;
  if (ms > 0) now_ += ms;
}

}  // namespace lumo

namespace lumo {
// The stop is checked first, so a requested stop neither counts the pause nor advances device
// time.
bool CountingClock::pause(int ms, const StopToken& stop) {
  if (stop.requested()) return false;
  pause(ms);
  return true;
}
}  // namespace lumo
