#pragma once
#include <QString>

#include <atomic>
#include <memory>

#include "session/clock.h"
#include "session/handles.h"

namespace lumo {

// A tty opened for this process alone, non-blocking, every wait bounded with poll() against a
// monotonic deadline. close() wakes a pending call through an eventfd; the descriptor itself is
// released by the destructor, when no call holds the device any more.
class TermiosPort : public PortDevice {
 public:
  // The line error flags of a queue poll, with their Win32 values.
  static constexpr uint32_t kCeRxOver = 0x1, kCeOverrun = 0x2, kCeRxParity = 0x4, kCeFrame = 0x8,
                            kCeBreak = 0x10;

  // nullptr when the device cannot be opened or is in use (errno kept).
  static std::shared_ptr<TermiosPort> open(const QString& path, std::shared_ptr<Clock> clock);
  ~TermiosPort() override;

  void setup_queues(uint32_t in_bytes, uint32_t out_bytes) override;
  void get_state(Dcb& dcb) override;
  bool set_state(const Dcb& dcb) override;
  void get_timeouts(CommTimeouts& t) override;
  bool set_timeouts(const CommTimeouts& t) override;
  bool purge() override;
  bool clear_error(uint32_t& dwErrorFlags, ComStat& stat) override;
  bool write(const uint8_t* buf, uint32_t n, uint32_t& written) override;
  void drain() override;
  bool read(uint8_t* buf, uint32_t n, uint32_t& got) override;
  void close() override;
  void watch_stop(StopRef stop) override;
  uint32_t input_waiting() override;
  bool pause_for_input(Clock& clock, int device_ms, const StopToken& stop) override;

 private:
  TermiosPort(int fd, int wake_fd, std::shared_ptr<Clock> clock);
  // Waits for `events` on the line until the real deadline; 1 ready, 0 timed out, -1 closed,
  // stopped or failed.
  int wait_for(short events, int64_t deadline_us);
  int64_t deadline_after(uint32_t device_ms) const;
  bool stop_requested() const { return stop_ && stop_->requested(); }
  // Takes what the driver holds into the input buffer with one read(); false when the line
  // failed.
  bool fill();
  uint32_t buffered() const { return uint32_t(in_end_ - in_pos_); }

  struct ErrorCounts {
    int buf_overrun = 0, overrun = 0, parity = 0, frame = 0, brk = 0;
  };
  int fd_;
  ErrorCounts last_;
  // The driver counts line errors (TIOCGICOUNT); a pseudo-terminal does not, and is not asked
  // again after its first refusal.
  bool counts_errors_ = false;
  int wake_fd_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> closed_{false};
  CommTimeouts timeouts_;
  uint32_t baud_ = 0;  // of the last settings written: the drain's pace
  StopRef stop_;
  // Bytes read from the driver and not yet handed out: a burst costs one read(), while the
  // caller still takes it byte by byte. Counted in the input queue; a purge drops them.
  uint8_t in_[4096];
  size_t in_pos_ = 0, in_end_ = 0;
};

}  // namespace lumo
