#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "blockxfer/link_wait.h"
#include "tests/common/recording_window.h"
#include "serial/port.h"
#include "sim/serial_line.h"
#include "tests/common/settings_free_port.h"

namespace lumo {
namespace {

// A line on which one byte turns up at a chosen device time (never when at_ms < 0). With
// `wakes`, a pause ends when the byte arrives, as on a line that can tell.
class OneByteLine : public test::SettingsFreePort {
 public:
  OneByteLine(std::shared_ptr<CountingClock> c, int64_t at_ms) : clock_(std::move(c)), at_(at_ms) {}
  uint32_t flags = 0;
  bool vanish = false;  // the byte is seen by polls but gone when read
  bool fail_read = false;
  bool wakes = false;
  int polls = 0;

  bool pause_for_input(Clock& clock, int ms, const StopToken& stop) override {
    const int64_t now = clock_->now_ms();
    if (wakes && at_ >= now && at_ < now + ms) return clock.pause(int(at_ - now), stop);
    return clock.pause(ms, stop);
  }
  bool clear_error(uint32_t& f, ComStat& st) override {
    ++polls;
    f = flags;
    st = ComStat{};
    st.cbOutQue = 7;
    st.cbInQue = (at_ >= 0 && clock_->now_ms() >= at_) ? 1 : 0;
    return true;
  }
  bool write(const uint8_t*, uint32_t n, uint32_t& w) override {
    w = n;
    return true;
  }
  bool read(uint8_t* buf, uint32_t, uint32_t& got) override {
    got = 0;
    if (fail_read) return false;
    if (vanish || at_ < 0 || clock_->now_ms() < at_) return true;
    buf[0] = 0x42;
    got = 1;
    return true;
  }
  void close() override {}

