// The real window against the simulated device, on both transports: a backup target that is the
// firmware file, the window closed while a transfer runs, and the transfer page's text.
#include <QAbstractItemModel>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QWindow>

#include <unistd.h>

#include <functional>
#include <optional>

#include "ftp/ftp_client.h"
#include "messages/ui_texts.h"
#include "sim/ftp/ftp_server.h"
#include "tests/jobs/road_fixture.h"

namespace lumo {
namespace {

// The single log line a refused backup target leaves; expect_refused requires the log to hold
// nothing else.
const QString kRefusedLine = QStringLiteral("バックアップファイル=ファームウェア・ファイル");

// What the window manager's close box or Alt+F4 delivers: a close request to the window.
bool window_manager_close(TForm1& form) {
  QCloseEvent e;
  // Sent to the QWindow, as a platform close request is, not straight to the widget; the event
  // starts accepted, so false means the window's handler ignored it.
  QCoreApplication::sendEvent(form.windowHandle(), &e);
  return e.isAccepted();
}

// Other names of the firmware file: each must be refused as a backup target.
struct Spelling {
  const char* name;
  std::function<QString(const QString& firmware)> make;
};

// Everything before the last slash: "/tmp/a/fw.bin" gives "/tmp/a"; a path without a slash comes
// back whole, since left(-1) returns the full string.
QString folder_of(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }

// Each spelling reaches the firmware file through other path text; the link entries create their
// link beside the firmware file as a side effect of make. The hard link shares no path text with
// the firmware beyond the folder, so only the file it leads to ties them.
const Spelling kSpellings[] = {
    {"same_path", [](const QString& fw) { return fw; }},
    {"dot_in_the_path",
     [](const QString& fw) { return folder_of(fw) + QStringLiteral("/./fw.bin"); }},
    {"relative", [](const QString&) { return QStringLiteral("./fw.bin"); }},
    {"symbolic_link",
     [](const QString& fw) {
       const QString link = folder_of(fw) + QStringLiteral("/link.bin");
       EXPECT_TRUE(QFile::link(fw, link));
       return link;
     }},
    {"hard_link",
     [](const QString& fw) {
       const QString hard = folder_of(fw) + QStringLiteral("/hard.bin");
       EXPECT_EQ(::link(QFile::encodeName(fw).constData(), QFile::encodeName(hard).constData()), 0);
       return hard;
     }},
};

class Guard : public test::Road {
 protected:
  void TearDown() override {
    test::Road::TearDown();
    if (server) server->stop();
  }

  sim::SerialLine& device_with_config(sim::DeviceConfig cfg = {}) {
    sim::SerialLine& line = device("COM1", std::move(cfg));
    // The device holds cfg27kq.bin with the fixture's config bytes, which a backup later copies
    // out.
    EXPECT_TRUE(test::write_file(line.folder() + QStringLiteral("/cfg27kq.bin"), config));
    return line;
  }
  void wait_page(int n) {
    // Waits until the page is shown and no job runs; a timeout reports the page actually shown.
    ASSERT_TRUE(wait_for([&] { return on_page(n) && jobs_done(); })) << "on page " << page();
  }

  // The device's FTP server on loopback, and the road to its menu.
  void serve(sim::FtpServerOptions o = {}) {
    // The server serves ftp_device's folder with the password login() types; a port of 0 from
    // start means it did not listen.
    o.dir = QFile::encodeName(ftp_device.path()).toStdString();
    o.password = "secret";
    server = std::make_unique<sim::FtpServer>(o);
    const uint16_t port = server->start();
    ASSERT_NE(port, 0);
    // The device copy of the configuration sits at usr/cfg27kq.bin, the bytes a network backup
    // must bring back.
    ASSERT_TRUE(QDir(ftp_device.path()).mkpath(QStringLiteral("usr")));
    ASSERT_TRUE(test::write_file(ftp_device.filePath(QStringLiteral("usr/cfg27kq.bin")), config));
    form->HostnameEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  }
  // Page 15: the chosen item of the network menu.
  void menu_item(int item) {
    ASSERT_TRUE(on_page(15));
    form->RadioGroup1->setItemIndex(item);
    next();
  }
  void login() {
    // Item 0 of RadioGroup3, two Next presses to the password page 4, then the password leads to
    // the network menu, page 15.
    form->RadioGroup3->setItemIndex(0);
    next();
    next();
    ASSERT_TRUE(on_page(4));
    form->PasswordEdit->setText(QStringLiteral("secret"));
    next();
    ASSERT_TRUE(on_page(15));
  }

  // Chooses `target` as the backup and expects the refusal that changes nothing.
  void expect_refused(const QString& target, const QString& firmware_file,
                      const QByteArray& firmware) {
    // Snapshots everything a choice could change, so the checks below show the refusal left each
    // one as it was; Label11 belongs to page 6 and Label53 to page 13.
    const QString label = text(page() == 6 ? "Label11" : "Label53");
    const QString dialog = form->SaveDialog2.FileName;
    const QString config_path = form->config_path;
    const uint8_t chosen = form->backup_chosen;
    const bool next_on = form->Button2->isEnabled();
    const QString caption = form->Button2->text();
    // Boxes and log are emptied so exactly one box and one log line can be required.
    presenter.boxes.clear();
    form->ListBox1->clear();
    chooser.paths.push_back(target);
    click(page() == 6 ? "Button4" : "Button21");
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].caption, msg::backup_is_firmware.caption_text());
    EXPECT_EQ(presenter.boxes[0].text, msg::backup_is_firmware.body());
    EXPECT_EQ(presenter.boxes[0].flags, kStyleError);
    EXPECT_EQ(log(), QStringList{kRefusedLine});
    EXPECT_EQ(text(page() == 6 ? "Label11" : "Label53"), label);
    EXPECT_EQ(form->SaveDialog2.FileName, dialog) << "the backup takes its target from here";
    EXPECT_EQ(form->config_path, config_path);
    EXPECT_EQ(form->backup_chosen, chosen);
    EXPECT_EQ(form->Button2->isEnabled(), next_on);
    EXPECT_EQ(form->Button2->text(), caption);
    // The firmware file's bytes are compared too, so a refusal that still wrote to it fails.
    EXPECT_EQ(test::read_file(firmware_file), firmware);
  }

  QTemporaryDir ftp_device;
  std::unique_ptr<sim::FtpServer> server;
  // 3000 bytes: the 10-byte marker and 2990 filler bytes, compared byte for byte with each
  // finished backup.
  QByteArray config = QByteArray("#<ZNX27KQ>") + QByteArray(2990, 'k');
};

// Run with the working directory in the user's folder, so "./fw.bin" names the firmware file.
class InFolder {
 public:
  // Changes the process's working directory for the object's lifetime and restores the old one on
  // destruction.
  explicit InFolder(const QString& dir) : old_(QDir::currentPath()) { QDir::setCurrent(dir); }
  ~InFolder() { QDir::setCurrent(old_); }

 private:
  QString old_;
};

TEST_F(Guard, SerialBackupOverTheFirmwareFileIsRefusedInEverySpelling) {
  sim::SerialLine& line = device_with_config();
  const QByteArray firmware = test::make_firmware(5000);
  const QString fw = put("fw.bin", firmware);
  detect();
  menu(0);
  ASSERT_TRUE(on_page(3));
  choose_firmware(fw);
  // Set before the spellings run, since "./fw.bin" resolves against the working directory.
  InFolder here(files.path());
  // Commands the device has seen so far; the count must not grow while choices are refused.
  const size_t sent = line.commands().size();
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.name);
    expect_refused(s.make(fw), fw, firmware);
  }
  // A good target first, then the firmware file again: the good one stands and is used.
  const QString backup = files.filePath(QStringLiteral("backup.bin"));
  choose_backup(backup);
  expect_refused(QStringLiteral("./fw.bin"), fw, firmware);
  EXPECT_EQ(line.commands().size(), sent) << "a refused choice sends nothing";
  // Next runs the backup into backup.bin (page 7), then the firmware send (page 9), showing the
  // good choice survived the later refusal.
  next();
  wait_page(7);
  EXPECT_EQ(test::read_file(backup), config);
  next();
  wait_page(9);
  EXPECT_EQ(test::read_file(line.folder() + QStringLiteral("/znx27kq.bin")), firmware);
  EXPECT_EQ(test::read_file(fw), firmware);
}

TEST_F(Guard, NetworkBackupOverTheFirmwareFileIsRefusedOnPageSixAndInTheMenu) {
  serve();
  login();
  menu_item(0);
  const QByteArray firmware = test::make_firmware(20000);
  const QString fw = put("fw.bin", firmware);
  choose_firmware(fw);
  const size_t sent = server->commands().size();
  // On the network road page 6 is tried with the plain path and the symbolic link; the hard link
  // is kept for page 13.
  for (const Spelling& s : {kSpellings[0], kSpellings[3]}) {
    SCOPED_TRACE(s.name);
    expect_refused(s.make(fw), fw, firmware);
  }
  // Back to the menu, then the configuration backup of page 13.
  click(form->Button1);
  click(form->Button1);
  ASSERT_TRUE(on_page(15));
  menu_item(1);
  next();
  ASSERT_TRUE(on_page(13));
  expect_refused(kSpellings[4].make(fw), fw, firmware);
  EXPECT_EQ(server->commands().size(), sent) << "a refused choice sends nothing";
  const QString backup = files.filePath(QStringLiteral("menu.bin"));
  choose_backup(backup);
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(15); }));
  EXPECT_EQ(test::read_file(backup), config);
  EXPECT_EQ(test::read_file(fw), firmware);
}

