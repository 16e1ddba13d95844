/*
 * Backs each token with a non-blocking eventfd. request() sets the flag and makes the eventfd
 * readable for any poll() on fd(), and wait_real_us sleeps in ppoll on it until the deadline or
 * the request. If the eventfd cannot be created, the wait falls back to a plain sleep that sees a
 * stop only afterwards.
 */
#include "session/stop_token.h"

#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace lumo {

StopToken::StopToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopToken::~StopToken() {
  if (fd_ >= 0) ::close(fd_);
}

void StopToken::request() {
  // The exchange lets only the first request write, so repeated calls do nothing.
  if (requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
  }
}

bool StopToken::wait_real_us(int64_t real_us) const {
  if (requested()) return false;
  if (real_us <= 0) return true;
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(real_us));
    return !requested();
  }
  using namespace std::chrono;
  const auto end = steady_clock::now() + microseconds(real_us);
  for (;;) {
    const int64_t left = duration_cast<microseconds>(end - steady_clock::now()).count();
    if (left <= 0) return !requested();
    pollfd f = {fd_, POLLIN, 0};
    const timespec ts = {time_t(left / 1000000), long(left % 1000000) * 1000};
    const int r = ::ppoll(&f, 1, &ts, nullptr);
    if (r > 0 || requested()) return false;
    // A ppoll failure other than an interrupt ends the wait at once; after EINTR the loop
    // recomputes the time left and polls again.
    if (r < 0 && errno != EINTR) return !requested();
  }
}

}  // namespace lumo
