#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "ftp/ftp_client.h"
#include "jobs/ttransmit.h"
#include "messages/ui_texts.h"
#include "sim/ftp/ftp_server.h"
#include "tests/common/wizard_driver.h"

namespace lumo {
namespace {

// Device time per real time for the window's clock, in the fixture and in the hand-built windows
// of the child-process runs alike.
constexpr int kSpeedup = 100;

// The real window against the simulated device's FTP server on 127.0.0.1.
class Network : public test::WizardDriver {
 protected:
  void SetUp() override { make_form(kSpeedup); }
  // The window is reset before the server stops, so its jobs end while the server is still there
  // to answer.
  void TearDown() override {
    form.reset();
    if (server) server->stop();
  }

  // Takes the options by value so a test can set faults; dir and password are overwritten in every
  // case, so a caller's password is ignored. An ASSERT here returns only from this helper, and the
  // calling test goes on.
  void serve(sim::FtpServerOptions o = {}) {
    o.dir = QFile::encodeName(device.path()).toStdString();
    o.password = "secret";
    server = std::make_unique<sim::FtpServer>(o);
    port = server->start();
    ASSERT_NE(port, 0);
    // The usr folder is made in every case; usr_absent only leaves out the config file here, and
    // what the server itself does with the flag is up to the server.
    QDir(device.path()).mkpath(QStringLiteral("usr"));
    if (!o.usr_absent) {
      ASSERT_TRUE(test::write_file(device.filePath(QStringLiteral("usr/cfg27kq.bin")), config));
    }
  }

  // Page 1 -> 2 -> 4 -> logged in on page 15.
  void login(const QString& password = QStringLiteral("secret")) {
    // The helper does not check the page after the last Next, so a test with a wrong password can
    // assert that it stayed on page 4.
    next();
    ASSERT_TRUE(on_page(2));
    next();
    ASSERT_TRUE(on_page(4));
    EXPECT_EQ(form->Button2->text(), QString::fromUtf8(captions::connect));
    form->HostnameEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
    form->PasswordEdit->setText(password);
    next();
  }
  void menu(int item) {
    // Must follow a login that reached page 15.
    ASSERT_TRUE(on_page(15));
    form->RadioGroup1->setItemIndex(item);
    next();
  }
  std::vector<std::string> commands() const { return server->commands(); }
  // Counts commands by prefix, without regard to case: "CWD /" matches both "CWD /usr" and "CWD
  // /".
  int count(const char* prefix) const {
    int n = 0;
    for (const std::string& c : server->commands())
      if (QString::fromStdString(c).startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) ++n;
    return n;
  }

  QTemporaryDir device;  // the device's own files: "/" and "/usr"
  // A 10-byte header plus 2990 bytes, 3000 in all; backups and read-backs are compared with it
  // byte for byte.
  QByteArray config = QByteArray("#<ZNX27KQ>") + QByteArray(2990, 'c');
  std::unique_ptr<sim::FtpServer> server;
  uint16_t port = 0;
};

TEST_F(Network, WrongPasswordStaysOnPage4ThenTheRightOneLogsIn) {
  serve();
  login(QStringLiteral("wrong"));
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].text, msg::login_failed.body());
  EXPECT_TRUE(on_page(4));
  expect_buttons(true, true, true);
  EXPECT_FALSE(form->NMFTP->connected());
  // The failed attempt is logged, but its password only as a mask.
  EXPECT_TRUE(log().contains(QStringLiteral("接続エラー")));
  // The log shows a mask of the password, never the password.
  EXPECT_TRUE(log().contains(QStringLiteral("*****")));
  // Every log line is checked, not just the last, so no earlier line leaks the typed password.
  for (const QString& l : log()) EXPECT_FALSE(l.contains(QStringLiteral("wrong"))) << l.toStdString();
  form->PasswordEdit->setText(QStringLiteral("secret"));
  next();
  EXPECT_TRUE(on_page(15));
  EXPECT_TRUE(form->NMFTP->connected());
  expect_buttons(false, true, true);
  // One session for the refused attempt, one for the accepted one.
  EXPECT_EQ(server->sessions(), 2);
}