TEST_F(Guard, CloseDuringASerialFirmwareSendIsRefusedAndTheSendCompletes) {
  sim::DeviceConfig rom;
  rom.mode = sim::BootMode::Rom;
  sim::SerialLine& line = device_with_config(rom);
  const QByteArray firmware = test::make_firmware(20000);
  detect();
  menu(0);
  choose_firmware(put("fw.bin", firmware));
  next();
  ASSERT_TRUE(on_page(7));
  next();
  ASSERT_TRUE(on_page(8));
  // Page 8 is the running send; the close is refused while window and serial port stay as they
  // were.
  EXPECT_FALSE(window_manager_close(*form));
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->hComm.is_open());
  wait_page(9);
  EXPECT_EQ(test::read_file(line.folder() + QStringLiteral("/znx27kq.bin")), firmware);
  EXPECT_TRUE(presenter.boxes.empty());
  // Idle again: the close query stands.
  EXPECT_TRUE(window_manager_close(*form));
  EXPECT_FALSE(form->isVisible());
}

TEST_F(Guard, CloseDuringANetworkBackupIsRefusedThenTheCloseQueryDisconnects) {
  serve();
  login();
  menu_item(1);
  next();
  ASSERT_TRUE(on_page(13));
  const QString backup = files.filePath(QStringLiteral("menu.bin"));
  choose_backup(backup);
  // The close request arrives while the backup is under way.
  std::optional<bool> accepted;
  // Tries a close once, from the first log row reading "Download成功"; form.get() as context ties
  // the connection to the form's lifetime.
  const auto watch = QObject::connect(form->ListBox1->model(), &QAbstractItemModel::rowsInserted,
                                      form.get(), [&](const QModelIndex&, int first, int) {
                                        const QString line = form->ListBox1->item(first)->text();
                                        if (line == QStringLiteral("Download成功") && !accepted)
                                          accepted = window_manager_close(*form);
                                      });
  next();
  const bool menu_again = wait_for([&] { return on_page(15); });
  // Disconnected before any assertion can return, because the slot writes accepted by reference
  // and rows may still arrive after this frame ends.
  QObject::disconnect(watch);
  ASSERT_TRUE(menu_again);
  ASSERT_TRUE(accepted.has_value()) << "the backup never logged its download";
  EXPECT_FALSE(*accepted);
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->NMFTP->connected());
  EXPECT_EQ(test::read_file(backup), config);
  ASSERT_FALSE(presenter.boxes.empty());
  EXPECT_EQ(presenter.boxes.back().caption, msg::network_backup_saved.caption_text());
  // On the menu nothing runs: the window closes and the session is ended with QUIT.
  EXPECT_TRUE(window_manager_close(*form));
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->NMFTP->connected());
  ASSERT_TRUE(wait_for([&] {
    const auto c = server->commands();
    return !c.empty() && c.back() == "QUIT";
  }));
}

// A failed network upload leaves its preparing text on the transfer page; a serial transfer
// after it shows its own.
TEST_F(Guard, SerialTransferAfterANetworkOneSaysItIsRunning) {
  sim::FtpServerOptions o;
  // A ROM-mode server that refuses the root folder makes the network upload fail, sending the
  // wizard back to page 1 with the preparing text left in Label44.
  o.rom_mode = true;
  o.refuse_dir = "/";
  serve(o);
  login();
  menu_item(0);
  choose_firmware(put("fw.bin", test::make_firmware(3000)));
  next();
  ASSERT_TRUE(on_page(7));
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(1); }));
  ASSERT_EQ(text("Label44"), QStringLiteral("ファイル転送の準備中です。"));

  sim::SerialLine& line = device_with_config();
  detect();
  menu(1);
  form->RadioGroup2->setItemIndex(1);
  next();
  ASSERT_TRUE(on_page(14));
  // Starts with "x", not "#": the marker from the second byte on is what the upload check needs,
  // as UploadSourceWithoutTheMarkerIsRefused shows with the marker at byte 0.
  const QByteArray upload = QByteArray("x<ZNX27KQ>") + QByteArray(4000, 'u');
  chooser.paths.push_back(put("upload.bin", upload));
  click("Button24");
  next();
  ASSERT_TRUE(on_page(8));
  EXPECT_EQ(text("Label44"), QString::fromUtf8(texts::transfer_running));
  wait_page(9);
  // The device's cfg27kq.bin held the fixture config before, so matching upload proves the upload
  // replaced it.
  EXPECT_EQ(test::read_file(line.folder() + QStringLiteral("/cfg27kq.bin")), upload);
}

}  // namespace
}  // namespace lumo