 private:
  std::shared_ptr<CountingClock> clock_;
  int64_t at_;
};

struct Line {
  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  Session s;
  RecordingWindow w;
  std::shared_ptr<OneByteLine> dev;
  explicit Line(int64_t at_ms, bool wakes = false)
      : dev(std::make_shared<OneByteLine>(clock, at_ms)) {
    dev->wakes = wakes;
    s.clock = clock;
    s.hComm.set(dev);
  }
};

TEST(WaitForInput, StrictAndInclusiveRulesAtTheLastPoll) {
  struct {
    int countdown, pause_ms;
    WaitRule rule;
    int64_t byte_at_ms;
    bool ready;
    int pauses;
  } cases[] = {
      {50, 100, WaitRule::Strict, 0, true, 0},
      {50, 100, WaitRule::Strict, 4900, true, 49},
      {50, 100, WaitRule::Strict, 5000, false, 50},  // first seen at countdown 0
      {50, 100, WaitRule::Inclusive, 5000, true, 50},
      {50, 100, WaitRule::Inclusive, 5001, false, 51},
      {50, 100, WaitRule::Strict, -1, false, 51},
      {16, 300, WaitRule::Inclusive, -1, false, 17},  // wait_count 300: froop 16
      {0, 100, WaitRule::Inclusive, 0, true, 0},
      {0, 100, WaitRule::Strict, 0, false, 0},
  };
  // A line whose pauses end when the byte arrives keeps every count: the same polls, pauses and
  // verdicts (these bytes all turn up at the end of a pause, so the time is the same as well).
  for (bool wakes : {false, true}) {
    for (const auto& c : cases) {
      Line l(c.byte_at_ms, wakes);
      EXPECT_EQ(wait_for_input(l.s, l.w, c.countdown, c.pause_ms, c.rule, false), c.ready)
          << c.countdown << " " << c.byte_at_ms << " " << wakes;
      EXPECT_EQ(l.clock->pauses(), c.pauses) << c.countdown << " " << c.byte_at_ms << " " << wakes;
      // The byte is seen when it is there by the last poll, which comes after min(countdown,
      // pauses) pauses.
      const bool seen = c.byte_at_ms >= 0 &&
                        c.byte_at_ms <= int64_t(std::min(c.countdown, c.pauses)) * c.pause_ms;
      EXPECT_EQ(l.dev->polls, c.pauses + (seen ? 1 : 0)) << c.byte_at_ms << " " << wakes;
      EXPECT_EQ(l.clock->paused_ms(), int64_t(c.pauses) * c.pause_ms);
    }
  }
}

TEST(WaitForInput, AReplyArrivingDuringAPauseIsTakenAtOnce) {
  for (WaitRule rule : {WaitRule::Inclusive, WaitRule::Strict}) {
    Line l(10, true);  // 10 ms into the first 100 ms pause
    EXPECT_TRUE(wait_for_input(l.s, l.w, 50, 100, rule, true));
    EXPECT_EQ(l.dev->polls, 2);
    EXPECT_EQ(l.clock->pauses(), 1);
    EXPECT_EQ(l.clock->paused_ms(), 10);
  }
  // The same byte on a line that cannot tell waits out the pause.
  Line plain(10);
  EXPECT_TRUE(wait_for_input(plain.s, plain.w, 50, 100, WaitRule::Inclusive, true));
  EXPECT_EQ(plain.clock->paused_ms(), 100);
}

TEST(WaitForInput, ASilentDeviceStillTimesOutAfter51PollsAndTheFullTime) {
  // Silent, and a byte that only turns up during the last pause: no poll follows that pause, so
  // it is slept out and the time-out keeps its 5.1 s.
  for (int64_t at : {int64_t(-1), int64_t(5050)}) {
    for (WaitRule rule : {WaitRule::Inclusive, WaitRule::Strict}) {
      Line l(at, true);
      EXPECT_FALSE(wait_for_input(l.s, l.w, 50, 100, rule, true)) << at;
      EXPECT_EQ(l.dev->polls, 51) << at;
      EXPECT_EQ(l.clock->pauses(), 51) << at;
      EXPECT_EQ(l.clock->paused_ms(), 5100) << at;
    }
  }
}

TEST(WaitForInput, AStopEndsTheWaitWithoutAnotherPoll) {
  Line l(-1, true);
  l.s.stop->request();
  EXPECT_FALSE(wait_for_input(l.s, l.w, 50, 100, WaitRule::Inclusive, true));
  EXPECT_EQ(l.dev->polls, 0);
  EXPECT_EQ(l.clock->pauses(), 0);
  uint8_t b = 0;
  EXPECT_EQ(read_when_ready(l.s, &b, 1), ReadResult::Failed);
  EXPECT_EQ(l.dev->polls, 0);
}

// The sender's reply wait over a real pseudo-terminal, on real time: a stop from another thread
// ends it at once instead of after its 5.1 s.
TEST(WaitForInput, AStopFromAnotherThreadEndsTheReplyWaitOnARealLine) {
  QTemporaryDir dir;
  sim::DeviceConfig quiet;
  quiet.faults.silent = true;
  sim::SerialLine line(quiet);
  ASSERT_TRUE(line.start(dir.path(), QStringLiteral("COM1")));
  Session s;
  RecordingWindow w;
  s.BaudRate = 115200;
  s.port_name = QStringLiteral("COM1");
  const QString link = line.link_path();
  s.port_opener = [link](const QString&) -> OpenedPort { return open_tty(link, nullptr); };
  ASSERT_TRUE(open_port(s, w));
  using namespace std::chrono;
  auto waiting = std::async(std::launch::async, [&] {
    const auto start = steady_clock::now();
    const bool ready = wait_for_input(s, w, 50, 100, WaitRule::Inclusive, true);
    return std::pair(ready, duration_cast<milliseconds>(steady_clock::now() - start).count());
  });
  std::this_thread::sleep_for(milliseconds(150));
  s.stop->request();
  const auto [ready, took] = waiting.get();
  EXPECT_FALSE(ready);
  EXPECT_LT(took, 1500);
  close_port(s);
}

TEST(WaitForInput, LineErrorsLogThePortStateOnlyWhenAsked) {
  Line l(0);
  l.dev->flags = 8;
  EXPECT_TRUE(wait_for_input(l.s, l.w, 5, 100, WaitRule::Inclusive, false));
  EXPECT_TRUE(l.w.lines().isEmpty());
  EXPECT_TRUE(wait_for_input(l.s, l.w, 5, 100, WaitRule::Inclusive, true));
  EXPECT_EQ(l.w.lines(),
            (QStringList{"dwErrorFlags=8", "ComStat.fCtsHold=0", "ComStat.fDsrHold=0",
                         "ComStat.fRlsdHold=0", "ComStat.fXoffHold=0", "ComStat.fXoffSent=0",
                         "ComStat.fEof=0", "ComStat.fTxim=0", "ComStat.fReserved=0",
                         "ComStat.cbInQue=1", "ComStat.cbOutQue=7"}));
}

TEST(ReadWhenReady, ReadsTheWaitingByte) {
  Line l(0);
  uint8_t b = 0;
  EXPECT_EQ(read_when_ready(l.s, &b, 1), ReadResult::Read);
  EXPECT_EQ(b, 0x42);
  EXPECT_EQ(l.s.poll_count, 1);
}

TEST(ReadWhenReady, GivesUpAfterFortyNinePollsWhenTheByteVanished) {
  Line l(0);
  l.dev->vanish = true;
  uint8_t b = 0;
  EXPECT_EQ(read_when_ready(l.s, &b, 1), ReadResult::TimedOut);
  EXPECT_EQ(l.s.poll_count, 50);
  EXPECT_EQ(l.clock->pauses(), 49);
}

TEST(ReadWhenReady, FailingReadIsAReadFailure) {
  Line l(0);
  l.dev->fail_read = true;
  uint8_t b = 0;
  EXPECT_EQ(read_when_ready(l.s, &b, 1), ReadResult::Failed);
}

}  // namespace
}  // namespace lumo
