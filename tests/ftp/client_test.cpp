// The client against the simulated device's FTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>

#include "ftp/ftp_client.h"
#include "session/clock.h"
#include "sim/ftp/ftp_server.h"
#include "sim/ftp/peers.h"
#include "sim_fixture.h"
#include "support.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using test::kPassword;
using test::ms_since;
using test::q;
using test::random_bytes;
using test::read_file;
using test::Recorder;
using test::SimFtp;
using test::write_file;

// ---- login ---------------------------------------------------------------------------------

TEST_F(SimFtp, LoginSendsUserThenPassAndRaisesOnConnect) {
  start();
  // connect logs in with the fixture's user and password; the one event is Connect, and exactly
  // two commands reach the server, USER then PASS.
  ASSERT_TRUE(client_.connect());
  EXPECT_TRUE(client_.connected());
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Connect"}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"USER admin", std::string("PASS ") + kPassword}));
  EXPECT_TRUE(client_.last_reply_line().startsWith("230 "));
}

TEST_F(SimFtp, WrongPasswordIsRefusedThenTheRightOneLogsIn) {
  start();
  client_.Password = "wrong";
  // A 530 reply to PASS fails the connect and keeps both the reply code and the whole reply line
  // as the last error.
  EXPECT_FALSE(client_.connect());
  EXPECT_FALSE(client_.connected());
  EXPECT_EQ(client_.last_error().number, 530);
  EXPECT_EQ(client_.last_error().text, "530 Login incorrect.");
  // Closing after a refused login still raises Disconnect, after the ConnectionFailed from
  // connect.
  client_.close_at_once();
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"ConnectionFailed", "Disconnect"}));

  // The same client logs in once the password is right; the server counts one session per connect,
  // so two.
  client_.Password = kPassword;
  ASSERT_TRUE(client_.connect());
  EXPECT_TRUE(client_.connected());
  EXPECT_EQ(server_->sessions(), 2);
}

TEST_F(SimFtp, RefusedLoginFaultFailsEvenWithTheRightPassword) {
  sim::FtpServerOptions o;
  o.refuse_login = true;
  start(o);
  // With refuse_login the server answers 530 whatever the password. Only ConnectionFailed is
  // expected, as this test never closes the client.
  EXPECT_FALSE(client_.connect());
  EXPECT_EQ(client_.last_error().number, 530);
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"ConnectionFailed"}));
}

TEST_F(SimFtp, ClosedPortIsRefusedWithASocketError) {
  start();
  // free_port gives a port with no listener, so the refusal comes from the socket: its errno
  // becomes the error number, and an Error event with it comes before ConnectionFailed.
  client_.Host = q("127.0.0.1:" + std::to_string(sim::free_port()));
  EXPECT_FALSE(client_.connect());
  EXPECT_EQ(client_.last_error().number, ECONNREFUSED);
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Error " + std::to_string(ECONNREFUSED),
                                                   "ConnectionFailed"}));
}

TEST_F(SimFtp, SilentServerTimesOutInDeviceTime) {
  // A listener that never greets: the handshake completes in the kernel, the greeting never
  // comes. 10000 device ms at 50 times speed is 200 real ms.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port; getsockname then reads it back into a.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ScaledClock fast(50);
  // A client of its own, not the fixture's, so it can run on the scaled clock.
  FtpClient c(fast);
  Recorder rec;
  rec.install(c);
  int pumps = 0;
  c.pump = [&] { ++pumps; };
  c.Host = q("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  c.UserID = "admin";
  c.TimeOut = 10000;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.connect());
  // Ten times the expected 200 ms, yet far below the unscaled 10 s, so passing shows the wait ran
  // in device time.
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_EQ(c.last_error().number, ETIMEDOUT);
  EXPECT_GT(pumps, 3);  // the window kept being served while it waited
  EXPECT_EQ(rec.take(),
            (std::vector<std::string>{"Error " + std::to_string(ETIMEDOUT), "ConnectionFailed"}));
  ::close(fd);
}