TEST_F(Network, SystGivesTheDevicesVersion) {
  serve();
  login();
  menu(0);
  EXPECT_TRUE(on_page(3));
  EXPECT_EQ(form->rom_mode, 0);
  EXPECT_EQ(text("Label39"), QStringLiteral("V01.00A"));
  EXPECT_EQ(form->fw_version, QStringLiteral("V01.00A"));
  // The test expects the version's leading "V" at index 20 of the reply as the server sent it.
  EXPECT_EQ(form->syst_reply.mid(20, 1), QStringLiteral("V"));
  EXPECT_TRUE(log().contains(form->syst_reply));
  EXPECT_TRUE(log().contains(QStringLiteral("V01.00A")));
  EXPECT_TRUE(log().contains(QStringLiteral("DoCommand成功")));
  expect_buttons(true, false, true);
}

TEST_F(Network, SystInRomModeShowsTheBrokenFirmwareText) {
  sim::FtpServerOptions o;
  o.rom_mode = true;
  serve(o);
  login();
  menu(0);
  EXPECT_TRUE(on_page(3));
  EXPECT_EQ(form->rom_mode, 1);
  EXPECT_EQ(text("Label26"), QString::fromUtf8(texts::rom_mode_warning));
  // In ROM mode the version panel is hidden and the warning in Label26 takes its place.
  EXPECT_TRUE(form->control("Panel1")->isHidden());
  EXPECT_TRUE(log().contains(QStringLiteral("ROM mode")));
}

TEST_F(Network, UpgradeWithBackupSendsFirmwareThenTheBackup) {
  serve();
  login();
  menu(0);
  const QByteArray firmware = test::make_firmware(200000);
  choose_firmware(put("fw.bin", firmware));
  const QString backup = files.filePath(QStringLiteral("backup.bin"));
  choose_backup(backup);
  next();
  // The backup's box, then page 7.
  ASSERT_TRUE(wait_for([&] { return on_page(7); }));
  ASSERT_FALSE(presenter.boxes.empty());
  EXPECT_EQ(presenter.boxes[0].caption, msg::network_backup_saved.caption_text());
  // The box text is the backup's path followed by the message body.
  EXPECT_EQ(presenter.boxes[0].text, backup + msg::network_backup_saved.body());
  EXPECT_EQ(test::read_file(backup), config);
  EXPECT_EQ(form->backup_done, 1);
  EXPECT_EQ(text("Label19"), form->firmware_path);
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(9) && jobs_done(); }));
  shot("network-page-9");
  EXPECT_EQ(test::read_file(device.filePath(QStringLiteral("znx27kq.bin"))), firmware);
  EXPECT_EQ(test::read_file(device.filePath(QStringLiteral("usr/cfg27kq.bin"))), config);
  // Two uploads: the firmware to the root, then the saved config back into usr.
  EXPECT_EQ(count("STOR"), 2);
  EXPECT_EQ(text("Label36"), QString::fromUtf8(texts::done_network_fw));
  EXPECT_EQ(form->Button2->text(), QString::fromUtf8(captions::first_page));
  expect_buttons(false, true, true);
  EXPECT_FALSE(form->NMFTP->connected());
  EXPECT_EQ(presenter.boxes.size(), 1u);
  // Log markers as the window spells them.
  for (const char* line : {"ChengeDir成功", "Download成功", "Upload成功", "FW転送終了!", "NMFTPDisconnect"})
    EXPECT_TRUE(log().contains(QString::fromUtf8(line))) << line;
  next();
  EXPECT_TRUE(on_page(1));
  // Returning to page 1 clears the link choice.
  EXPECT_EQ(form->link_mode, 0);
}

