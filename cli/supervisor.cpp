#include <csignal>
#include <ctime>
#include <thread>

#include <pthread.h>

#include "cli/commands.h"
#include "cli/run.h"

namespace lumo::cli {

namespace {

// The wizard's watchdog gives the whole port scan 51 s of device time.
constexpr int64_t kScanLimitMs = 51000;
// After a stop every wait of the procedures ends at its next step; this is the bound beyond
// which the process is ended without the job's help.
constexpr int kStopGraceS = 30;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits up to `ms` real milliseconds for SIGINT or SIGTERM; the signal, or 0.
int wait_signal(int ms) {
  const sigset_t set = stop_signals();
  timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
  const int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_command(const Arguments& a, Console& console, std::FILE* results) {
  Run run(a, console, results);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    run.exec();
    done = true;
  });

  const auto started = std::chrono::steady_clock::now();
  const auto limit = started + std::chrono::seconds(a.timeout_s);
  std::chrono::steady_clock::time_point stopped_at{};
  bool stopping = false;
  bool warned = false;
  bool scan_ended = false;
  const auto stop = [&](Run::StopReason why) {
    if (!stopping) stopped_at = std::chrono::steady_clock::now();
    stopping = true;
    run.stop(why);
  };
  while (!done.load()) {
    const int sig = wait_signal(100);
    if (done.load()) break;
    if (sig != 0) {
      if (run.sending() && !warned && !stopping) {
        // The device may be writing its flash: one stray Ctrl-C must not leave it half-loaded.
        warned = true;
        console.line(QStringLiteral(
            "lumo27kq-cli: stopping now may leave the device in loading mode, so the transfer "
            "goes on; press Ctrl-C again (or send SIGTERM again) to stop anyway"));
      } else {
        if (!stopping) console.line(QStringLiteral("lumo27kq-cli: stopping"));
        stop(Run::StopReason::User);
      }
    }
    if (!stopping && std::chrono::steady_clock::now() >= limit) stop(Run::StopReason::TimeLimit);
    const int64_t scan = run.scan_started_ms();
    if (!scan_ended && scan >= 0 && run.clock().now_ms() - scan >= kScanLimitMs) {
      scan_ended = true;
      run.end_scan();
    }
    if (stopping || (scan_ended && scan >= 0)) run.nudge();
    if (stopping &&
        std::chrono::steady_clock::now() - stopped_at > std::chrono::seconds(kStopGraceS)) {
      // A procedure that ignores the stop must not hold the script for ever.
      console.line(QStringLiteral("lumo27kq-cli: the transfer did not end after the stop"));
      std::fflush(nullptr);
      std::_Exit(kStopped);
    }
  }
  worker.join();

  const Report& r = run.report();
  if (a.json) {
    const QByteArray json = to_json(r);
    std::fwrite(json.constData(), 1, size_t(json.size()), results);
    std::fflush(results);
  }
  return r.exit_code;
}

}  // namespace lumo::cli
