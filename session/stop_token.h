#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace lumo {

// A job's stop request. Every wait of the job honours it: a pause or a poll() that includes fd()
// ends as soon as request() is called, from any thread. Each job gets a token of its own, so a
// job that was abandoned never sees the request of the one started after it.
class StopToken {
 public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Asks the job to stop; idempotent, any thread.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Becomes readable (POLLIN) once the stop is requested, for a poll() beside other descriptors.
  int fd() const { return fd_; }
  // Waits up to `real_us` real microseconds; false when the stop was requested before or during it.
  bool wait_real_us(int64_t real_us) const;

 private:
  std::atomic<bool> requested_{false};
  int fd_ = -1;
};

using StopRef = std::shared_ptr<StopToken>;

}  // namespace lumo
