/*
 * Runs end-to-end tests of the command-line binary through the Cli fixture. Each test writes files
 * into the work directory or the simulated device's store and sets up a simulated serial line or
 * FTP server. It then runs the binary through `run` or run_on_pty and checks the exit code,
 * standard output, standard error and the files left behind. The groups cover usage errors and
 * help, offline file checks, the options file, progress formatting, and serial and network
 * commands including refusals and failures. main creates the Qt application object before the
 * tests run.
 */
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "cli/console.h"
#include "cli_fixture.h"

namespace lumo::cli::test {
namespace {

// ---- without a device ----

TEST_F(Cli, UsageErrorsExitWithOneAndHelpDocumentsEveryExitCode) {
  // Each list is expected to be rejected as a usage error. The lists cover no command, unknown
  // commands, missing or extra arguments, options that clash with each other or with the
  // transport, bad numbers, and an option without its value. Every one must exit 1 and mention
  // --help.
  for (const QStringList& bad : {QStringList{},
                                 QStringList{"flash"},
                                 QStringList{"check"},
                                 QStringList{"detect", "extra"},
                                 QStringList{"detect", "--port", "COM10"},
                                 QStringList{"detect", "--ftp", "h", "--port", "COM1"},
                                 QStringList{"detect", "--serial", "--ftp", "h"},
                                 QStringList{"detect", "--password-file", "pw"},
                                 QStringList{"backup", "f", "--backup", "g"},
                                 QStringList{"detect", "--speedup", "0"},
                                 QStringList{"version", "--ftp", "h", "--password", "secret"},
                                 QStringList{"backup", "b.cfg", "--skip-if-current"},
                                 QStringList{"version", "--dry-run"},
                                 QStringList{"restore", "c.cfg", "--verify"},
                                 QStringList{"upgrade", "fw.bin", "--verify", "--dry-run"},
                                 QStringList{"upgrade", "fw.bin", "--verify-timeout", "0"},
                                 QStringList{"detect", "--timeout", "-3"},
                                 QStringList{"detect", "--timeout"},
                                 QStringList{"ports", "--ftp", "h"},
                                 QStringList{"ports", "--port", "COM1"}}) {
    const Outcome o = run(bad);
    EXPECT_EQ(o.code, 1) << bad.join(' ').toStdString();
    EXPECT_TRUE(o.err.contains("--help")) << bad.join(' ').toStdString();
  }
  // Help succeeds with 0 and goes to standard output, not standard error.
  const Outcome help = run({QStringLiteral("--help")});
  EXPECT_EQ(help.code, 0);
  // The help text must name every exit code from 0 to 7 with its meaning, matched as substrings.
  for (const char* code :
       {"0  done", "1  usage", "2  device not found or connection failed", "3  file check failed",
        "4  transfer failed", "5  device busy or refusing", "6  verify failed", "7  stopped"})
    EXPECT_TRUE(help.out.contains(code)) << code;
  for (const char* word :
       {"detect", "version", "check FILE", "backup FILE", "upgrade FIRMWARE", "restore FILE",
        "--serial", "--port COMn", "--ftp HOST[:PORT]", "--password-file", "--log", "--speedup",
        "ports", "--json", "--timeout SECS", "--skip-if-current", "--dry-run", "--verify",
        "--verify-timeout SECS"})
    EXPECT_TRUE(help.out.contains(word)) << word;
}

TEST_F(Cli, CheckPrintsTheVersionOrTheCheckMessage) {
  put(work("good.bin"), firmware(5000));
  QByteArray broken = firmware(5000);
  // Flipping one bit leaves the file looking like firmware but damaged, which gives
  // firmware_incomplete. All-'x' bytes give not_firmware instead.
  broken[100] = char(broken[100] ^ 1);
  put(work("broken.bin"), broken);
  put(work("other.bin"), QByteArray(5000, 'x'));
  struct Case {
    const char* file;
    int code;
    const Message* shown;
  };
  for (const Case& c :
       {Case{"good.bin", 0, nullptr}, Case{"broken.bin", 3, &msg::firmware_incomplete},
        Case{"other.bin", 3, &msg::not_firmware}, Case{"absent.bin", 3, nullptr}}) {
    const Outcome o =
        run({QStringLiteral("check"), QString::fromLatin1(c.file), QStringLiteral("--log")});
    EXPECT_EQ(o.code, c.code) << c.file;
    if (c.shown) {
      EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown))) << c.file;
    }
    // With --log, a pathfile= line names the argument even for a file that does not exist.
    EXPECT_TRUE(o.err.contains(QByteArray("pathfile=") + c.file)) << c.file;
  }
  // Without --log, standard output holds only the file's version, the one firmware() builds by
  // default here.
  EXPECT_EQ(run({QStringLiteral("check"), QStringLiteral("good.bin")}).out, "V01.00A\n");
  // The check needs no device, on either transport: no password is asked for.
  EXPECT_EQ(run({QStringLiteral("check"), QStringLiteral("good.bin"), QStringLiteral("--ftp"),
                 QStringLiteral("127.0.0.1:1")})
                .code,
            0);
}

TEST_F(Cli, TheOptionsFileIsReadAsTheWizardReadsIt) {
  put(work("good.bin"), firmware(2000));
  // An options file in the working directory changes what --log prints first. For this content the
  // expected log begins with 57600, 050 and 50, and without --log standard error stays empty.
  put(work("VerUp_in.txt"), "019050");
  const Outcome o =
      run({QStringLiteral("check"), QStringLiteral("good.bin"), QStringLiteral("--log")});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.err.startsWith("57600\n050\n50\n")) << o.err.constData();
  EXPECT_EQ(run({QStringLiteral("check"), QStringLiteral("good.bin")}).err, "");
  // Diagnostic mode shows the log without being asked.
  put(work("VerUp_in.txt"), "1");
  EXPECT_TRUE(
      run({QStringLiteral("check"), QStringLiteral("good.bin")}).err.startsWith("pathfile="));
  // Malformed options text makes even a plain check exit 1, the usage code.
  put(work("VerUp_in.txt"), "1099x9");
  EXPECT_EQ(run({QStringLiteral("check"), QStringLiteral("good.bin")}).code, 1);
}

TEST(Console, ProgressFormatsBytesRateAndTimeLeft) {
  // The fourth argument acts as elapsed seconds. 2048 of 8192 is 25%, 2048 bytes in 1.0 s is 2.0
  // KiB/s, and the 6144 bytes left take 3 s, shown as 0:03.
  EXPECT_EQ(Console::format(QStringLiteral("firmware"), 2048, 8192, 1.0, true),
            QStringLiteral("firmware: 2048 / 8192 bytes (25%)  2.0 KiB/s  0:03 left"));
  // False drops the rate and the time left but keeps the counts.
  EXPECT_EQ(Console::format(QStringLiteral("firmware"), 2048, 8192, 1.0, false),
            QStringLiteral("firmware: 2048 / 8192 bytes (25%)"));
  // A total of 0 means the size is unknown, so only the byte count is shown.
  EXPECT_EQ(Console::format(QStringLiteral("backup"), 500, 0, 0.0, true),
            QStringLiteral("backup: 500 bytes"));
}

// ---- serial ----

TEST_F(Cli, SerialDetectAndVersion) {
  // `port` is where the simulated device answers. `asked` is the --port value, or empty for a
  // scan. `out` is the exact standard output expected.
  struct Case {
    sim::BootMode mode;
    const char* port;   // where the device is
    const char* asked;  // --port, or "" for the scan
    const char* command;
    int code;
    const char* out;
  };
  for (const Case& c : {
           Case{sim::BootMode::Normal, "COM1", "", "detect", 0,
                "port: COM1\ndevice: ZORVEL 2700KQ\nmode: firmware\n"},
           Case{sim::BootMode::Rom, "COM3", "", "detect", 0,
                "port: COM3\ndevice: ZORVEL 2700KQ\nmode: ROM mode\n"},
           Case{sim::BootMode::Normal, "COM4", "COM4", "detect", 0,
                "port: COM4\ndevice: ZORVEL 2700KQ\nmode: firmware\n"},
           Case{sim::BootMode::Normal, "COM1", "COM2", "detect", 2, ""},
           Case{sim::BootMode::Normal, "COM2", "", "version", 0, "V01.00\n"},
           Case{sim::BootMode::Rom, "COM1", "", "version", 0, "ROM mode\n"},
           Case{sim::BootMode::Normal, "COM1", "COM5", "version", 2, ""},
       }) {
    sim::DeviceConfig cfg;
    cfg.mode = c.mode;
    // Places the device on this port name so the scan has to reach it.
    serial(cfg, QString::fromLatin1(c.port));
    QStringList args = on_serial({QString::fromLatin1(c.command)});
    // An empty `asked` leaves out --port, so the binary scans.
    if (*c.asked) args << QStringLiteral("--port") << QString::fromLatin1(c.asked);
    const Outcome o = run(args);
    const std::string what = std::string(c.command) + " " + c.port + " " + c.asked;
    EXPECT_EQ(o.code, c.code) << what << "\n" << o.err.constData();
    EXPECT_EQ(o.out, c.out) << what;
    if (c.code == 2) {
      EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::port_not_found)));
    }
    line_.reset();
  }
}

TEST_F(Cli, SerialSilentDeviceIsNotFound) {
  sim::DeviceConfig cfg;
  cfg.faults.silent = true;
  serial(cfg);
  // Both commands go through the same scan, so both must end in port_not_found with code 2.
  for (const char* command : {"detect", "version"}) {
    const Outcome o = run(on_serial({QString::fromLatin1(command), QStringLiteral("--log")}));
    EXPECT_EQ(o.code, 2) << command;
    EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::port_not_found)));
    // The log shows the scan going through the whole table.
    EXPECT_EQ(o.err.count("INVALID_HANDLE_VALUE"), 8) << o.err.constData();
  }
}

TEST_F(Cli, SerialFilesThatFailTheirCheckNeverReachTheDevice) {
  QByteArray broken = firmware(6000);
  // One bit changed in the middle of the file, so the damage is not at either end.
  broken[3000] = char(broken[3000] ^ 0x40);
  put(work("broken.bin"), broken);
  put(work("other.bin"), QByteArray(6000, 'x'));
  put(work("good.bin"), firmware(6000));
  put(work("plain.cfg"), QByteArray(64, 'c'));
  // The line is set up once for all six cases, so the empty received() at the end shows that none
  // of them sent a byte.
  sim::SerialLine& line = serial();
  struct Case {
    QStringList args;
    const Message* shown;
  };
  for (const Case& c : {
           Case{{"upgrade", "broken.bin"}, &msg::firmware_incomplete},
           Case{{"upgrade", "other.bin", "--backup", "b.cfg"}, &msg::not_firmware},
           Case{{"upgrade", "good.bin", "--backup", "/proc/none/b.cfg"},
                &msg::backup_folder_refused},
           Case{{"backup", "/proc/none/b.cfg"}, &msg::backup_folder_refused},
           Case{{"restore", "plain.cfg"}, &msg::not_config},
           Case{{"restore", "absent.cfg"}, nullptr},
       }) {
    const Outcome o = run(on_serial(c.args));
    EXPECT_EQ(o.code, 3) << c.args.join(' ').toStdString();
    if (c.shown) {
      EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown)));
    }
  }
  EXPECT_EQ(line.received(), "");
  EXPECT_FALSE(QFile::exists(device("znx27kq.bin")));
}

TEST_F(Cli, SerialBusyDeviceExitsWithFive) {
  put(work("good.bin"), firmware(3000));
  put(work("good.cfg"), config(300));
  sim::DeviceConfig cfg;
  cfg.faults.busy = true;
  // Both busy flags are set. Each command is refused with its own message but the same code, 5.
  cfg.block.faults.busy = true;
  serial(cfg);
  struct Case {
    QStringList args;
    const Message* shown;
  };
  for (const Case& c : {
           Case{{"upgrade", "good.bin"}, &msg::device_busy},
           Case{{"backup", "b.cfg"}, &msg::download_refused},
           Case{{"restore", "good.cfg"}, &msg::transfer_error_12},
       }) {
    const Outcome o = run(on_serial(c.args));
    EXPECT_EQ(o.code, 5) << c.args.join(' ').toStdString() << "\n" << o.err.constData();
    EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown)))
        << c.args.join(' ').toStdString();
  }
  // A refused backup leaves no file, and a refused upgrade leaves no firmware on the device.
  EXPECT_FALSE(QFile::exists(work("b.cfg")));
  EXPECT_FALSE(QFile::exists(device("znx27kq.bin")));
}