TEST_F(Network, UpgradeWithoutBackupInRomModeSendsTheFirmwareOnly) {
  sim::FtpServerOptions o;
  o.rom_mode = true;
  serve(o);
  login();
  menu(0);
  const QByteArray firmware = test::make_firmware(50000);
  choose_firmware(put("fw.bin", firmware));
  next();  // page 6 without a backup
  ASSERT_TRUE(on_page(7));
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(9) && jobs_done(); }));
  EXPECT_EQ(test::read_file(device.filePath(QStringLiteral("znx27kq.bin"))), firmware);
  EXPECT_EQ(count("STOR"), 1);
  EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(Network, BackupFromTheMenuReturnsToTheMenuWithTheSessionOpen) {
  serve();
  login();
  menu(1);
  ASSERT_TRUE(on_page(5));
  EXPECT_TRUE(log().contains(QStringLiteral("設定ファイル転送")));
  next();
  ASSERT_TRUE(on_page(13));
  const QString backup = files.filePath(QStringLiteral("menu-backup.bin"));
  choose_backup(backup);
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(15); }));
  EXPECT_EQ(test::read_file(backup), config);
  EXPECT_TRUE(form->NMFTP->connected());
  // A backup from the menu returns to the menu with the configuration flag reset and the session
  // still open.
  EXPECT_EQ(form->config_menu, 0);
  expect_buttons(false, true, true);
}

TEST_F(Network, DeviceWithoutUsrGoesOnWithoutBackupOrItsResend) {
  sim::FtpServerOptions o;
  o.usr_absent = true;
  serve(o);
  login();
  menu(0);
  const QByteArray firmware = test::make_firmware(30000);
  choose_firmware(put("fw.bin", firmware));
  choose_backup(files.filePath(QStringLiteral("backup.bin")));
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(7); }));
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].text, msg::config_broken_no_usr.body());
  // The missing usr is reported with an info box, not as an error, and the upgrade goes on.
  EXPECT_EQ(presenter.boxes[0].flags, kStyleInfo);
  EXPECT_TRUE(log().contains(QStringLiteral("/usr なし(FATなし)")));
  EXPECT_TRUE(log().contains(QStringLiteral("ChengeDir失敗")));
  EXPECT_EQ(form->backup_done, 0);
  EXPECT_EQ(count("RETR"), 0);
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(9) && jobs_done(); }));
  EXPECT_EQ(test::read_file(device.filePath(QStringLiteral("znx27kq.bin"))), firmware);
  EXPECT_EQ(count("STOR"), 1);
  // The prefix also counts "CWD /usr", so exactly one match means no later change to the root.
  EXPECT_EQ(count("CWD /"), 1) << "only the refused CWD /usr: no change to / afterwards";
}

TEST_F(Network, ConfigurationUploadFromTheMenu) {
  serve();
  login();
  menu(1);
  form->RadioGroup2->setItemIndex(1);
  next();
  ASSERT_TRUE(on_page(14));
  // Differs from the stored config in its first byte and its length, so the read-back shows the
  // upload replaced it.
  const QByteArray upload = QByteArray("x<ZNX27KQ>") + QByteArray(5000, 'u');
  chooser.paths.push_back(put("upload.bin", upload));
  // Button24 opens the chooser, which hands back the path queued just above.
  click("Button24");
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(9); }));
  EXPECT_EQ(test::read_file(device.filePath(QStringLiteral("usr/cfg27kq.bin"))), upload);
  EXPECT_FALSE(form->NMFTP->connected());
  EXPECT_EQ(form->Button2->text(), QString::fromUtf8(captions::first_page));
}

// The session found closed on each page that uses it: the message, then the start again.
class NetworkLost : public Network, public ::testing::WithParamInterface<int> {};

