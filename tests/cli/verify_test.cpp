/*
 * Tests the command line's check of a device after a firmware upgrade, on a simulated device
 * behind either a serial link or an FTP port. Each case starts the simulator, runs the `upgrade`
 * command in a process of its own from the working folder, then calls verify_after_restart in this
 * process and checks its outcome, attempt count, message and port state. Further tests cover the
 * simulator's restart options and the `ports` table in text and JSON.
 */
#include "cli/verify.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "cli/ports.h"
#include "cli_runner.h"
#include "tests/common/recording_window.h"
#include "sim/ftp/ftp_server.h"
#include "sim/options.h"
#include "sim/serial_line.h"
#include "tests/common/as_nobody.h"

namespace lumo::cli::test {
namespace {

// As the command line's other tests: the program runs in a process of its own, on real time.
constexpr int kSpeedup = 5;
const QString kSpeed = QString::number(kSpeedup);
const QByteArray kNewVersion = "V01.10A";  // the device runs V01.00 ("V01.00A" on the network)

// 20000 bytes of 0x5a with `version` written over them from offset 17, followed by the 16-byte MD5
// of those bytes, so 20016 bytes in all.
QByteArray firmware(const QByteArray& version) {
  QByteArray b(20000, '\x5a');
  b.replace(17, version.size(), version);
  return b + QCryptographicHash::hash(b, QCryptographicHash::Md5);
}

// A device that restarts as `restart` says (none: it never does), behind COM1 in the working
// folder and on an FTP port; the firmware upgrade is the command line's own.
class Verify : public ::testing::Test {
 protected:
  // The working folder becomes current, so TearDown must run to restore the old one for later
  // tests.
  void SetUp() override {
    ASSERT_TRUE(work_.isValid() && device_.isValid());
    old_cwd_ = QDir::currentPath();
    QDir::setCurrent(work_.path());  // the port table is read from it
    put(work_.filePath("fw.bin"), firmware(kNewVersion));
    // Read by the FTP upgrade through --password-file; verify() passes the same password directly.
    put(work_.filePath("pw"), "admin\n");
    // The configuration the upgrade backs up and sends back, for either door.
    ASSERT_TRUE(QDir(device_.path()).mkpath(QStringLiteral("usr")));
    for (const char* name : {"cfg27kq.bin", "usr/cfg27kq.bin"})
      put(device_.filePath(QLatin1String(name)), QByteArray(" <ZNX27KQ>\r\nsettings\r\n"));
  }
  // Stops whichever simulator start() brought up; both pointers stay null if start was never
  // called.
  void TearDown() override {
    if (line_) line_->stop();
    if (server_) server_->stop();
    QDir::setCurrent(old_cwd_);
  }
  // A failed ASSERT here returns only from put, not from the calling test.
  static void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // A null `restart` gives a device that never restarts. For FTP, a zero return from start() fails
  // the test.
  void start(VerifyTarget::Transport transport, std::shared_ptr<sim::Restart> restart) {
    transport_ = transport;
    if (transport == VerifyTarget::Serial) {
      sim::DeviceConfig cfg;
      cfg.block.folder = device_.path().toStdString();
      cfg.restart = restart;
      line_ = std::make_unique<sim::SerialLine>(cfg, kSpeedup);
      QString error;
      ASSERT_TRUE(line_->start(work_.path(), QStringLiteral("COM1"), &error))
          << error.toStdString();
    } else {
      sim::FtpServerOptions o;
      o.dir = device_.path().toStdString();
      o.restart = restart;
      server_ = std::make_unique<sim::FtpServer>(o);
      ASSERT_NE(server_->start(), 0);
    }
  }
  // Valid only after an FTP start, since server_ is null otherwise.
  QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server_->port()); }

  // The upgrade by the command line, configuration backed up and sent back after the firmware.
  void upgrade() {
    QStringList args = {"upgrade", "fw.bin", "--backup", "before.cfg", "--speedup", kSpeed};
    if (transport_ == VerifyTarget::Ftp)
      args << "--ftp" << host() << "--password-file"
           << "pw";
    // A nonzero exit fails the test and prints the child's stderr.
    const Outcome o = run_piped(work_.path(), args);
    ASSERT_EQ(o.code, 0) << o.err.constData();
  }

  // The expected version is the full "V01.10A"; a serial device reporting "V01.10" still counts as
  // Agrees, as kCases shows. `stop` replaces the session's token only when given.
  VerifyOutcome verify(int timeout_s, StopRef stop = nullptr) {
    s_.clock = std::make_shared<ScaledClock>(kSpeedup);
    s_.BaudRate = 115200;
    if (stop) s_.stop = stop;
    VerifyTarget t;
    t.transport = transport_;
    t.port = QStringLiteral("COM1");
    if (transport_ == VerifyTarget::Ftp) {
      t.host = host();
      t.password = QStringLiteral("admin");
    }
    // Collects every message verify passes on, so a test can count them.
    t.tell = [this](const QString& line) { told_ << line; };
    return verify_after_restart(s_, w_, t, QString::fromLatin1(kNewVersion), timeout_s);
  }

