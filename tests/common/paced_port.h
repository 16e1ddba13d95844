#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "session/handles.h"
#include "sim/serial_line.h"

namespace lumo::test {

// The PC's end of a simulated line whose PC runs on a PacedClock. It counts what the PC has read,
// so that each of the PC's pauses can first let the device's side catch up: the line's thread has
// had its turn, and everything it sent has reached the PC's input queue (a loaded machine may
// hold bytes in the kernel for a while). Bounded to 2 s of real time; a line that stopped running
// is not waited for. A pause on another of the PC's threads (the window's watchdog) only lets the
// line have its turn: the port's queue belongs to the thread that uses it.
class PacedPort : public PortDevice {
 public:
  PacedPort(std::shared_ptr<PortDevice> port, const sim::SerialLine& line)
      : in_(std::move(port)), line_(line) {}

  // From the PC's own thread, at the start of each pause.
  void catch_up() {
    const_cast<sim::SerialLine&>(line_).wait_turn();
    if (user_.load() != std::this_thread::get_id()) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (line_.running() && std::chrono::steady_clock::now() < give_up) {
      uint32_t flags = 0;
      ComStat st;
      if (!in_->clear_error(flags, st)) return;
      if (counted_ + st.cbInQue >= line_.bytes_sent()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  void setup_queues(uint32_t in, uint32_t out) override { in_->setup_queues(in, out); }
  void get_state(Dcb& d) override { in_->get_state(d); }
  bool set_state(const Dcb& d) override { return in_->set_state(d); }
  void get_timeouts(CommTimeouts& t) override { in_->get_timeouts(t); }
  bool set_timeouts(const CommTimeouts& t) override { return in_->set_timeouts(t); }
  bool purge() override {
    // What was sent so far is gone or read; bytes still in the kernel may count twice, which
    // only ends a later catch-up sooner.
    counted_ = line_.bytes_sent();
    return in_->purge();
  }
  bool clear_error(uint32_t& f, ComStat& st) override {
    user_ = std::this_thread::get_id();
    return in_->clear_error(f, st);
  }
  bool write(const uint8_t* b, uint32_t n, uint32_t& w) override {
    user_ = std::this_thread::get_id();
    return in_->write(b, n, w);
  }
  void drain() override { in_->drain(); }
  bool read(uint8_t* b, uint32_t n, uint32_t& got) override {
    user_ = std::this_thread::get_id();
    // A read's time-out runs in real time: whatever the device has sent by now is there first.
    uint32_t flags = 0;
    ComStat st;
    if (in_->clear_error(flags, st) && st.cbInQue < n) catch_up();
    const bool ok = in_->read(b, n, got);
    counted_ += got;
    return ok;
  }
  void close() override { in_->close(); }
  void watch_stop(StopRef stop) override { in_->watch_stop(std::move(stop)); }
  // Left to the paced clock, so device time moves on during the pause as it does on the PC's.
  bool pause_for_input(Clock& clock, int device_ms, const StopToken& stop) override {
    return clock.pause(device_ms, stop);
  }

 private:
  std::shared_ptr<PortDevice> in_;
  const sim::SerialLine& line_;
  std::atomic<uint64_t> counted_{0};  // bytes read by the PC, or dropped by its purges
  std::atomic<std::thread::id> user_{std::this_thread::get_id()};  // the thread using the port
};

}  // namespace lumo::test
