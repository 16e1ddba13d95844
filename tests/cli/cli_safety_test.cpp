// The command line never reports success for harm: a backup target that is the firmware, a
// firmware file changed before its send, a stop in the middle of a transfer, a file the serial
// protocol cannot describe, a scan or a command that would never end.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli_fixture.h"

namespace lumo::cli::test {
namespace {

// The partial files a receiver may leave beside its target.
QStringList leftovers(const QString& dir) {
  return QDir(dir)
      .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
      .filter(QStringLiteral(".part"));
}

// Waits until a backup is being received into `dir`.
bool receiving(const QString& dir) {
  for (int i = 0; i < 2000; ++i) {
    if (!leftovers(dir).isEmpty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(Cli, ABackupTargetThatIsTheFirmwareFileIsRefusedBeforeAnythingIsSent) {
  const QByteArray fw = firmware(6000);
  put(work("fw.bin"), fw);
  ASSERT_TRUE(QFile::link(work("fw.bin"), work("link.bin")));
  ASSERT_EQ(::link(qPrintable(work("fw.bin")), qPrintable(work("hard.bin"))), 0);
  put(device("cfg27kq.bin"), config(3000));
  put(device("usr/cfg27kq.bin"), config(3000));
  for (const bool network : {false, true}) {
    for (const QString& target :
         {QStringLiteral("fw.bin"), QStringLiteral("./fw.bin"), QStringLiteral("link.bin"),
          QStringLiteral("hard.bin"), work("fw.bin")}) {
      const QStringList up = {QStringLiteral("upgrade"), QStringLiteral("fw.bin"),
                              QStringLiteral("--backup"), target};
      sim::SerialLine* line = network ? nullptr : &serial();
      if (network) ftp();
      const Outcome o = run(network ? on_ftp(up) : on_serial(up));
      const std::string what = (network ? "ftp " : "serial ") + target.toStdString();
      EXPECT_EQ(o.code, 3) << what << "\n" << o.err.constData();
      EXPECT_TRUE(o.err.contains(
          QByteArray("ファームウェア・ファイルと同じファイルにはバックアップできません。")))
          << what;
      EXPECT_EQ(read(work("fw.bin")), fw) << what;
      if (line) {
        EXPECT_EQ(line->received(), "") << what;
      } else {
        EXPECT_EQ(server_->sessions(), 0) << what;
      }
      EXPECT_FALSE(QFile::exists(device("znx27kq.bin"))) << what;
      line_.reset();
      server_.reset();
    }
  }
}

// What becomes of the approved file before its send.
struct Change {
  const char* name;
  QByteArray (*bytes)();
  const Message* shown;
};
const Change kChanges[] = {
    {"another whole firmware", [] { return firmware(6000, "V02.00A"); }, &msg::not_firmware},
    {"damaged",
     [] {
       QByteArray b = firmware(6000);
       b[3000] = char(b[3000] ^ 1);
       return b;
     },
     &msg::firmware_incomplete},
};

TEST_F(Cli, NetworkFirmwareChangedBeforeItsSendIsNeverSent) {
  put(device("usr/cfg27kq.bin"), config(3000));
  for (const Change& c : kChanges) {
    put(work("fw.bin"), firmware(6000));
    QFile::remove(work("pw"));
    ftp();
    // The password comes through a pipe, so the change happens after the file's first check
    // and before the device is reached.
    QFile::remove(work("pw"));
    ASSERT_EQ(::mkfifo(qPrintable(work("pw")), 0600), 0);
    const Outcome o =
        run_piped_with(work_.path(), on_ftp({QStringLiteral("upgrade"), QStringLiteral("fw.bin")}),
                       [&](const Running&) {
                         int fd = -1;
                         for (int i = 0; i < 2000 && fd < 0; ++i) {
                           fd = ::open(qPrintable(work("pw")), O_WRONLY | O_NONBLOCK);
                           if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         }
                         ASSERT_GE(fd, 0);
                         put(work("fw.bin"), c.bytes());
                         EXPECT_EQ(::write(fd, "admin\n", 6), 6);
                         ::close(fd);
                       });
    EXPECT_EQ(o.code, 3) << c.name << "\n" << o.err.constData();
    EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown))) << c.name;
    EXPECT_FALSE(QFile::exists(device("znx27kq.bin"))) << c.name;
    server_.reset();
  }
}

TEST_F(Cli, SerialFirmwareChangedDuringTheBackupIsNeverSent) {
  put(device("cfg27kq.bin"), config(60000));
  for (const Change& c : kChanges) {
    put(work("fw.bin"), firmware(6000));
    sim::DeviceConfig cfg;
    cfg.line_speed = 19200;  // the backup takes long enough to change the file meanwhile
    sim::SerialLine& line = serial(cfg);
    const Outcome o =
        run_piped_with(work_.path(),
                       on_serial({QStringLiteral("upgrade"), QStringLiteral("fw.bin"),
                                  QStringLiteral("--backup"), QStringLiteral("b.cfg")}),
                       [&](const Running&) {
                         ASSERT_TRUE(receiving(work_.path()));
                         put(work("fw.bin"), c.bytes());
                       });
    EXPECT_EQ(o.code, 3) << c.name << "\n" << o.err.constData();
    EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown))) << c.name;
    EXPECT_FALSE(QFile::exists(device("znx27kq.bin"))) << c.name;
    for (const std::string& cmd : line.commands()) EXPECT_NE(cmd, "AT#!W0") << c.name;
    line_.reset();
  }
}