TEST_F(SimFtp, HostBoxTakesHostColonPortAndRejectsBadOnesWithoutConnecting) {
  start();
  client_.Port = 21;  // the host box's port wins
  ASSERT_TRUE(client_.connect());
  client_.close_at_once();
  // Each bad host fails with EINVAL before any connection is made: empty or blank, port 0 or above
  // 65535, a port with letters or none after the colon, an unclosed bracket, and a line break that
  // would add a command.
  for (const char* bad : {"", "   ", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x21",
                          "127.0.0.1:", "[::1", "127.0.0.1\r\nPASS x"}) {
    client_.Host = bad;
    EXPECT_FALSE(client_.connect()) << bad;
    EXPECT_EQ(client_.last_error().number, EINVAL) << bad;
  }
  // The single session is the first, good connect; none of the bad hosts reached the server.
  EXPECT_EQ(server_->sessions(), 1);
}

TEST_F(SimFtp, ConnectWhileConnectedFailsAndKeepsTheSession) {
  start();
  login();
  EXPECT_FALSE(client_.connect());
  EXPECT_EQ(client_.last_error().number, EISCONN);
  EXPECT_TRUE(client_.connected());
  EXPECT_TRUE(client_.image_type());
}

// ---- syst ----------------------------------------------------------------------------------

struct SystCase {
  const char* name;
  bool rom;
  bool multiline;
};

// Lets gtest print the case's name in failure messages.
std::ostream& operator<<(std::ostream& o, const SystCase& c) { return o << c.name; }

class SimSyst : public SimFtp, public ::testing::WithParamInterface<SystCase> {};

TEST_P(SimSyst, ReplyLineHoldsTheLayoutAtItsPositions) {
  sim::FtpServerOptions o;
  o.rom_mode = GetParam().rom;
  o.multiline = GetParam().multiline;
  o.version = "V02.31b";
  start(o);
  login();
  ASSERT_TRUE(client_.raw_command("syst"));
  EXPECT_EQ(sent().back(), "syst");  // as written, lower case
  QString line = client_.last_reply_line();
  // The checks below read indices 12 to 26, so a line shorter than 20 cannot be the padded layout.
  ASSERT_GE(line.size(), 20);
  EXPECT_TRUE(line.startsWith("215"));
  // Positions count from 1 at the first digit of the reply code.
  if (GetParam().rom) {
    // Indices 12 to 19 hold ROM MODE, and whatever follows is not a version starting with V.
    EXPECT_EQ(line.mid(12, 8), "ROM MODE") << line.toStdString();
    EXPECT_TRUE(line.size() <= 20 || line.at(20) != QChar('V'));
  } else {
    // V02.31b from index 20: V at 20, 0 at 21, 2 at 22, the dot at 23.
    EXPECT_EQ(line.at(20), QChar('V')) << line.toStdString();
    EXPECT_EQ(line.at(23), QChar('.')) << line.toStdString();
    EXPECT_EQ(line.mid(20, 7), "V02.31b");
  }
  // raw_command reports kind 14 whether the reply came in one line or several.
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Success 14"}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SimSyst,
                         ::testing::Values(SystCase{"Firmware", false, false},
                                           SystCase{"Rom", true, false},
                                           SystCase{"FirmwareMultiLine", false, true},
                                           SystCase{"RomMultiLine", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Checks the server's line builder without a connection: 215 UNIX Type: L8 is 17 characters,
// padded with three spaces to 20, so the version starts at index 20.
TEST(SystLine, PaddingPutsVersionAndRomMarkerInPlace) {
  sim::FtpServerOptions o;
  o.version = "V01.00A";
  std::string line = sim::syst_reply_line(o);
  EXPECT_EQ(line.substr(0, 20), "215 UNIX Type: L8   ");
  EXPECT_EQ(line.substr(20, 7), "V01.00A");
  o.rom_mode = true;
  EXPECT_EQ(sim::syst_reply_line(o).substr(12, 8), "ROM MODE");
}

// ---- commands ------------------------------------------------------------------------------

struct DirCase {
  // A CWD case: usr_absent makes /usr fail, refuse_dir names a path the server refuses, ok is the
  // expected result.
  const char* name;
  bool usr_absent;
  std::string refuse_dir;
  std::string path;
  bool ok;
};

std::ostream& operator<<(std::ostream& o, const DirCase& c) { return o << c.name; }

class SimDir : public SimFtp, public ::testing::WithParamInterface<DirCase> {};

TEST_P(SimDir, ChangeDirSucceedsOrFailsOnTheRefusal) {
  const DirCase& c = GetParam();
  sim::FtpServerOptions o;
  o.usr_absent = c.usr_absent;
  o.refuse_dir = c.refuse_dir;
  start(o);
  login();
  EXPECT_EQ(client_.change_dir(q(c.path)), c.ok);
  // The path goes out unchanged after CWD.
  EXPECT_EQ(sent().back(), "CWD " + c.path);
  if (c.ok) {
    EXPECT_EQ(client_.last_error().number, 0);
    // A good CWD resets the error number to 0 and reports Success with kind 0.
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Success 0"}));
  } else {
    EXPECT_EQ(client_.last_error().number, 550);
    EXPECT_TRUE(client_.last_reply_line().startsWith("550 "));
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Failure 0"}));
  }
  EXPECT_TRUE(client_.connected());  // a refusal keeps the session
}

// /etc fails with 550 even with no option set; only / and /usr succeed by default.
INSTANTIATE_TEST_SUITE_P(Dirs, SimDir,
                         ::testing::Values(DirCase{"Root", false, "", "/", true},
                                           DirCase{"Usr", false, "", "/usr", true},
                                           DirCase{"UsrAbsent", true, "", "/usr", false},
                                           DirCase{"RootRefused", false, "/", "/", false},
                                           DirCase{"Elsewhere", false, "", "/etc", false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimFtp, ImageTypeSendsTypeI) {
  start();
  login();
  ASSERT_TRUE(client_.image_type());
  EXPECT_EQ(sent().back(), "TYPE I");
  EXPECT_TRUE(client_.last_reply_line().startsWith("200 "));
  // image_type reports kind 14, the same kind as raw_command.
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Success 14"}));
}

TEST_F(SimFtp, RawCommandRefusedOrUnsafeFails) {
  start();
  login();
  // A 502 reply fails the command; its code becomes the error number and its whole line is kept.
  EXPECT_FALSE(client_.raw_command("SITE CHMOD"));
  EXPECT_EQ(client_.last_error().number, 502);
  EXPECT_EQ(client_.last_reply_line(), "502 Command not implemented.");
  size_t n = sent().size();
  // A CR or LF anywhere, or an empty command, is rejected with EINVAL before anything is sent.
  for (const char* bad : {"syst\r\nDELE x", "syst\n", ""}) {
    EXPECT_FALSE(client_.raw_command(bad));
    EXPECT_EQ(client_.last_error().number, EINVAL);
  }
  // change_dir checks its path for line breaks the same way.
  EXPECT_FALSE(client_.change_dir("/usr\r\nSTOR x"));
  EXPECT_EQ(sent().size(), n);  // nothing of them was sent
  // Five failures in call order: the 502 and the three rejected raw commands as kind 14, then the
  // rejected CWD as kind 0.
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Failure 14", "Failure 14", "Failure 14",
                                                   "Failure 14", "Failure 0"}));
  // After all the rejections the session still answers commands.
  EXPECT_TRUE(client_.image_type());
}

TEST_F(SimFtp, OperationsWithoutAConnectionFail) {
  start();
  EXPECT_FALSE(client_.change_dir("/"));
  // With no session each call fails, change_dir with ENOTCONN, and each reports a Failure of its
  // own kind: 0 for CWD, 14 for TYPE, 9 for upload.
  EXPECT_EQ(client_.last_error().number, ENOTCONN);
  EXPECT_FALSE(client_.image_type());
  EXPECT_FALSE(client_.upload(q(local("none")), "znx27kq.bin"));
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Failure 0", "Failure 14", "Failure 9"}));
  EXPECT_TRUE(client_.disconnect());  // nothing to do
  // start() alone opens no session, and the calls above opened none.
  EXPECT_EQ(server_->sessions(), 0);
}

// ---- transfers -----------------------------------------------------------------------------

class SimTransfer : public SimFtp, public ::testing::WithParamInterface<size_t> {};

TEST_P(SimTransfer, UploadAndDownloadKeepEveryByte) {
  start();
  login();
  const size_t size = GetParam();
  std::string fw = random_bytes(size, 1);
  // Seeded differently from fw and never empty: for size 0 or 1 it is 0 plus 5, so 5 bytes.
  std::string cfg = random_bytes(size / 3 + 5, 2);
  write_file(local("fw.bin"), fw);
  write_file(local("cfg.bin"), cfg);

  ASSERT_TRUE(client_.change_dir("/"));
  ASSERT_TRUE(client_.image_type());
  ASSERT_TRUE(client_.upload(q(local("fw.bin")), "znx27kq.bin"))
      << client_.last_error().text.toStdString();
  // After an upload both counts equal the file size, 0 for the empty file.
  EXPECT_EQ(client_.bytes_total(), int64_t(size));
  EXPECT_EQ(client_.bytes_sent(), int64_t(size));
  EXPECT_FALSE(client_.upload_running());
  EXPECT_EQ(read_file(dev_.path() + "/znx27kq.bin"), fw);

  ASSERT_TRUE(client_.change_dir("/usr"));
  ASSERT_TRUE(client_.upload(q(local("cfg.bin")), "cfg27kq.bin"));
  EXPECT_EQ(read_file(dev_.path() + "/usr/cfg27kq.bin"), cfg);
  // One count for each upload of this test.
  EXPECT_EQ(client_.uploads_started(), 2u);

  // The download reads from the current folder, /usr, where cfg27kq.bin was just stored.
  ASSERT_TRUE(client_.download("cfg27kq.bin", q(local("backup.bin"))))
      << client_.last_error().text.toStdString();
  EXPECT_EQ(read_file(local("backup.bin")), cfg);
  // bytes_total now follows the download's size, not the last upload's.
  EXPECT_EQ(client_.bytes_total(), int64_t(cfg.size()));
  EXPECT_EQ(rec_.take()[0], "Success 0");
  // Transfers use active mode: the client names a loopback address in PORT.
  EXPECT_TRUE(sent_verb("PORT 127,0,0,1,"));
  EXPECT_TRUE(client_.connected());
}

// An empty file, a single byte, and 3 MiB plus 7, a size no power-of-two block divides.
INSTANTIATE_TEST_SUITE_P(Sizes, SimTransfer,
                         ::testing::Values(size_t(0), size_t(1), size_t(3 * 1024 * 1024 + 7)));

// drop_on names the command the server answers by dropping the connection; error is the expected
// errno or reply code.
struct FailedDownloadCase {
  const char* name;
  std::string drop_on;
  std::string remote;
  int error;
};

std::ostream& operator<<(std::ostream& o, const FailedDownloadCase& c) { return o << c.name; }

class SimFailedDownload : public SimFtp,
                          public ::testing::WithParamInterface<FailedDownloadCase> {};

TEST_P(SimFailedDownload, LeavesTheOlderFileAndNoTemporary) {
  const FailedDownloadCase& c = GetParam();
  sim::FtpServerOptions o;
  o.drop_on = c.drop_on;
  start(o);
  // The device file exists, so in the dropped case the failure comes from the drop, not a missing
  // file.
  write_file(dev_.path() + "/usr/cfg27kq.bin", "new configuration");
  login();
  write_file(local("backup.bin"), "older backup");
  ASSERT_TRUE(client_.change_dir("/usr"));
  EXPECT_FALSE(client_.download(q(c.remote), q(local("backup.bin"))));
  EXPECT_EQ(client_.last_error().number, c.error);
  // However it failed, a download ends with a Failure of kind 8.
  EXPECT_EQ(rec_.take().back(), "Failure 8");
  EXPECT_EQ(read_file(local("backup.bin")), "older backup");
  // The local folder must hold only backup.bin: no partial or temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(pc_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Downloads, SimFailedDownload,
                         ::testing::Values(FailedDownloadCase{"NoSuchFile", "", "missing.bin", 550},
                                           FailedDownloadCase{"DroppedOnRetr", "RETR",
                                                              "cfg27kq.bin", ECONNRESET}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimFtp, DownloadIntoAMissingFolderAsksNothingOfTheServer) {
  start();
  login();
  size_t n = sent().size();
  // The local folders do not exist, so the download fails before any command is sent.
  EXPECT_FALSE(client_.download("cfg27kq.bin", q(local("no/such/dir/x.bin"))));
  EXPECT_EQ(sent().size(), n);
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Failure 8"}));
}

TEST_F(SimFtp, UploadOfAMissingLocalFileSendsNothing) {
  start();
  login();
  EXPECT_FALSE(client_.upload(q(local("missing.bin")), "znx27kq.bin"));
  // The local file is opened before PORT and STOR, so a missing one fails with ENOENT and the
  // server sees neither.
  EXPECT_EQ(client_.last_error().number, ENOENT);
  EXPECT_FALSE(sent_verb("STOR"));
  EXPECT_FALSE(sent_verb("PORT"));
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Failure 9"}));
}

TEST_F(SimFtp, ByteCountsReadFromAnotherThreadDuringAnUpload) {
  start();
  login();
  // 48 MiB keeps the upload running long enough for many samples.
  const int64_t size = 48 * 1024 * 1024;
  write_file(local("fw.bin"), random_bytes(size_t(size), 3));
  std::atomic<bool> done{false};
  std::atomic<bool> bad{false};
  std::atomic<int> running_seen{0};
  std::thread monitor([&] {
    int64_t last = 0;
    while (!done) {
      // bytes sent first: it may only grow and never pass the total of the running upload.
      int64_t sent = client_.bytes_sent();
      bool running = client_.upload_running();
      int64_t total = client_.bytes_total();
      if (running) {
        ++running_seen;
        // While running, the total must be the whole file and sent must lie between the previous
        // sample and the total.
        if (total != size || sent < last || sent > total) bad = true;
        last = sent;
      }
      std::this_thread::yield();
    }
  });
  // The upload runs on this thread while the monitor reads the counts from its own.
  bool ok = client_.upload(q(local("fw.bin")), "znx27kq.bin");
  done = true;
  monitor.join();
  ASSERT_TRUE(ok) << client_.last_error().text.toStdString();
  EXPECT_FALSE(bad);
  // At least one sample saw the upload running, else the checks above proved nothing.
  EXPECT_GT(running_seen, 0);
  EXPECT_EQ(client_.bytes_sent(), size);
  EXPECT_EQ(std::filesystem::file_size(dev_.path() + "/znx27kq.bin"), uintmax_t(size));
}

// A stalled upload: the device stops reading after 1 MiB of a 32 MiB file.
class SimStall : public SimFtp {
 protected:
  void SetUp() override {
    sim::FtpServerOptions o;
    // The server stops reading after 1 MiB, so the 32 MiB upload cannot finish by itself.
    o.stall_after = 1024 * 1024;
    start(o);
    login();
    write_file(local("fw.bin"), random_bytes(32 * 1024 * 1024, 4));
  }
  // Waits (real time, bounded) until bytes sent stops moving above 0.
  void wait_for_stall() {
    int64_t last = -1;
    // 400 sleeps of 25 ms bound the wait at 10 s; two equal non-zero readings 25 ms apart count as
    // stalled.
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(25ms);
      int64_t now = client_.bytes_sent();
      if (now > 0 && now == last) return;
      last = now;
    }
    FAIL() << "the upload never stalled";
  }
};

TEST_F(SimStall, CloseAtOnceFromAnotherThreadEndsTheStalledUploadPromptly) {
  std::atomic<int64_t> closed_ms{-1};
  auto t0 = std::chrono::steady_clock::now();
  std::thread monitor([&] {
    wait_for_stall();
    EXPECT_TRUE(client_.connected());
    EXPECT_TRUE(client_.upload_running());
    EXPECT_EQ(client_.bytes_total(), 32 * 1024 * 1024);
    EXPECT_LT(client_.bytes_sent(), client_.bytes_total());
    // The moment of the close, to measure how soon the blocked upload returns after it.
    closed_ms = ms_since(t0);
    // The stall handling's order: close at once, abort, disconnect.
    client_.close_at_once();
    EXPECT_FALSE(client_.connected());
    client_.abort_transfer();
    client_.disconnect();
  });
  bool ok = client_.upload(q(local("fw.bin")), "znx27kq.bin");
  int64_t returned_ms = ms_since(t0);
  monitor.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(client_.last_error().number, ECANCELED);
  ASSERT_GE(closed_ms, 0);
  // The blocked upload must notice the close within half a second.
  EXPECT_LT(returned_ms - closed_ms, 500);
  EXPECT_FALSE(client_.connected());
  std::vector<std::string> ev = rec_.take();
  // No socket error box for a close the program asked for.
  for (const std::string& e : ev) EXPECT_EQ(e.rfind("Error", 0), std::string::npos) << e;
  // The upload's own failure is reported as kind 9.
  EXPECT_NE(std::find(ev.begin(), ev.end(), "Failure 9"), ev.end());
  // A fresh connection works afterwards.
  ASSERT_TRUE(client_.connect());
  EXPECT_TRUE(client_.image_type());
}

TEST_F(SimStall, AbortTransferEndsTheUploadAndKeepsTheSession) {
  std::thread monitor([&] {
    wait_for_stall();
    // Only the transfer is aborted; the client sends ABOR on the control connection.
    client_.abort_transfer();
  });
  bool ok = client_.upload(q(local("fw.bin")), "znx27kq.bin");
  monitor.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(client_.last_error().number, ECANCELED);
  EXPECT_TRUE(sent_verb("ABOR"));
  EXPECT_TRUE(client_.connected());
  // Replies still pair with their commands.
  ASSERT_TRUE(client_.raw_command("syst"));
  EXPECT_TRUE(client_.last_reply_line().startsWith("215 "));
}

TEST_F(SimStall, PumpKeepsRunningAndMayCloseAtOnce) {
  int pumps = 0;
  bool busy_refused = false;
  client_.pump = [&] {
    ++pumps;
    // The first pump comes while the upload runs, so a second command is refused with EBUSY
    // instead of being sent between its replies.
    if (pumps == 1) busy_refused = !client_.image_type() && client_.last_error().number == EBUSY;
    if (pumps == 20) client_.close_at_once();  // the window's Exit while the upload runs
  };
  EXPECT_FALSE(client_.upload(q(local("fw.bin")), "znx27kq.bin"));
  EXPECT_TRUE(busy_refused);
  // Pumping went on through the stall until the close on the twentieth call.
  EXPECT_GE(pumps, 20);
  EXPECT_EQ(client_.last_error().number, ECANCELED);
  EXPECT_FALSE(client_.connected());
}

// ---- dropped control connection --------------------------------------------------------------

struct DropCase {
  const char* name;
  std::string drop_after;  // reply, then drop
  std::string drop_on;     // drop instead of the reply
  int op;                  // 0 CWD, 1 upload, 2 syst
  int error;               // errno of the failed operation
};

std::ostream& operator<<(std::ostream& o, const DropCase& c) { return o << c.name; }

class SimDrop : public SimFtp, public ::testing::WithParamInterface<DropCase> {};

TEST_P(SimDrop, DroppedControlConnectionFailsTheNextOperation) {
  const DropCase& c = GetParam();
  sim::FtpServerOptions o;
  o.drop_after = c.drop_after;
  o.drop_on = c.drop_on;
  start(o);
  write_file(local("fw.bin"), random_bytes(100000, 5));
  login();
  // drop_after cases: the server drops the connection right after its reply to PASS.
  if (!c.drop_after.empty()) {
    // The drop shows in connected() without any command.
    for (int i = 0; i < 200 && client_.connected(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(client_.connected());
  }
  bool ok = c.op == 0   ? client_.change_dir("/usr")
            : c.op == 1 ? client_.upload(q(local("fw.bin")), "znx27kq.bin")
                        : client_.raw_command("syst");
  EXPECT_FALSE(ok);
  EXPECT_EQ(client_.last_error().number, c.error);
  EXPECT_FALSE(client_.connected());
  std::vector<std::string> ev = rec_.take();
  // Event kind of the chosen operation: CWD 0, upload 9, syst 14.
  int kind = c.op == 0 ? 0 : c.op == 1 ? 9 : 14;
  // A reset met during the command raises Error and Disconnect before the Failure; a connection
  // already known closed fails with ENOTCONN and only the Failure.
  if (c.error == ECONNRESET) {
    EXPECT_EQ(ev, (std::vector<std::string>{"Error " + std::to_string(ECONNRESET), "Disconnect",
                                            "Failure " + std::to_string(kind)}));
  } else {
    EXPECT_EQ(ev, (std::vector<std::string>{"Failure " + std::to_string(kind)}));
  }
  // Reconnecting starts clean.
  client_.close_at_once();
  EXPECT_TRUE(client_.connect());
}

// OnPort drops on the PORT of an upload, so STOR is never sent.
INSTANTIATE_TEST_SUITE_P(Drops, SimDrop,
                         ::testing::Values(DropCase{"AfterLogin", "PASS", "", 0, ENOTCONN},
                                           DropCase{"OnCwd", "", "CWD", 0, ECONNRESET},
                                           DropCase{"OnSyst", "", "SYST", 2, ECONNRESET},
                                           DropCase{"OnStor", "", "STOR", 1, ECONNRESET},
                                           DropCase{"OnPort", "", "PORT", 1, ECONNRESET}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- events and texts ----------------------------------------------------------------------

TEST_F(SimFtp, EventsComeInTheComponentsOrder) {
  start();
  write_file(local("fw.bin"), random_bytes(5000, 6));
  write_file(dev_.path() + "/usr/cfg27kq.bin", "cfg");
  ASSERT_TRUE(client_.connect());
  EXPECT_TRUE(client_.change_dir("/usr"));
  EXPECT_TRUE(client_.image_type());
  EXPECT_TRUE(client_.download("cfg27kq.bin", q(local("b.bin"))));
  EXPECT_FALSE(client_.change_dir("/nowhere"));
  EXPECT_TRUE(client_.change_dir("/"));
  EXPECT_TRUE(client_.upload(q(local("fw.bin")), "znx27kq.bin"));
  EXPECT_TRUE(client_.raw_command("syst"));
  EXPECT_TRUE(client_.disconnect());
  EXPECT_FALSE(client_.connected());
  // disconnect ends the session with QUIT.
  EXPECT_EQ(sent().back(), "QUIT");
  // One event per call in call order: download as kind 8, upload as 9, and the CWD to /nowhere as
  // a single Failure 0 between the successes.
  EXPECT_EQ(rec_.take(), (std::vector<std::string>{"Connect", "Success 0", "Success 14",
                                                   "Success 8", "Failure 0", "Success 0",
                                                   "Success 9", "Success 14", "Disconnect"}));
}

TEST_F(SimFtp, MultiLineRepliesEndAtTheirOwnCode) {
  sim::FtpServerOptions o;
  o.multiline = true;
  start(o);
  ASSERT_TRUE(client_.connect());
  // For a multi-line reply to the login, last_reply_line is its first line, the code followed by a
  // dash.
  EXPECT_EQ(client_.last_reply_line(), "230-Welcome to ZORVEL.");
  ASSERT_TRUE(client_.raw_command("syst"));
  EXPECT_TRUE(client_.last_reply_line().startsWith("215-UNIX Type: L8   V"));
  // The next command gets its own reply, not a line left over from the last one.
  ASSERT_TRUE(client_.image_type());
  // A single-line reply, so the code is followed by a space.
  EXPECT_EQ(client_.last_reply_line(), "200 Type set to I.");
}

}  // namespace
}  // namespace lumo
