/*
 * Tests the serial port layer: the COMn port table, and opening and reconfiguring a port against a
 * ScriptedPort whose setup steps fail on request. It also covers the free port functions with no
 * port, and the termios device over pseudo-terminals, both behind a simulated device in a
 * SimFolder and on a raw pair the test drives itself. Several cases block a read or pause on one
 * thread while another closes the port or raises the stop, then check that the call returns well
 * before its 3 s time-out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "helpers.h"
#include "serial/port.h"

namespace lumo::test {
namespace {

using namespace std::chrono;

// Links named COM2, COM9, COM10 and COM0 are made. The table has nine slots, for COM1 to COM9, so
// only slots 1 and 8 are filled and COM0 and COM10 are ignored.
TEST(PortTable, TakesExactlyTheComLinksOfTheFolder) {
  QTemporaryDir dir;
  for (const char* n : {"COM2", "COM9", "COM10", "COM0"})
    QFile::link(QStringLiteral("/dev/null"), QDir(dir.path()).filePath(QString::fromLatin1(n)));
  const QStringList table = port_table(dir.path());
  ASSERT_EQ(table.size(), 9);
  for (int i = 0; i < 9; ++i) {
    const bool expected = i == 1 || i == 8;
    // The COM number streamed on failure is one above the slot index.
    EXPECT_EQ(!table[i].isEmpty(), expected) << "COM" << i + 1;
  }
  EXPECT_EQ(table[1], QDir(dir.path()).filePath("COM2"));
}

// With no COM links in the folder, the table is filled from the machine's own serial devices. Only
// their order is checked, since which devices exist depends on the machine.
TEST(PortTable, FallsBackToTheSystemsSerialDevicesInOrder) {
  QTemporaryDir dir;
  const QStringList table = port_table(dir.path());
  ASSERT_EQ(table.size(), 9);
  QStringList named;
  for (const QString& p : table)
    if (!p.isEmpty()) named << p;
  // ttyUSB before ttyACM before ttyS, numbers ascending within each.
  auto rank = [](const QString& p) {
    const QString n = QFileInfo(p).fileName();
    const int family = n.startsWith("ttyUSB") ? 0 : n.startsWith("ttyACM") ? 1 : 2;
    // Skips the six-letter prefix of ttyUSB and ttyACM, or the four letters of ttyS. So
    // /dev/ttyUSB3 ranks (0, 3) and /dev/ttyS10 ranks (2, 10), and pairs compare the family first.
    return std::pair(family, n.mid(family == 2 ? 4 : 6).toInt());
  };
  for (int i = 1; i < named.size(); ++i) EXPECT_LT(rank(named[i - 1]), rank(named[i]));
}

// Each of these names is refused before the opener is called, with the same log line as an invalid
// handle.
TEST(OpenPort, NamesOutsideCom1ToCom9AreNeverOpened) {
  for (const char* name : {"COM0", "COM10", "com1", "COM", "", "/dev/ttyS0", "COM1 "}) {
    ScriptedSession t;
    // ScriptedSession starts with a port open; closing it first means only open_port could leave
    // one open.
    t.s.hComm.close();
    int calls = 0;
    t.s.port_opener = [&](const QString&) -> OpenedPort {
      ++calls;
      return std::make_shared<ScriptedPort>();
    };
    t.s.port_name = QString::fromLatin1(name);
    EXPECT_FALSE(open_port(t.s, t.w)) << name;
    EXPECT_EQ(calls, 0) << name;
    EXPECT_EQ(t.w.lines(), QStringList{"INVALID_HANDLE_VALUE"}) << name;
  }
}

struct OpenFailure {
  const char* name;
  bool null_handle, invalid, set_state, set_timeouts, purge;
  QStringList logs;
};

class OpenPortFailure : public ::testing::TestWithParam<OpenFailure> {};

// Each step of opening can fail. The log stops at the failing step, and no port is left open.
TEST_P(OpenPortFailure, LogsWhyAndLeavesNoPortOpen) {
  const OpenFailure& c = GetParam();
  ScriptedSession t;
  t.s.hComm.close();
  auto port = std::make_shared<ScriptedPort>();
  port->fail_set_state = c.set_state;
  port->fail_set_timeouts = c.set_timeouts;
  port->fail_purge = c.purge;
  t.s.port_opener = [&](const QString& name) -> OpenedPort {
    EXPECT_EQ(name, "COM3");
    if (c.null_handle) return OpenedPort::null_handle();
    if (c.invalid) return nullptr;
    return port;
  };
  t.s.port_name = "COM3";
  // port_index is the number printed in the speed error line.
  t.s.port_index = 3;
  EXPECT_FALSE(open_port(t.s, t.w));
  EXPECT_EQ(t.w.lines(), c.logs);
  EXPECT_FALSE(t.s.hComm.is_open());
  // Only a port that was handed out and then failed a setup step has to be closed; a null or
  // invalid handle gives nothing to close.
  EXPECT_EQ(port->closed, !c.null_handle && !c.invalid);
}

// The speed error comes without the BaudRate line, which is logged only after a successful speed
// setup, as the Timeouts and Purge cases show.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenPortFailure,
    ::testing::Values(
        OpenFailure{"NullHandle", true, false, false, false, false, {"Can't create rs232c"}},
        OpenFailure{"InvalidHandle", false, true, false, false, false, {"INVALID_HANDLE_VALUE"}},
        OpenFailure{"Speed", false, false, true, false, false, {"Speed Setup Error! 3"}},
        OpenFailure{"Timeouts",
                    false,
                    false,
                    false,
                    true,
                    false,
                    {"BaudRate=115200", "Speed Setup OK!", "Timeout Setup Error!"}},
        OpenFailure{
            "Purge",
            false,
            false,
            false,
            false,
            true,
            {"BaudRate=115200", "Speed Setup OK!", "Timeout Setup OK!", "Interface Clear Error!"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The port starts with RTS control and byte size unlike the profile, so the checks show that
// open_port overwrote them.
TEST(OpenPort, AppliesTheDetectionProfile) {
  ScriptedSession t;
  t.s.hComm.close();
  auto port = std::make_shared<ScriptedPort>();
  port->state.fRtsControl = 0;
  port->state.ByteSize = 7;
  t.s.port_opener = [&](const QString&) -> OpenedPort { return port; };
  t.s.port_name = "COM1";
  t.s.BaudRate = 38400;
  ASSERT_TRUE(open_port(t.s, t.w));
  EXPECT_EQ(t.w.lines(), open_lines(38400));
  EXPECT_EQ(port->state.BaudRate, 38400u);
  EXPECT_EQ(port->state.ByteSize, 8);
  EXPECT_EQ(port->state.Parity, 0);
  EXPECT_EQ(port->state.StopBits, 0);
  EXPECT_EQ(port->state.fRtsControl, 1);
  // Open profile: 5000 ms allowed between bytes, and 3000 ms totals for reads and writes.
  EXPECT_EQ(port->timeouts.ReadIntervalTimeout, 5000u);
  EXPECT_EQ(port->timeouts.ReadTotalTimeoutConstant, 3000u);
  EXPECT_EQ(port->timeouts.WriteTotalTimeoutConstant, 3000u);

  // The recovery profile runs the line at 57600 whatever the options chose.
  t.w.clear();
  // Logs the same four lines as an open, and allows 3000 ms between bytes instead of 5000.
  ASSERT_TRUE(reconfigure_port(t.s, t.w));
  EXPECT_EQ(t.w.lines(), open_lines(57600));
  EXPECT_EQ(port->state.BaudRate, 57600u);
  EXPECT_EQ(port->timeouts.ReadIntervalTimeout, 3000u);
  EXPECT_EQ(t.s.BaudRate, 38400u);
}

// A failed speed setup on reconfigure closes the device and clears the session's handle; the error
// line carries port_index 2.
TEST(ReconfigurePort, FailureClosesThePort) {
  ScriptedSession t;
  t.port->fail_set_state = true;
  t.s.port_index = 2;
  EXPECT_FALSE(reconfigure_port(t.s, t.w));
  EXPECT_EQ(t.w.lines(), QStringList{"Speed Setup Error! 2"});
  EXPECT_FALSE(t.s.hComm.is_open());
  EXPECT_TRUE(t.port->closed);
}

// A default Session holds no port. Writes and reads fail and zero their counts, the queue query
// returns 0 and clears flags and status, and drain returns without effect.
TEST(PortOps, WithoutAPortEveryOperationFailsQuietly) {
  Session s;
  uint8_t b[4] = {1, 2, 3, 4};
  uint32_t n = 99, flags = 7;
  ComStat st;
  st.cbInQue = 5;
  EXPECT_FALSE(port_write(s, b, 4, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(port_queued(s, &flags, &st), 0u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(st.cbInQue, 0u);
  n = 99;
  EXPECT_FALSE(port_read(s, b, 4, &n));
  EXPECT_EQ(n, 0u);
  port_drain(s);
}

// Over a real pseudo-terminal with the simulated device behind it.
class PtyPort : public ::testing::Test {
 protected:
  // The folder becomes the working directory for each test, so the port table built from it finds
  // the COMn links it creates.
  SimFolder folder;
};

TEST_F(PtyPort, OpensConfiguresAndExchangesBytes) {
  folder.add("COM3");
  SimSession t;
  t.s.port_name = "COM3";
  ASSERT_TRUE(open_port(t.s, t.w));
  EXPECT_EQ(t.w.lines(), open_lines());
  const uint8_t cmd[] = {'A', 'T', '\r'};
  uint32_t n = 0;
  ASSERT_TRUE(port_write(t.s, cmd, 3, &n));
  EXPECT_EQ(n, 3u);
  port_drain(t.s);
  uint8_t buf[9];
  ASSERT_TRUE(port_read(t.s, buf, 9, &n));
  // Nine bytes: the echoed "AT\r" and the reply "\r\nOK\r\n", which leaves nothing queued.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "AT\r\r\nOK\r\n");
  EXPECT_EQ(port_queued(t.s), 0u);
}

// Asking for 14 bytes when 13 are queued makes the read wait out its 3000 ms total time-out from
// the open profile before it returns what it has.
TEST_F(PtyPort, AShortReadReturnsWhatArrivedAfterTheTotalTimeOut) {
  sim::DeviceConfig cfg;
  cfg.echo = false;
  cfg.faults.replies["X"] = "1234567890123";  // 13 bytes
  folder.add("COM1", cfg);
  // The read's time-out is real time on the port's clock: slow enough that a loaded machine's
  // late wake-up stays well inside the margin.
  constexpr int kSlow = 5;
  Session s;
  RecordingWindow w;
  auto clock = std::make_shared<ScaledClock>(kSlow);
  s.clock = clock;
  s.BaudRate = 115200;
  s.port_name = "COM1";
  ASSERT_TRUE(open_port(s, w));
  const uint8_t cmd[] = {'X', '\r'};
  ASSERT_TRUE(port_write(s, cmd, 2, nullptr));
  // The whole reply is waiting before the read starts, however late the device ran.
  const auto until = steady_clock::now() + seconds(10);
  // Polls in real time, for up to 10 s, until all 13 bytes are queued, so the measured time covers
  // only the read's own time-out.
  while (port_queued(s) < 13 && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(port_queued(s), 13u);
  const int64_t start = clock->now_ms();
  uint8_t buf[14];
  uint32_t got = 0;
  EXPECT_TRUE(port_read(s, buf, 14, &got));
  const int64_t took = clock->now_ms() - start;
  EXPECT_EQ(got, 13u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "1234567890123");
  // On the port's clock the read must take at least 2900 ms and less than 3000 + 500 × 5 = 5500
  // ms.
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 3000 + 500 * kSlow);
}

// A port already open in one session is refused to a second session with the invalid-handle line,
// and opens for it once the first closes it.
TEST_F(PtyPort, ASecondOpenOfAnOpenPortFailsAsInUse) {
  folder.add("COM2");
  SimSession a, b;
  a.s.port_name = b.s.port_name = "COM2";
  ASSERT_TRUE(open_port(a.s, a.w));
  EXPECT_FALSE(open_port(b.s, b.w));
  EXPECT_EQ(b.w.lines(), QStringList{"INVALID_HANDLE_VALUE"});
  EXPECT_FALSE(b.s.hComm.is_open());
  close_port(a.s);
  EXPECT_TRUE(open_port(b.s, b.w));
}

TEST_F(PtyPort, ClosingTwiceDoesNothingTheSecondTime) {
  folder.add("COM1");
  SimSession t;
  t.s.port_name = "COM1";
  ASSERT_TRUE(open_port(t.s, t.w));
  close_port(t.s);
  EXPECT_FALSE(t.s.hComm.is_open());
  close_port(t.s);
  EXPECT_FALSE(t.s.hComm.is_open());
  // Once closed, the queue query reports 0 instead of failing.
  EXPECT_EQ(port_queued(t.s), 0u);
}

// A read blocked on COM1 must fail within 1.5 s once another thread closes the port. The stale
// device object must also not write into COM2, which the same session opened in the meantime.
TEST_F(PtyPort, ACloseFromAnotherThreadFailsThePendingReadAndNeverReachesTheNextPort) {
  sim::DeviceConfig quiet;
  quiet.faults.silent = true;
  folder.add("COM1", quiet);
  sim::SerialLine& second = folder.add("COM2", quiet);
  Session s;  // real time: the read would wait 3 s
  RecordingWindow w;
  s.BaudRate = 115200;
  s.port_name = "COM1";
  ASSERT_TRUE(open_port(s, w));
  // Keeps its own reference to the device, so the blocked read and the later write go to it
  // directly rather than through the session's handle.
  std::shared_ptr<PortDevice> first = s.hComm.get();

  auto pending = std::async(std::launch::async, [&] {
    uint8_t buf[14];
    uint32_t got = 0;
    const auto start = steady_clock::now();
    const bool ok = first->read(buf, 14, got);
    return std::pair(ok, duration_cast<milliseconds>(steady_clock::now() - start).count());
  });
  // Gives the read time to block before the close.
  std::this_thread::sleep_for(milliseconds(100));
  close_port(s);
  s.port_name = "COM2";
  ASSERT_TRUE(open_port(s, w));
  const auto [ok, took] = pending.get();
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 1500);

  uint32_t n = 0;
  const uint8_t byte = 'Z';
  // The old object refuses the write, and COM2's device has received nothing.
  EXPECT_FALSE(first->write(&byte, 1, n));
  EXPECT_TRUE(second.received().empty());
}

// A stop raised on another thread must end a blocked port_read within 1.5 s. After it, every port
// function refuses work, and open_port fails for the same session.
TEST_F(PtyPort, AStopFromAnotherThreadEndsAPendingReadAndAllLaterIo) {
  sim::DeviceConfig quiet;
  quiet.faults.silent = true;
  sim::SerialLine& line = folder.add("COM1", quiet);
  Session s;  // real time: the read would wait 3 s
  RecordingWindow w;
  s.BaudRate = 115200;
  s.port_name = "COM1";
  ASSERT_TRUE(open_port(s, w));
  auto pending = std::async(std::launch::async, [&] {
    uint8_t buf[14];
    uint32_t got = 0;
    const auto start = steady_clock::now();
    const bool ok = port_read(s, buf, 14, &got);
    return std::pair(ok, duration_cast<milliseconds>(steady_clock::now() - start).count());
  });
  std::this_thread::sleep_for(milliseconds(100));
  s.stop->request();
  const auto [ok, took] = pending.get();
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 1500);

  // Stopped: no more I/O on the line, and no port is opened for the job again.
  const uint8_t cmd[] = {'A', 'T', '\r'};
  uint32_t n = 9;
  EXPECT_FALSE(port_write(s, cmd, 3, &n));
  EXPECT_EQ(n, 0u);
  port_drain(s);
  EXPECT_EQ(port_queued(s), 0u);
  // A pause after the stop returns false instead of waiting its 3000 ms.
  EXPECT_FALSE(port_pause_for_input(s, 3000));
  EXPECT_TRUE(line.received().empty());
  close_port(s);
  // The stop also prevents reopening, even after close_port.
  EXPECT_FALSE(open_port(s, w));
  EXPECT_FALSE(s.hComm.is_open());
}

// A raw pseudo-terminal pair: the test writes the device's side itself.
struct RawPty {
  // The master side plays the device; the slave side is opened as a port through open_tty.
  int master = -1;
  std::shared_ptr<PortDevice> port;
  RawPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    char name[128] = {};
    ::ptsname_r(master, name, sizeof name);
    // open_tty gets the slave's path and a real clock, so time-outs here are real milliseconds.
    port = open_tty(QString::fromLocal8Bit(name), std::make_shared<RealClock>());
    EXPECT_TRUE(port);
    Dcb d;
    d.BaudRate = 115200;
    EXPECT_TRUE(port->set_state(d));
    CommTimeouts t;
    t.ReadTotalTimeoutConstant = 3000;
    t.WriteTotalTimeoutConstant = 3000;
    // The same 3000 ms total time-outs as the open profile, set directly because no Session is
    // involved.
    EXPECT_TRUE(port->set_timeouts(t));
  }
  ~RawPty() {
    // The port is released before the master is closed.
    port.reset();
    ::close(master);
  }
  void device_says(const std::string& bytes) {
    EXPECT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
};

TEST(TermiosPort, ABurstIsTakenInOneReadAndHandedOutByteByByte) {
  RawPty p;
  p.device_says("0123456789");
  RealClock clock;
  StopToken stop;
  // input_waiting is only required to show at least one byte, since a pause ends as soon as any
  // byte is readable.
  ASSERT_TRUE(p.port->pause_for_input(clock, 3000, stop));
  EXPECT_GE(p.port->input_waiting(), 1u);
  std::string got;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = 0;
    uint32_t n = 0;
    ASSERT_TRUE(p.port->read(&b, 1, n));
    ASSERT_EQ(n, 1u);
    got += char(b);
  }
  EXPECT_EQ(got, "0123");
  // Bytes taken from the driver still count as waiting, and a purge drops them.
  uint32_t flags = 0;
  ComStat st;
  ASSERT_TRUE(p.port->clear_error(flags, st));
  // 6 = 10 bytes written minus 4 handed out.
  EXPECT_EQ(st.cbInQue, 6u);
  EXPECT_EQ(flags, 0u);
  ASSERT_TRUE(p.port->purge());
  EXPECT_EQ(p.port->input_waiting(), 0u);
  ASSERT_TRUE(p.port->clear_error(flags, st));
  EXPECT_EQ(st.cbInQue, 0u);
}

// A pause returns true after its full time when nothing comes, returns early when a byte arrives,
// and returns false when the stop token is raised from another thread.
TEST(TermiosPort, APauseEndsWhenAByteArrivesAndOtherwiseLastsItsTime) {
  RawPty p;
  RealClock clock;
  StopToken stop;
  // Silent: the pause is not cut short.
  auto start = steady_clock::now();
  EXPECT_TRUE(p.port->pause_for_input(clock, 100, stop));
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 95);
  // A byte 50 ms into a 3 s pause ends it.
  auto writer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(50));
    p.device_says("A");
  });
  start = steady_clock::now();
  EXPECT_TRUE(p.port->pause_for_input(clock, 3000, stop));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1500);
  writer.get();
  EXPECT_EQ(p.port->input_waiting(), 1u);
  // A stop from another thread ends it too, with false.
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request();
  });
  uint8_t b = 0;
  uint32_t n = 0;
  // The waiting 'A' is read first; otherwise the next pause would end at once on it instead of on
  // the stop.
  ASSERT_TRUE(p.port->read(&b, 1, n));
  start = steady_clock::now();
  EXPECT_FALSE(p.port->pause_for_input(clock, 3000, stop));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1500);
  stopper.get();
}

// Dropping the line on the device's side makes the next read fail with nothing got.
TEST_F(PtyPort, ADroppedLineFailsTheRead) {
  sim::SerialLine& line = folder.add("COM1");
  SimSession t;
  t.s.port_name = "COM1";
  ASSERT_TRUE(open_port(t.s, t.w));
  line.drop_line();
  uint8_t buf[4];
  uint32_t got = 0;
  EXPECT_FALSE(port_read(t.s, buf, 4, &got));
  EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace lumo::test
