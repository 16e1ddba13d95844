// The real window against a simulated device that misbehaves on the network road: a password
// that occurs in the "syst" reply, and a device that stops reading near the end of an upload.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

#include "ftp/ftp_client.h"
#include "messages/ui_texts.h"
#include "sim/ftp/ftp_server.h"
#include "tests/common/wizard_driver.h"

namespace lumo {
namespace {

constexpr int kSpeedup = 100;

struct SystCase {
  const char* name;
  const char* password;
  bool rom;
};

std::ostream& operator<<(std::ostream& o, const SystCase& c) { return o << c.name; }

class SystPassword : public test::WizardDriver, public ::testing::WithParamInterface<SystCase> {
 protected:
  void SetUp() override { make_form(kSpeedup); }
  void TearDown() override {
    form.reset();
    if (server) server->stop();
  }
  QTemporaryDir device;
  std::unique_ptr<sim::FtpServer> server;
};

// The version is read from the reply as the device sent it, whatever the password.
TEST_P(SystPassword, VersionAndRomModeReadFromTheReplyAsSent) {
  const SystCase& c = GetParam();
  sim::FtpServerOptions o;
  o.dir = QFile::encodeName(device.path()).toStdString();
  o.password = c.password;
  o.rom_mode = c.rom;
  o.version = "V01.23A";
  server = std::make_unique<sim::FtpServer>(o);
  const uint16_t port = server->start();
  ASSERT_NE(port, 0);
  next();
  next();
  ASSERT_TRUE(on_page(4));
  form->HostnameEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
  form->PasswordEdit->setText(QString::fromLatin1(c.password));
  next();
  ASSERT_TRUE(on_page(15));
  form->RadioGroup1->setItemIndex(0);
  next();
  ASSERT_TRUE(on_page(3));
  EXPECT_EQ(form->syst_reply, QString::fromStdString(sim::syst_reply_line(o)));
  if (c.rom) {
    EXPECT_EQ(form->rom_mode, 1);
    EXPECT_EQ(text("Label26"), QString::fromUtf8(texts::rom_mode_warning));
  } else {
    EXPECT_EQ(form->rom_mode, 0);
    EXPECT_EQ(text("Label39"), QStringLiteral("V01.23A"));
    EXPECT_EQ(form->fw_version, QStringLiteral("V01.23A"));
  }
}

INSTANTIATE_TEST_SUITE_P(Passwords, SystPassword,
                         ::testing::Values(SystCase{"One", "1", false},
                                           SystCase{"Three", "3", false},
                                           SystCase{"Mode", "MODE", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Tells every box on stderr as it is shown: the process ends right after the last one.
class TellingPresenter : public test::ScriptedPresenter {
 public:
  int present(const QString& caption, const QString& text, uint16_t flags) override {
    std::fprintf(stderr, "box: %s\n",
                 text.section(QStringLiteral("\r\n"), 0, 0).toUtf8().constData());
    std::fflush(stderr);
    return ScriptedPresenter::present(caption, text, flags);
  }
};

// A device that stops reading 300 KiB before the end of a 2 MiB firmware: the rest fits into
// the PC's socket buffers, so a count of what was handed to the kernel reaches the total and the
// monitor ends content; the count of what left the socket stalls, and the monitor reports #9.
[[noreturn]] void stall_near_the_end_run() {
  QTemporaryDir device, files;
  const int size = 2 << 20;
  sim::FtpServerOptions o;
  o.dir = QFile::encodeName(device.path()).toStdString();
  o.password = "secret";
  o.rom_mode = true;
  o.stall_after = size - 300 * 1024;
  sim::FtpServer server(o);
  const uint16_t port = server.start();
  TellingPresenter presenter;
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
  test::write_file(fw, test::make_firmware(size));
  chooser.paths.push_back(fw);
  qobject_cast<QPushButton*>(form.control("Button23"))->click();
  form.Button2->click();  // page 6
  form.Button2->click();  // page 7 (ROM mode: no backup)
  form.Button2->click();  // the upload runs inside this click
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 15000) QTest::qWait(10);
  std::fprintf(stderr, "still running: the stall was not reported\n");
  std::_Exit(presenter.boxes.empty() ? 10 : 11);
}

TEST(DeviceStopsNearTheEnd, MonitorReportsError9AndEndsWithStatus3) {
  EXPECT_EXIT(stall_near_the_end_run(), ::testing::ExitedWithCode(3), "box: .*#9#");
}

}  // namespace
}  // namespace lumo
