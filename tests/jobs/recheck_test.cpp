#include <QFile>

#include "road_fixture.h"

namespace lumo {
namespace {

// The firmware file changes between page 3, where it passed its check, and the send: it is
// checked again right before, and a file that is no longer the approved one never reaches the
// device. The user gets the check's own message and the wizard starts again.
struct RecheckCase {
  const char* name;
  bool backup;  // an upgrade with a backup first (else a device in ROM mode, without one)
  std::function<void(const QString& path)> change;
  const Message* box;
  QStringList log;  // the last lines before the return to page 1
};

class SerialRecheck : public test::Road, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(SerialRecheck, ChangedFirmwareIsNeverSent) {
  const RecheckCase& c = GetParam();
  sim::DeviceConfig cfg;
  if (!c.backup) cfg.mode = sim::BootMode::Rom;
  sim::SerialLine& line = device("COM1", cfg);
  ASSERT_TRUE(test::write_file(line.folder() + QStringLiteral("/cfg27kq.bin"),
                               QByteArray("#<ZNX27KQ>") + QByteArray(2990, 'k')));
  detect();
  menu(0);
  const QString firmware = put("fw.bin", test::make_firmware(3000));
  choose_firmware(firmware);
  size_t first_box = 0;
  if (c.backup) {
    choose_backup(files.filePath(QStringLiteral("backup.bin")));
    next();
    ASSERT_TRUE(wait_for([&] { return on_page(7) && jobs_done(); }));
    first_box = 1;
  } else {
    next();
    ASSERT_TRUE(on_page(7));
  }
  c.change(firmware);
  next();
  ASSERT_TRUE(wait_for([&] { return on_page(1) && jobs_done(); })) << "on page " << page();
  ASSERT_EQ(presenter.boxes.size(), first_box + 1);
  EXPECT_EQ(presenter.boxes[first_box].caption, c.box->caption_text());
  EXPECT_EQ(presenter.boxes[first_box].text, c.box->body());
  for (const std::string& command : line.commands()) {
    EXPECT_NE(command.rfind("AT#!W", 0), 0u) << "sent " << command;
  }
  EXPECT_FALSE(QFile::exists(line.folder() + QStringLiteral("/znx27kq.bin")));
  const QStringList l = log();
  const int at = int(l.lastIndexOf(QStringLiteral("tbsheet=9")));
  ASSERT_GE(at, int(c.log.size()));
  EXPECT_EQ(l.mid(at - int(c.log.size()), c.log.size()), c.log);
  EXPECT_FALSE(form->hComm.is_open());
  expect_buttons(form->Button1->isEnabled(), true, true);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialRecheck,
    ::testing::Values(RecheckCase{"another_firmware",
                                  false,
                                  [](const QString& p) {
                                    ASSERT_TRUE(
                                        test::write_file(p, test::make_firmware(3000, "V02.00 ")));
                                  },
                                  &msg::not_firmware,
                                  {"整合性チェックエラー(V)"}},
                      RecheckCase{"damaged_after_a_backup",
                                  true,
                                  [](const QString& p) {
                                    QByteArray b = test::read_file(p);
                                    b[1500] = char(b[1500] ^ 0x01);
                                    ASSERT_TRUE(test::write_file(p, b));
                                  },
                                  &msg::firmware_incomplete,
                                  {"total=3000", "整合性チェックエラー(MD5)"}},
                      RecheckCase{"removed",
                                  false,
                                  [](const QString& p) { ASSERT_TRUE(QFile::remove(p)); },
                                  &msg::transfer_error_10,
                                  {"ファイルをオープンできません。(cre)"}}),
    [](const ::testing::TestParamInfo<RecheckCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumo
