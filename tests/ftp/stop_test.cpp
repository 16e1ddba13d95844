// A stop from another thread ends every wait of the client at once, as a stop and not as a
// failure of the device; and the client's state changes are reported by one function.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <thread>

#include "sim_fixture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using test::ms_since;
using test::q;
using test::random_bytes;
using test::SimFtp;
using test::write_file;

// A server that gives `replies` replies of a login (greeting, 331, 230) and then says nothing,
// so the client waits: for the greeting, for the login, or for the reply to a command.
class SilentAfter {
 public:
  explicit SilentAfter(int replies) : replies_(replies) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 2) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentAfter() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    int c = -1;
    while (!done_ && c < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) c = ::accept(fd_, nullptr, nullptr);
    }
    static const char* kReplies[] = {"220 ready\r\n", "331 password\r\n", "230 in\r\n"};
    if (c >= 0 && replies_ > 0) (void)!::send(c, kReplies[0], std::strlen(kReplies[0]), 0);
    int given = 1;
    char buf[512];
    while (!done_ && c >= 0) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(c, buf, sizeof buf, 0) <= 0) break;
      if (given < replies_ && given < 3) {
        (void)!::send(c, kReplies[given], std::strlen(kReplies[given]), 0);
        ++given;
      }
    }
    if (c >= 0) ::close(c);
  }
  int replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct WaitCase {
  const char* name;
  int replies;   // the server's replies before it goes silent
  bool command;  // after the login, send "syst"
};

std::ostream& operator<<(std::ostream& o, const WaitCase& c) { return o << c.name; }

class StopWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(StopWait, StopFromAnotherThreadEndsThePendingWaitAtOnce) {
  const WaitCase& c = GetParam();
  SilentAfter server(c.replies);
  ASSERT_NE(server.port(), 0);
  RealClock clock;
  FtpClient client(clock);
  test::Recorder rec;
  rec.install(client);
  client.Host = q("127.0.0.1:" + std::to_string(server.port()));
  client.UserID = "admin";
  client.Password = "x";
  client.TimeOut = 30000;  // the stop, not a time-out, must end the wait
  auto stop = std::make_shared<StopToken>();
  client.set_stop(stop);
  if (c.command) {
    ASSERT_TRUE(client.connect());
  }
  std::atomic<int64_t> asked_ms{-1};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    asked_ms = ms_since(t0);
    stop->request();
  });
  const bool ok = c.command ? client.raw_command("syst") : client.connect();
  const int64_t returned_ms = ms_since(t0);
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(client.stopped());
  EXPECT_EQ(client.last_error().number, ECANCELED);
  ASSERT_GE(asked_ms, 0);
  EXPECT_GE(returned_ms, asked_ms);
  EXPECT_LT(returned_ms - asked_ms, 500);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.state(), FtpState::Closed);
  // No socket error and no lost connection is reported for a stop.
  for (const std::string& e : rec.take()) {
    EXPECT_EQ(e.rfind("Error", 0), std::string::npos) << e;
    EXPECT_NE(e, "Disconnect");
  }
  // A later job's fresh token does not carry the stop.
  client.set_stop(std::make_shared<StopToken>());
  client.TimeOut = 200;
  EXPECT_FALSE(client.connect());
  EXPECT_FALSE(client.stopped());
  EXPECT_EQ(client.last_error().number, ETIMEDOUT);
}

INSTANTIATE_TEST_SUITE_P(Waits, StopWait,
                         ::testing::Values(WaitCase{"Greeting", 0, false},
                                           WaitCase{"Login", 1, false},
                                           WaitCase{"CommandReply", 3, true}),
                         [](const auto& i) { return std::string(i.param.name); });

class StopTransfer : public SimFtp {};

TEST_F(StopTransfer, StopDuringAStalledUploadSendsNothingMore) {
  sim::FtpServerOptions o;
  o.stall_after = 1024 * 1024;
  start(o);
  login();
  write_file(local("fw.bin"), random_bytes(16 * 1024 * 1024, 4));
  client_.UploadTimeOut = 3600000;
  auto stop = std::make_shared<StopToken>();
  client_.set_stop(stop);
  std::atomic<int64_t> asked_ms{-1};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    for (int i = 0; i < 800 && server_->stored_bytes() < o.stall_after; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    asked_ms = ms_since(t0);
    stop->request();
  });
  const bool ok = client_.upload(q(local("fw.bin")), "znx27kq.bin");
  const int64_t returned_ms = ms_since(t0);
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(client_.stopped());
  EXPECT_LT(returned_ms - asked_ms, 500);
  EXPECT_FALSE(sent_verb("ABOR"));
  EXPECT_FALSE(client_.connected());
  std::vector<std::string> ev = rec_.take();
  EXPECT_EQ(ev, (std::vector<std::string>{"Failure 9"}));
  // Once stopped, an operation does nothing at all until a fresh token is given.
  const size_t n = sent().size();
  EXPECT_FALSE(client_.connect());
  EXPECT_TRUE(client_.stopped());
  EXPECT_EQ(sent().size(), n);
  client_.set_stop(nullptr);
  ASSERT_TRUE(client_.connect());
  EXPECT_TRUE(client_.image_type());
}

TEST_F(StopTransfer, ACloseAtOnceIsNotAStop) {
  start();
  login();
  client_.close_at_once();
  EXPECT_FALSE(client_.image_type());
  EXPECT_FALSE(client_.stopped());
}

// Every change of state goes through one function, which reports it.
TEST_F(SimFtp, StateChangesAreReportedInOrder) {
  std::vector<std::string> trace;
  client_.on_state = [&](FtpState from, FtpState to) {
    trace.push_back(std::string(ftp_state_name(from)) + ">" + ftp_state_name(to));
  };
  start();
  write_file(local("fw.bin"), random_bytes(5000, 6));
  ASSERT_TRUE(client_.connect());
  ASSERT_TRUE(client_.image_type());
  ASSERT_TRUE(client_.upload(q(local("fw.bin")), "znx27kq.bin"));
  EXPECT_FALSE(client_.change_dir("/nowhere"));
  ASSERT_TRUE(client_.disconnect());
  EXPECT_EQ(trace, (std::vector<std::string>{"Closed>Connecting", "Connecting>Ready",  // connect
                                             "Ready>Command", "Command>Ready",         // TYPE I
                                             "Ready>Command", "Command>Sending",
                                             "Sending>Ready",                       // upload
                                             "Ready>Command", "Command>Ready",      // a refused CWD
                                             "Ready>Command", "Command>Closed"}));  // QUIT
}

}  // namespace
}  // namespace lumo