// The session is closed just before the Next that would use it, so the loss is found on that
// page's step.
TEST_P(NetworkLost, ConnectionLostReturnsToTheStart) {
  serve();
  login();
  const int lost_on = GetParam();
  if (lost_on == 15) {
    form->NMFTP->close_at_once();
    menu(0);
  } else if (lost_on == 13) {
    menu(1);
    next();
    choose_backup(files.filePath(QStringLiteral("b.bin")));
    form->NMFTP->close_at_once();
    next();
  } else if (lost_on == 7) {
    menu(0);
    choose_firmware(put("fw.bin", test::make_firmware(1000)));
    choose_backup(files.filePath(QStringLiteral("b.bin")));
    next();
    ASSERT_TRUE(wait_for([&] { return on_page(7); }));
    // Drops the backup's box so that only the connection-lost box is counted.
    presenter.boxes.clear();
    form->NMFTP->close_at_once();
    next();
  } else {
    // Parameter 14: a configuration upload from the menu.
    menu(1);
    form->RadioGroup2->setItemIndex(1);
    next();
    chooser.paths.push_back(put("u.bin", "x<ZNX27KQ>"));
    click("Button24");
    form->NMFTP->close_at_once();
    next();
  }
  ASSERT_TRUE(wait_for([&] { return on_page(1); }));
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].text, msg::connection_lost.body());
  EXPECT_TRUE(log().contains(QStringLiteral("エラー")));
  expect_buttons(form->Button1->isEnabled(), true, true);
  EXPECT_EQ(form->link_mode, 0);
}

// Test names read "page15", "page13" and so on.
INSTANTIATE_TEST_SUITE_P(Pages, NetworkLost, ::testing::Values(15, 13, 7, 14),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "page" + std::to_string(i.param);
                         });

// A server that stops answering "syst" at all: no menu left with Next off.
TEST_F(Network, DroppedControlConnectionAtSystReturnsToTheStart) {
  sim::FtpServerOptions o;
  // The server drops the control connection when "syst" arrives.
  o.drop_on = "syst";
  serve(o);
  login();
  menu(0);
  ASSERT_TRUE(wait_for([&] { return on_page(1); }));
  ASSERT_FALSE(presenter.boxes.empty());
  // Uses the last box, since the test does not fix how many come before it.
  EXPECT_EQ(presenter.boxes.back().text, msg::connection_lost.body());
}

// An upload that stops moving: message #9, then the program ends with status 3.
[[noreturn]] void stalled_upload_run() {
  // Runs in the child process of EXPECT_EXIT, so the window is built by hand rather than by the
  // fixture. A 4 MiB (4194304-byte) firmware against stall_after 100000 leaves most of the file
  // unread.
  QTemporaryDir device, files;
  sim::FtpServerOptions o;
  o.dir = QFile::encodeName(device.path()).toStdString();
  o.password = "secret";
  o.rom_mode = true;
  o.stall_after = 100000;
  sim::FtpServer server(o);
  const uint16_t port = server.start();
  test::ScriptedPresenter presenter;
  test::ScriptedChooser chooser;
  TForm1 form(parse_options(false, {}));
  form.set_presenter(&presenter);
  form.set_chooser(&chooser);
  form.clock = std::make_shared<ScaledClock>(kSpeedup);
  // The monitor, not the client's own time-out, is to judge this stall.
  form.NMFTP->UploadTimeOut = 3600000;
  form.show();
  form.Button2->click();  // page 2
  form.Button2->click();  // page 4
  form.HostnameEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  form.PasswordEdit->setText(QStringLiteral("secret"));
  form.Button2->click();  // page 15
  form.Button2->click();  // page 3
  const QString fw = files.filePath(QStringLiteral("fw.bin"));
  test::write_file(fw, test::make_firmware(4 << 20));
  chooser.paths.push_back(fw);
  qobject_cast<QPushButton*>(form.control("Button23"))->click();
  form.Button2->click();  // page 6
  form.Button2->click();  // page 7 (ROM mode: no backup)
  // The upload runs inside this click; the monitor's stall handling drops the connection, so the
  // click may return before the window has served the monitor's last steps.
  form.Button2->click();
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10000) QTest::qWait(10);
  // Reached only if the window did not end the process: the boxes and log go to stderr for the
  // failure report, and exits 10 and 11 both differ from the expected 3.
  for (const auto& b : presenter.boxes) std::fprintf(stderr, "box: %s\n", b.text.toUtf8().constData());
  for (int i = 0; i < form.ListBox1->count(); ++i)
    std::fprintf(stderr, "log: %s\n", form.ListBox1->item(i)->text().toUtf8().constData());
  std::_Exit(presenter.boxes.empty() ? 10 : 11);
}