  static std::shared_ptr<sim::Restart> restart(int after_ms, bool rom = false) {
    return std::make_shared<sim::Restart>(sim::RestartOptions{after_ms, rom}, kSpeedup);
  }

  QTemporaryDir work_, device_;
  QString old_cwd_;
  VerifyTarget::Transport transport_ = VerifyTarget::Serial;
  std::unique_ptr<sim::SerialLine> line_;
  std::unique_ptr<sim::FtpServer> server_;
  Session s_;
  RecordingWindow w_;
  QStringList told_;
};

struct Case {
  const char* name;
  VerifyTarget::Transport transport;
  int restart_ms;  // -1: the device never restarts
  bool rom;        // it comes back in ROM mode
  int timeout_s;
  VerifyOutcome::Kind expected;
  const char* version;  // as reported, for Agrees and OtherVersion
};

constexpr auto kSerial = VerifyTarget::Serial;
constexpr auto kFtp = VerifyTarget::Ftp;
// With restart_ms -1 the device keeps the old firmware, so a 30 s wait ends in OtherVersion. With
// 100000000 ms the restart falls far beyond the 30 s timeout, so it ends in NeverCameBack.
const Case kCases[] = {
    {"serial_agrees", kSerial, 20000, false, 600, VerifyOutcome::Agrees, "V01.10"},
    {"serial_old_version", kSerial, -1, false, 30, VerifyOutcome::OtherVersion, "V01.00"},
    {"serial_rom_mode", kSerial, 20000, true, 600, VerifyOutcome::RomMode, ""},
    {"serial_never_back", kSerial, 100000000, false, 30, VerifyOutcome::NeverCameBack, ""},
    {"ftp_agrees", kFtp, 20000, false, 600, VerifyOutcome::Agrees, "V01.10A"},
    {"ftp_old_version", kFtp, -1, false, 30, VerifyOutcome::OtherVersion, "V01.00A"},
    {"ftp_rom_mode", kFtp, 20000, true, 600, VerifyOutcome::RomMode, ""},
    {"ftp_never_back", kFtp, 100000000, false, 30, VerifyOutcome::NeverCameBack, ""},
};

// Adds the Case parameter to the Verify fixture.
class VerifyCase : public Verify, public ::testing::WithParamInterface<Case> {};

TEST_P(VerifyCase, ComparesWhatTheDeviceReportsAfterItsRestart) {
  const Case& c = GetParam();
  // A negative restart_ms becomes a null restart, meaning the device never restarts.
  start(c.transport, c.restart_ms < 0 ? nullptr : restart(c.restart_ms, c.rom));
  upgrade();
  const VerifyOutcome o = verify(c.timeout_s);
  EXPECT_EQ(o.kind, c.expected) << verify_kind_name(o.kind) << " " << o.version.toStdString() << " "
                                << o.detail.toStdString();
  if (c.expected == VerifyOutcome::Agrees || c.expected == VerifyOutcome::OtherVersion) {
    EXPECT_EQ(o.version, QString::fromLatin1(c.version));
  }
  if (c.expected == VerifyOutcome::NeverCameBack) {
    EXPECT_FALSE(o.detail.isEmpty());
  }
  // The device was off at first: a restarting device is never judged by the firmware before.
  if (c.restart_ms > 0) {
    EXPECT_GE(o.attempts, 2);
  }
  // Each case expects exactly one message, the one asking for the device to be switched off and
  // on.
  ASSERT_EQ(told_.size(), 1);
  EXPECT_TRUE(told_[0].contains(QStringLiteral("off and on"))) << told_[0].toStdString();
  // Checked for FTP cases too: verify leaves the session's serial handle closed.
  EXPECT_FALSE(s_.hComm.is_open()) << "the port is closed again";
}