// A slow device, so a signal can arrive in the middle of a transfer.
struct Stop {
  const char* name;
  bool network;
  QStringList args;
  QByteArray during;  // the signals go once this is on standard error ("" once receiving)
  int stops;
  int code;
  bool firmware_lands;
};

TEST_F(Cli, AFirstStopDuringASendWarnsAndGoesOnASecondStops) {
  const QByteArray fw = firmware(100000);
  put(work("fw.bin"), fw);
  put(work("c.cfg"), config(60000));
  put(device("cfg27kq.bin"), config(60000));
  const Stop cases[] = {
      {"serial firmware, one", false, {"upgrade", "fw.bin"}, "firmware: ", 1, 0, true},
      {"serial firmware, two", false, {"upgrade", "fw.bin"}, "firmware: ", 2, 7, false},
      {"serial configuration, two", false, {"restore", "c.cfg"}, "configuration: ", 2, 7, false},
      {"serial backup, one", false, {"backup", "b.cfg"}, "", 1, 7, false},
      {"network firmware, two", true, {"upgrade", "fw.bin"}, "firmware: ", 2, 7, false},
  };
  for (const Stop& c : cases) {
    QFile::remove(device("znx27kq.bin"));
    if (c.network) {
      sim::FtpServerOptions so;
      so.rom_mode = true;      // no start delay
      so.stall_after = 50000;  // reads no more: the upload is still running when stopped
      ftp(so);
    } else {
      sim::DeviceConfig cfg;
      cfg.line_speed = 19200;
      serial(cfg);
    }
    const Outcome o = run_piped_with(
        work_.path(), c.network ? on_ftp(c.args) : on_serial(c.args), [&](const Running& r) {
          if (c.during.isEmpty()) {
            ASSERT_TRUE(receiving(work_.path()));
          } else {
            ASSERT_TRUE(r.wait_for(c.during));
          }
          for (int i = 0; i < c.stops; ++i) {
            ::kill(pid_t(r.pid), i == 0 ? SIGINT : SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err.constData();
    if (c.args[0] != QLatin1String("backup")) {
      EXPECT_TRUE(o.err.contains("stopping now may leave the device in loading mode")) << c.name;
    }
    if (c.firmware_lands) {
      EXPECT_EQ(read(device("znx27kq.bin")), fw) << c.name;
    }
    if (c.code == 7) {
      EXPECT_EQ(o.err.count("stopped by the user"), 1) << c.name;
      EXPECT_FALSE(o.err.contains("ファイルは正常に転送されました")) << c.name;
    }
    // A stopped backup leaves neither the file nor its partial file behind.
    EXPECT_FALSE(QFile::exists(work("b.cfg"))) << c.name;
    EXPECT_EQ(leftovers(work_.path()), QStringList()) << c.name;
    line_.reset();
    server_.reset();
  }
}

TEST_F(Cli, CtrlCAtThePasswordPromptStopsAndGivesTheEchoBack) {
  ftp();
  const Outcome o = run_on_pty(
      work_.path(),
      {QStringLiteral("version"), QStringLiteral("--ftp"),
       QStringLiteral("127.0.0.1:%1").arg(server_->port()), QStringLiteral("--speedup"), kSpeed},
      [typed = false](const QByteArray& seen) mutable {
        if (typed || !seen.contains("Password: ")) return QByteArray();
        typed = true;
        return QByteArray("\x03");
      });
  EXPECT_EQ(o.code, 7) << o.err.constData();
  EXPECT_TRUE(o.echo_after);
  EXPECT_EQ(server_->sessions(), 0);
}

TEST_F(Cli, ASerialFileOfFourGibibytesIsNeverSentTruncated) {
  // Sparse: the marker, then 4 GiB of holes and a few bytes.
  QFile f(work("big.cfg"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(config(100));
  ASSERT_TRUE(f.resize((qint64(1) << 32) + 100));
  f.close();
  const QByteArray before = config(2000);
  put(device("cfg27kq.bin"), before);
  serial();
  const Outcome o = run(on_serial({QStringLiteral("restore"), QStringLiteral("big.cfg")}));
  EXPECT_EQ(o.code, 4) << o.err.constData();
  EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::transfer_error_12)));
  EXPECT_EQ(read(device("cfg27kq.bin")), before);
  for (const std::string& cmd : line_->commands()) EXPECT_NE(cmd, "AT#!W1");
}

TEST_F(Cli, APortThatNeverStopsTalkingEndsTheScanAfterItsLimit) {
  sim::DeviceConfig cfg;
  cfg.line_speed = 1000;  // 100 bytes a second, each restarting the reply wait
  cfg.faults.replies["AT"] = std::string(1 << 20, 'x');
  serial(cfg);
  const Outcome o = run(on_serial({QStringLiteral("detect"), QStringLiteral("--log")}));
  EXPECT_EQ(o.code, 2) << o.err.constData();
  EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::port_not_found)));
  EXPECT_TRUE(o.err.contains("x秒タイムアウトエラー"));
  // The scan was ended, not left to try the remaining ports.
  EXPECT_EQ(o.err.count("INVALID_HANDLE_VALUE"), 8) << o.err.constData();
}

TEST_F(Cli, EveryCommandEndsAtItsTimeLimit) {
  put(device("cfg27kq.bin"), config(60000));
  sim::DeviceConfig cfg;
  cfg.line_speed = 4800;
  serial(cfg);
  const Outcome o =
      run(on_serial({QStringLiteral("backup"), QStringLiteral("b.cfg"), QStringLiteral("--timeout"),
                     QStringLiteral("2"), QStringLiteral("--json")}));
  EXPECT_EQ(o.code, 7) << o.err.constData();
  EXPECT_TRUE(o.out.contains("\"result\":\"stopped\"")) << o.out.constData();
  EXPECT_TRUE(o.err.contains("time limit of 2 s"));
  EXPECT_FALSE(QFile::exists(work("b.cfg")));
  EXPECT_EQ(leftovers(work_.path()), QStringList());
}

}  // namespace
}  // namespace lumo::cli::test