TEST_F(Cli, SerialTransfersLandOnTheDeviceAndBack) {
  const QByteArray fw = firmware(20000);
  const QByteArray cfg = config(3000);
  const QByteArray other = config(2000) + "other";
  put(work("fw.bin"), fw);
  put(work("other.cfg"), other);
  put(device("cfg27kq.bin"), cfg);
  serial();

  // The steps share one simulated device, so each sees the state the previous one left.
  Outcome o = run(on_serial({QStringLiteral("backup"), QStringLiteral("saved.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(work("saved.cfg")), cfg);
  EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::serial_backup_saved)));

  o = run(on_serial({QStringLiteral("upgrade"), QStringLiteral("fw.bin"),
                     QStringLiteral("--backup"), QStringLiteral("before.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(device("znx27kq.bin")), fw);
  // The pre-upgrade backup must hold the configuration placed at the start, since nothing has
  // changed it yet.
  EXPECT_EQ(read(work("before.cfg")), cfg);
  // The upgrade first prints the file's version, then the device's.
  EXPECT_TRUE(o.out.startsWith("file: V01.00A\ndevice: V01.00\n")) << o.out.constData();
  EXPECT_TRUE(o.out.contains("ZORVELを\n再起動する必要があります。"));

  o = run(on_serial({QStringLiteral("restore"), QStringLiteral("other.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  // Restore replaces the device's configuration with other.cfg byte for byte.
  EXPECT_EQ(read(device("cfg27kq.bin")), other);

  // An upgrade without --backup also succeeds.
  o = run(on_serial({QStringLiteral("upgrade"), QStringLiteral("fw.bin")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
}

TEST_F(Cli, SerialTransferFailuresExitWithFour) {
  put(work("fw.bin"), firmware(5000));
  put(work("good.cfg"), config(3000));
  put(device("cfg27kq.bin"), config(3000));
  struct Case {
    QStringList args;
    const Message* shown;
  };
  for (const Case& c : {
           Case{{"upgrade", "fw.bin"}, &msg::transfer_error_10},
           Case{{"upgrade", "fw.bin", "--backup", "b.cfg"}, &msg::transfer_error_16},
           Case{{"backup", "b.cfg"}, &msg::transfer_error_16},
           Case{{"restore", "good.cfg"}, &msg::transfer_error_12},
       }) {
    // The line drops in the middle of every transfer.
    sim::DeviceConfig cfg;
    // Each case gets a fresh line with this drop fault. With --backup, the upgrade fails during
    // the backup and reports the same message as a plain backup.
    cfg.block.faults.drop_line_at = 2;
    serial(cfg);
    const Outcome o = run(on_serial(c.args));
    EXPECT_EQ(o.code, 4) << c.args.join(' ').toStdString() << "\n" << o.err.constData();
    EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown)))
        << c.args.join(' ').toStdString();
    line_.reset();
  }
  // No failed backup leaves a partial b.cfg behind.
  EXPECT_FALSE(QFile::exists(work("b.cfg")));
}

TEST_F(Cli, ProgressIsRedrawnOnATerminalAndPlainIntoAPipe) {
  const QByteArray fw = firmware(60000);
  put(work("fw.bin"), fw);
  serial();
  const QStringList args = on_serial({QStringLiteral("upgrade"), QStringLiteral("fw.bin")});

  const Outcome piped = run(args);
  ASSERT_EQ(piped.code, 0) << piped.err.constData();
  // Into a pipe, progress must never use carriage returns. Each update is its own line.
  EXPECT_FALSE(piped.err.contains('\r'));
  const QList<QByteArray> lines = piped.err.split('\n');
  int progress_lines = 0;
  for (const QByteArray& l : lines)
    if (l.startsWith("firmware: ")) ++progress_lines;
  // Between 2 and 10 progress lines, so a piped run is throttled and still shows more than the
  // final count.
  EXPECT_GE(progress_lines, 2);
  EXPECT_LE(progress_lines, 10);
  EXPECT_TRUE(piped.err.contains("firmware: 60000 / 60000 bytes (100%)\n"));

  const auto started = std::chrono::steady_clock::now();
  const Outcome tty = run_on_pty(work_.path(), args);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(tty.code, 0) << tty.err.constData();
  const int redraws = int(tty.err.count("\rfirmware: "));
  EXPECT_GE(redraws, 2) << tty.err.constData();
  // Allows at most ten redraws a second plus two. A run of 1.5 s may show up to 17.
  EXPECT_LE(redraws, int(seconds * 10) + 2);
  // ESC [K erases to the end of the line, so a shorter redraw leaves no leftover characters.
  EXPECT_TRUE(tty.err.contains("left\x1b[K"));
  EXPECT_TRUE(tty.err.contains("firmware: 60000 / 60000 bytes (100%)"));
}

// ---- network ----

TEST_F(Cli, NetworkDetectAndVersion) {
  struct Case {
    bool rom;
    const char* command;
    const char* out;
  };
  // Over the network, detect prints no port line. Outputs are compared by their endings because
  // other lines may come first.
  for (const Case& c : {Case{false, "detect", "device: ZORVEL 2700KQ\nmode: firmware\n"},
                        Case{true, "detect", "device: ZORVEL 2700KQ\nmode: ROM mode\n"},
                        Case{false, "version", "V01.00A\n"}, Case{true, "version", "ROM mode\n"}}) {
    sim::FtpServerOptions so;
    so.rom_mode = c.rom;
    ftp(so);
    const Outcome o = run(on_ftp({QString::fromLatin1(c.command)}));
    EXPECT_EQ(o.code, 0) << c.command << "\n" << o.err.constData();
    EXPECT_TRUE(o.out.endsWith(c.out)) << o.out.constData();
    server_.reset();
  }
}

TEST_F(Cli, NetworkLoginFailuresExitWithTwo) {
  sim::FtpServerOptions so;
  so.refuse_login = true;
  ftp(so);
  Outcome o = run(on_ftp({QStringLiteral("version"), QStringLiteral("--log")}));
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::login_failed)));
  // The log masks the password.
  EXPECT_TRUE(o.err.contains("admin\n*****\n"));
  EXPECT_FALSE(o.err.contains("admin\nadmin\n"));

  // Keeps the port number, so the next run connects where nothing listens any more. That also
  // exits 2 with login_failed.
  const uint16_t port = server_->port();
  server_.reset();  // nobody listens there any more
  o = run({QStringLiteral("detect"), QStringLiteral("--ftp"),
           QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--password-file"),
           QStringLiteral("pw")});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::login_failed)));

  // Without a password file and without a terminal there is no password to send.
  o = run({QStringLiteral("detect"), QStringLiteral("--ftp"),
           QStringLiteral("127.0.0.1:%1").arg(port)});
  // The code is 1, usage, not 2: the run fails before any connection is tried.
  EXPECT_EQ(o.code, 1);
}

TEST_F(Cli, NetworkPasswordIsAskedOnTheTerminalWithoutEcho) {
  ftp();
  const Outcome o = run_on_pty(
      work_.path(),
      {QStringLiteral("version"), QStringLiteral("--ftp"),
       QStringLiteral("127.0.0.1:%1").arg(server_->port()), QStringLiteral("--speedup"), kSpeed},
      [typed = false](const QByteArray& seen) mutable {
        if (typed || !seen.contains("Password: ")) return QByteArray();
        typed = true;
        return QByteArray("admin\n");
      });
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_TRUE(o.err.contains("V01.00A"));
  // Nothing after the prompt may show the typed password, which proves echo was off while it was
  // read.
  EXPECT_FALSE(o.err.mid(o.err.indexOf("Password: ")).contains("admin"));
}

TEST_F(Cli, NetworkTransfers) {
  const QByteArray fw = firmware(300000);
  const QByteArray cfg = config(3000);
  const QByteArray other = config(2000) + "other";
  put(work("fw.bin"), fw);
  put(work("other.cfg"), other);
  put(device("usr/cfg27kq.bin"), cfg);
  ftp();

  Outcome o = run(on_ftp({QStringLiteral("backup"), QStringLiteral("saved.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(work("saved.cfg")), cfg);
  EXPECT_TRUE(o.err.contains("このファイルに設定ファイルのバックアップを行いました。"));

  o = run(on_ftp({QStringLiteral("upgrade"), QStringLiteral("fw.bin"), QStringLiteral("--backup"),
                  QStringLiteral("before.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(device("znx27kq.bin")), fw);
  EXPECT_EQ(read(work("before.cfg")), cfg);
  // The backup only reads the device's configuration, so the device keeps it unchanged.
  EXPECT_EQ(read(device("usr/cfg27kq.bin")), cfg);
  EXPECT_TRUE(o.out.startsWith("file: V01.00A\ndevice: V01.00A\n")) << o.out.constData();
  // Into a pipe, both transfers end with a full-count line.
  EXPECT_TRUE(o.err.contains("firmware: 300000 / 300000 bytes (100%)\n")) << o.err.constData();
  EXPECT_TRUE(o.err.contains("configuration: 3000 / 3000 bytes (100%)\n"));

  o = run(on_ftp({QStringLiteral("restore"), QStringLiteral("other.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(device("usr/cfg27kq.bin")), other);

  QFile::remove(device("znx27kq.bin"));
  // On a terminal, the final count is redrawn after a carriage return.
  o = run_on_pty(work_.path(), on_ftp({QStringLiteral("upgrade"), QStringLiteral("fw.bin")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(device("znx27kq.bin")), fw);
  EXPECT_TRUE(o.err.contains("\rfirmware: 300000 / 300000 bytes (100%)")) << o.err.constData();

  // A firmware that goes in one chunk, before the client's next wait slice: its line still
  // shows the whole count before the configuration's starts.
  const QByteArray small = firmware(3000);
  put(work("small.bin"), small);
  o = run(on_ftp({QStringLiteral("upgrade"), QStringLiteral("small.bin"),
                  QStringLiteral("--backup"), QStringLiteral("before.cfg")}));
  EXPECT_EQ(o.code, 0) << o.err.constData();
  EXPECT_EQ(read(device("znx27kq.bin")), small);
  // The restore above replaced the device configuration with other.cfg, so this backup must report
  // that file's size.
  const QByteArray kept = QByteArray::number(other.size());  // restored above
  EXPECT_TRUE(o.err.contains("firmware: 3000 / 3000 bytes (100%)\nconfiguration: " + kept + " / " +
                             kept + " bytes (100%)\n"))
      << o.err.constData();
}

TEST_F(Cli, NetworkFailuresAndRefusals) {
  put(work("fw.bin"), firmware(5000));
  put(work("bad.bin"), QByteArray(5000, 'x'));
  put(work("good.cfg"), config(300));
  put(device("usr/cfg27kq.bin"), config(3000));
  struct Case {
    QStringList args;
    sim::FtpServerOptions server;
    int code;
    const Message* shown;
  };
  // `plain` sets nothing. The three others each set one fault: no usr folder, a refused root
  // folder, or a refused /usr folder.
  sim::FtpServerOptions plain, no_usr, no_root, no_usr_dir, rom_no_usr;
  no_usr.usr_absent = true;
  no_root.refuse_dir = "/";
  no_usr_dir.refuse_dir = "/usr";
  for (const Case& c : {
           Case{{"upgrade", "bad.bin"}, plain, 3, &msg::not_firmware},
           Case{{"restore", "fw.bin"}, plain, 3, &msg::not_config},
           Case{{"backup", "b.cfg"}, no_usr, 5, &msg::config_broken_no_usr},
           Case{{"upgrade", "fw.bin"}, no_root, 4, &msg::transfer_error_2},
           Case{{"restore", "good.cfg"}, no_usr_dir, 4, &msg::transfer_error_3},
       }) {
    ftp(c.server);
    const Outcome o = run(on_ftp(c.args));
    EXPECT_EQ(o.code, c.code) << c.args.join(' ').toStdString() << "\n" << o.err.constData();
    EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(*c.shown)))
        << c.args.join(' ').toStdString();
    // A file that fails its check is refused before the device is reached.
    if (c.code == 3) {
      EXPECT_EQ(server_->sessions(), 0);
    }
    server_.reset();
  }
  // No case leaves firmware on the device.
  EXPECT_FALSE(QFile::exists(device("znx27kq.bin")));
}

TEST_F(Cli, NetworkStalledUploadEndsWithFour) {
  // Larger than what the loopback's socket buffers take in while the server reads nothing.
  put(work("fw.bin"), firmware(24 << 20));
  sim::FtpServerOptions so;
  so.stall_after = 1000;
  so.rom_mode = true;  // no start delay
  ftp(so);
  QStringList args = on_ftp({QStringLiteral("upgrade"), QStringLiteral("fw.bin")});
  // Overwrites the last argument that on_ftp added with 100.
  args.last() = QStringLiteral("100");  // 180 polls in under two seconds
  const Outcome o = run(args);
  EXPECT_EQ(o.code, 4) << o.err.constData();
  EXPECT_TRUE(QString::fromUtf8(o.err).contains(printed(msg::transfer_error_9)));
  // The stall must be reported as its own failure, transfer_error_9, not as the refused-folder
  // message.
  EXPECT_FALSE(QString::fromUtf8(o.err).contains(printed(msg::transfer_error_2)));
}

}  // namespace
}  // namespace lumo::cli::test

int main(int argc, char** argv) {
  // The Qt application object exists before any test starts and lives until RUN_ALL_TESTS returns.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