// Each instance is named after its Case, such as Both/VerifyCase.serial_agrees.
INSTANTIATE_TEST_SUITE_P(Both, VerifyCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that answers at once with the new firmware (restart without delay): the next login
// already reports it, as several simulated devices of a playbook need.
TEST_F(Verify, WithoutDelayTheNextLoginReportsTheNewVersion) {
  // One fixture serves both transports, so the previous simulator is stopped before the next
  // starts and the upgrade is run again.
  for (auto transport : {kSerial, kFtp}) {
    SCOPED_TRACE(transport == kSerial ? "serial" : "ftp");
    if (line_) line_->stop();
    if (server_) server_->stop();
    start(transport, restart(0));
    upgrade();
    const VerifyOutcome o = verify(600);
    EXPECT_EQ(o.kind, VerifyOutcome::Agrees) << verify_kind_name(o.kind);
    // With no delay, the first login already succeeds.
    EXPECT_EQ(o.attempts, 1);
  }
}

// The restart lies far beyond the timeout, so only the stop request can end the wait.
TEST_F(Verify, AStopRequestEndsTheWait) {
  for (auto transport : {kSerial, kFtp}) {
    SCOPED_TRACE(transport == kSerial ? "serial" : "ftp");
    if (line_) line_->stop();
    if (server_) server_->stop();
    start(transport, restart(100000000));
    upgrade();
    auto stop = std::make_shared<StopToken>();
    // Requests the stop after 500 ms of real time from another thread; it is joined before the
    // assertions.
    std::thread stopper([stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop->request();
    });
    const VerifyOutcome o = verify(600, stop);
    stopper.join();
    EXPECT_EQ(o.kind, VerifyOutcome::Stopped) << verify_kind_name(o.kind);
  }
}

// The simulator's restart options.
TEST(SimRestartOptions, ParsedIntoOneDeviceForBothDoors) {
  struct OptCase {
    QStringList args;
    bool ok;
    bool restart;
  };
  // Negative and non-numeric delays are rejected; either flag alone produces a restart.
  const OptCase cases[] = {
      {{}, true, false},
      {{"--restart-after-firmware", "0"}, true, true},
      {{"--restart-to-rom"}, true, true},
      {{"--restart-after-firmware", "-1"}, false, false},
      {{"--restart-after-firmware", "soon"}, false, false},
  };
  for (const OptCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    sim::SimOptions o;
    QString error;
    // Each argument list starts with a program name and --dir ahead of the case's own flags.
    EXPECT_EQ(sim::parse_options(QStringList{"zorvel-sim", "--dir", "/tmp"} + c.args, o, &error),
              c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(bool(o.device.restart), c.restart);
    // The device and the FTP server must hold the same restart object.
    EXPECT_EQ(o.device.restart, o.ftp.restart);
  }
}

// The `ports` command's table: what is known of each port, in words and as JSON.
TEST(Ports, TheTableSaysWhatIsKnownOfEachPort) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
  sim::SerialLine line(sim::DeviceConfig{}, kSpeedup);
  ASSERT_TRUE(line.start(dir.path(), QStringLiteral("COM1")));
  // A link to a file that does not exist, so COM2 should show as Missing.
  ASSERT_TRUE(QFile::link(dir.filePath("gone"), dir.filePath("COM2")));
  lumo::test::RootOnlyTty tty;
  // COM3, a root-only tty, is linked only when the test can drop to "nobody"; otherwise it is
  // missing like the others.
  const bool as_user = lumo::test::AsNobody::possible();
  if (as_user) {
    ASSERT_TRUE(QFile::link(tty.path(), dir.filePath("COM3")));
  }

  PortRecords ports;
  {
    // Root returns when this scope ends, before any assertions run.
    std::unique_ptr<lumo::test::AsNobody> nobody;
    if (as_user) nobody = std::make_unique<lumo::test::AsNobody>();
    // COM1 as a detection left it: it did not answer.
    ports = port_report(
        {{"COM1", line.link_path(), PortState::NoAnswer, "nothing answered ATI0", {}, {}}},
        dir.path());
  }
  // One record per name from COM1 to COM9.
  ASSERT_EQ(ports.size(), 9u);
  EXPECT_EQ(ports[0].state, PortState::NoAnswer);
  EXPECT_EQ(ports[1].state, PortState::Missing);
  EXPECT_EQ(ports[8].state, PortState::Missing);
  // COM9 has no link at all, so its path is empty, and null in the JSON.
  EXPECT_TRUE(ports[8].path.isEmpty());
  const QStringList lines = port_lines(ports);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("COM1  ") + line.link_path() +
                                  QStringLiteral("  opened, but nothing answered")))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].contains(QStringLiteral("the device file is missing")));
  EXPECT_EQ(lines[8], QStringLiteral("COM9  -  no serial port"));

  const QJsonArray json = ports_json(ports);
  ASSERT_EQ(json.size(), 9);
  EXPECT_EQ(json[0].toObject()[QStringLiteral("name")].toString(), QStringLiteral("COM1"));
  EXPECT_EQ(json[0].toObject()[QStringLiteral("state")].toString(), QStringLiteral("no_answer"));
  EXPECT_EQ(json[1].toObject()[QStringLiteral("state")].toString(), QStringLiteral("missing"));
  EXPECT_TRUE(json[8].toObject()[QStringLiteral("path")].isNull());
  // Every JSON object has the same four keys.
  for (const auto& v : json) EXPECT_EQ(v.toObject().keys().size(), 4);

  if (as_user) {
    EXPECT_EQ(ports[2].state, PortState::Permission);
    EXPECT_TRUE(lines[2].contains(QStringLiteral("sudo adduser $USER dialout")));
    EXPECT_EQ(json[2].toObject()[QStringLiteral("state")].toString(), QStringLiteral("permission"));
    // Only permission stopped the ports that exist once COM1 is left out: the fix is named.
    PortRecords denied = {ports[1], ports[2]};
    EXPECT_TRUE(not_found_lines(denied).join('\n').contains(QStringLiteral("dialout")));
  }
  line.stop();
}

}  // namespace
}  // namespace lumo::cli::test

int main(int argc, char** argv) {
  // Created before the tests run, as the Qt code under test expects an application object.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