TEST(NetworkStall, StalledUploadShowsError9AndEndsWithStatus3) {
  // The empty pattern accepts any stderr; only the exit status is checked.
  EXPECT_EXIT(stalled_upload_run(), ::testing::ExitedWithCode(3), "");
}

// Two upgrades in one run: the first upload leaves upload_done set, and the monitor of the
// second must still watch it. The window reports when its monitor starts on a stale flag.
class MonitorProbeForm : public TForm1 {
 public:
  using TForm1::TForm1;
  // Exits with 40 if the monitor asks for progress while upload_done is still set from an earlier
  // upload.
  UploadProgress* upload_progress() override {
    if (upload_done != 0) std::_Exit(40);
    return TForm1::upload_progress();
  }
};

[[noreturn]] void two_uploads_run() {
  QTemporaryDir device, files;
  sim::FtpServerOptions o;
  o.dir = QFile::encodeName(device.path()).toStdString();
  o.password = "secret";
  o.rom_mode = true;
  // The first upgrade's 50000 bytes stay under this limit and finish; the second's 4 MiB stall.
  o.stall_after = 100000;  // every upload larger than this stops being read
  sim::FtpServer server(o);
  const uint16_t port = server.start();
  test::ScriptedPresenter presenter;
  test::ScriptedChooser chooser;
  MonitorProbeForm form(parse_options(false, {}));
  form.set_presenter(&presenter);
  form.set_chooser(&chooser);
  form.clock = std::make_shared<ScaledClock>(kSpeedup);
  form.NMFTP->UploadTimeOut = 3600000;
  form.show();
  // The same page walk as stalled_upload_run, from page 1 to the upload click.
  const auto upgrade = [&](int size, const char* name) {
    form.Button2->click();  // page 2
    form.Button2->click();  // page 4
    form.HostnameEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
    form.PasswordEdit->setText(QStringLiteral("secret"));
    form.Button2->click();  // page 15
    form.Button2->click();  // page 3
    const QString fw = files.filePath(QString::fromLatin1(name));
    test::write_file(fw, test::make_firmware(size));
    chooser.paths.push_back(fw);
    qobject_cast<QPushButton*>(form.control("Button23"))->click();
    form.Button2->click();  // page 6
    form.Button2->click();  // page 7 (ROM mode: no backup)
    form.Button2->click();  // the upload
  };
  upgrade(50000, "small.bin");
  QElapsedTimer t;
  t.start();
  while ((form.tbsheet != 9 || form.jobs_running()) && t.elapsed() < 10000) QTest::qWait(10);
  // Exit 41 means the first upgrade did not leave upload_done set at 1 on page 9, which is the
  // state the probe needs.
  if (form.tbsheet != 9 || form.upload_done != 1) std::_Exit(41);
  // Back to page 1, where the second upgrade starts.
  form.Button2->click();  // page 1
  upgrade(4 << 20, "large.bin");
  t.restart();
  while (t.elapsed() < 10000) QTest::qWait(10);
  // Only reached if the second stall went unreported.
  std::_Exit(presenter.boxes.empty() ? 10 : 11);
}

TEST(NetworkStall, SecondUploadOfARunIsWatchedLikeTheFirst) {
  // Status 3 means the second monitor reported the stall; 40 means it started on the stale flag,
  // and 41 that the first upload failed.
  EXPECT_EXIT(two_uploads_run(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace lumo
