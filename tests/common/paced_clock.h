#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "session/clock.h"

namespace lumo::test {

// Device time that passes only in the PC's own pauses: each pause sleeps its share of real time
// (ms / speedup) and moves device time on by exactly ms. A simulator that shares this clock
// counts its timers (the backup's resends, held replies) in the same time as the PC's waits, so a
// loaded machine that runs the PC slowly can never make the device resend.
class PacedClock : public Clock {
 public:
  explicit PacedClock(int speedup) : speedup_(speedup < 1 ? 1 : speedup) {}
  // Runs at the start of every pause: lets the device's side catch up with what the PC did, so
  // a device starved of CPU time is not taken for a silent one (SerialLine::wait_turn).
  std::function<void()> before_pause;

  void pause(int ms) override {
    if (ms <= 0) return;
    if (before_pause) before_pause();
    // Device time moves first, so the device acts on it during the real sleep.
    now_ += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms) * 1000 / speedup_));
  }
  bool pause(int ms, const StopToken& stop) override {
    if (stop.requested()) return false;
    if (ms <= 0) return true;
    if (before_pause) before_pause();
    now_ += ms;
    return stop.wait_real_us(int64_t(ms) * 1000 / speedup_);
  }
  int real_ms(int ms) const override { return ms <= 0 ? 0 : std::max(1, ms / speedup_); }
  int64_t now_ms() const override { return now_.load(); }

 private:
  int speedup_;
  std::atomic<int64_t> now_{0};
};

}  // namespace lumo::test
