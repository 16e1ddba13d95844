#include <QDir>
#include <QFile>

#include "ftp/ftp_client.h"
#include "sim/ftp/ftp_server.h"
#include "tests/common/wizard_driver.h"

namespace lumo {
namespace {

// The firmware file changes between page 3, where it passed its check, and the upload: it is
// checked again right before, and a file that is no longer the approved one never reaches the
// device, nor does any command of its upload. The user gets the check's own message and the
// wizard starts again.
struct RecheckCase {
  const char* name;
  bool backup;  // an upgrade with a backup first (else a device in ROM mode, without one)
  std::function<void(const QString& path)> change;
  const Message* box;
  QStringList log;  // the last lines before the return to page 1
};

class NetworkRecheck : public test::WizardDriver,
                       public ::testing::WithParamInterface<RecheckCase> {
 protected:
  void SetUp() override { make_form(100); }
  void TearDown() override {
    form.reset();
    if (server) server->stop();
  }
  QTemporaryDir device;
  std::unique_ptr<sim::FtpServer> server;
};

TEST_P(NetworkRecheck, ChangedFirmwareIsNeverSent) {
  const RecheckCase& c = GetParam();
  sim::FtpServerOptions o;
  o.dir = QFile::encodeName(device.path()).toStdString();
  o.password = "secret";
  o.rom_mode = !c.backup;
  server = std::make_unique<sim::FtpServer>(o);
  const uint16_t port = server->start();
  ASSERT_NE(port, 0);
  QDir(device.path()).mkpath(QStringLiteral("usr"));
  ASSERT_TRUE(test::write_file(device.filePath(QStringLiteral("usr/cfg27kq.bin")),
                               QByteArray("#<ZNX27KQ>") + QByteArray(2990, 'c')));
  next();
  next();
  form->HostnameEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  form->PasswordEdit->setText(QStringLiteral("secret"));
  next();
  ASSERT_TRUE(on_page(15));
  form->RadioGroup1->setItemIndex(0);
  next();
  const QString firmware = put("fw.bin", test::make_firmware(30000));
  choose_firmware(firmware);
  size_t first_box = 0;
  if (c.backup) {
    choose_backup(files.filePath(QStringLiteral("backup.bin")));
    next();
    ASSERT_TRUE(wait_for([&] { return on_page(7); }));
    first_box = 1;
  } else {
    next();
    ASSERT_TRUE(on_page(7));
  }
  const size_t before = server->commands().size();
  c.change(firmware);
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(1) && jobs_done(); })) << "on page " << page();
  ASSERT_EQ(presenter.boxes.size(), first_box + 1);
  EXPECT_EQ(presenter.boxes[first_box].caption, c.box->caption_text());
  EXPECT_EQ(presenter.boxes[first_box].text, c.box->body());
  // The return to page 1 says goodbye; nothing else reached the device.
  const std::vector<std::string> commands = server->commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin() + long(before), commands.end()),
            std::vector<std::string>{"QUIT"});
  EXPECT_FALSE(QFile::exists(device.filePath(QStringLiteral("znx27kq.bin"))));
  const QStringList l = log();
  const int at = int(l.lastIndexOf(QStringLiteral("tbsheet=9")));
  ASSERT_GE(at, int(c.log.size()));
  EXPECT_EQ(l.mid(at - int(c.log.size()), c.log.size()), c.log);
  EXPECT_FALSE(form->NMFTP->connected());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkRecheck,
    ::testing::Values(RecheckCase{"another_firmware",
                                  false,
                                  [](const QString& p) {
                                    ASSERT_TRUE(
                                        test::write_file(p, test::make_firmware(30000, "V02.00 ")));
                                  },
                                  &msg::not_firmware,
                                  {"整合性チェックエラー(V)"}},
                      RecheckCase{"damaged_after_a_backup",
                                  true,
                                  [](const QString& p) {
                                    QByteArray b = test::read_file(p);
                                    b[20000] = char(b[20000] ^ 0x01);
                                    ASSERT_TRUE(test::write_file(p, b));
                                  },
                                  &msg::firmware_incomplete,
                                  {"total=30000", "整合性チェックエラー(MD5)"}},
                      RecheckCase{"removed",
                                  false,
                                  [](const QString& p) { ASSERT_TRUE(QFile::remove(p)); },
                                  &msg::transfer_error_2,
                                  {"FWアップロード失敗", "FTP_FW_up"}}),
    [](const ::testing::TestParamInfo<RecheckCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumo
