// Bytes sent follow what the device has taken, not what fits into the socket buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "sim_fixture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using test::q;
using test::random_bytes;
using test::SimFtp;
using test::write_file;

class SentCount : public SimFtp {
 protected:
  void serve(sim::FtpServerOptions o, size_t size) {
    start(o);
    login();
    size_ = int64_t(size);
    write_file(local("fw.bin"), random_bytes(size, 9));
    // The client's own time-out is not what these tests look at.
    client_.UploadTimeOut = 3600000;
  }
  int64_t size_ = 0;
};

// A device that reads in bursts: between two bursts the count must still be close to what it has
// read, so the monitor never takes a slow reader for a stalled one, nor a stalled one for done.
TEST_F(SentCount, FollowsADeviceThatReadsInBursts) {
  sim::FtpServerOptions o;
  o.burst_bytes = 256 * 1024;
  o.burst_pause_ms = 30;
  serve(o, 6 * 1024 * 1024);
  std::atomic<bool> done{false};
  std::atomic<int64_t> max_lead{0};
  std::atomic<int> samples{0};
  std::thread watch([&] {
    while (!done) {
      // The device's count first: it only grows, so the lead measured is never below the true.
      const int64_t taken = server_->stored_bytes();
      const int64_t sent = client_.bytes_sent();
      if (client_.upload_running() && sent > 0) {
        max_lead = std::max(max_lead.load(), sent - taken);
        ++samples;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool ok = client_.upload(q(local("fw.bin")), "znx27kq.bin");
  done = true;
  watch.join();
  ASSERT_TRUE(ok) << client_.last_error().text.toStdString();
  EXPECT_GT(samples, 20);
  // The device's window and what is in flight, not the megabytes of the PC's buffers.
  EXPECT_LT(max_lead, 1024 * 1024) << "bytes sent ran ahead of the device";
  EXPECT_EQ(client_.bytes_sent(), size_);
}

// A device that stops reading near the end: the rest of the file fits into the socket buffers,
// yet the count stops where the device stopped, so the stall can be seen.
TEST_F(SentCount, StopsWhereADeviceStoppedNearTheEnd) {
  sim::FtpServerOptions o;
  o.stall_after = 2 * 1024 * 1024 - 300 * 1024;
  serve(o, 2 * 1024 * 1024);
  std::atomic<int64_t> stalled_at{-1};
  std::thread watch([&] {
    int64_t last = -1;
    for (int i = 0; i < 800 && stalled_at < 0; ++i) {
      std::this_thread::sleep_for(25ms);
      const int64_t now = client_.bytes_sent();
      if (now > 0 && now == last && server_->stored_bytes() == o.stall_after) stalled_at = now;
      last = now;
    }
    EXPECT_TRUE(client_.upload_running());
    client_.close_at_once();
  });
  const bool ok = client_.upload(q(local("fw.bin")), "znx27kq.bin");
  watch.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(client_.last_error().number, ECANCELED);
  ASSERT_GE(stalled_at, 0) << "the count never settled";
  EXPECT_GE(stalled_at, o.stall_after);
  EXPECT_LT(stalled_at, o.stall_after + 256 * 1024) << "counted bytes the device never took";
  EXPECT_LT(stalled_at, size_ - 10);
}

// Files of 2 GiB and more are described in 64 bits; a sparse one is sent only as far as the
// device reads.
TEST_F(SentCount, TotalOfAFileBeyondFourGiB) {
  sim::FtpServerOptions o;
  o.stall_after = 1024 * 1024;
  start(o);
  login();
  const int64_t size = (int64_t(4) << 30) + 3;
  {
    write_file(local("big.bin"), "");
    std::filesystem::resize_file(local("big.bin"), uintmax_t(size));
  }
  std::thread watch([&] {
    for (int i = 0; i < 800 && server_->stored_bytes() < o.stall_after; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client_.bytes_total(), size);
    EXPECT_LT(client_.bytes_sent(), int64_t(8) << 20);
    client_.abort_transfer();
  });
  EXPECT_FALSE(client_.upload(q(local("big.bin")), "znx27kq.bin"));
  watch.join();
  EXPECT_EQ(client_.last_error().number, ECANCELED);
  EXPECT_TRUE(client_.connected());
}

}  // namespace
}  // namespace lumo
