/*
 * Drives the file-choosing buttons of pages 3, 6, 13 and 14 on the real window, answering each
 * file dialog with a path queued in chooser.paths and catching message boxes in presenter. Files
 * are written into a temporary folder with put; each test then checks the stored paths, the
 * labels, the log lines in ListBox1 and whether Next (Button2) is enabled. An empty queued path
 * plays a cancelled dialog, and a path to no file plays an unreadable one.
 */
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/common/wizard_support.h"
#include "tests/shell/wizard_fixture.h"

namespace lumo {
namespace {

using namespace test_wizard;

// The file choices, with the dialogs answered by the test.
class WizardFiles : public Wizard {
 protected:
  // A failed write is reported, but the path is still returned.
  QString put(const char* name, const QByteArray& bytes) {
    const QString p = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(test::write_file(p, bytes));
    return p;
  }
  QTemporaryDir dir;
};

TEST_F(WizardFiles, GoodFirmwareShowsItsVersionAndEnablesNext) {
  go(3);
  const QString path = put("fw.bin", test::make_firmware(10000, "V02.10a"));
  chooser.paths.push_back(path);
  // The log is cleared so only the lines of this choice are compared.
  form->ListBox1->clear();
  click("Button23");
  // chooser.titles records each dialog title, so this also proves exactly one dialog opened.
  EXPECT_EQ(chooser.titles, QStringList{u("ﾌｧｰﾑｳｪｱ･ﾌｧｲﾙの指定")});
  EXPECT_EQ(form->firmware_path, path);
  EXPECT_EQ(log(), (QStringList{"pathfile=" + path, "total=10000"}));
  EXPECT_TRUE(form->control("Panel3")->isVisible());
  EXPECT_EQ(text("Label46"), QStringLiteral("V02.10a"));
  EXPECT_EQ(text("Label47"), u(texts::file_version_frame));
  EXPECT_TRUE(form->Button2->isEnabled());
  EXPECT_TRUE(presenter.boxes.empty());
}

// box points at the expected message; log_after_path holds the lines logged after "pathfile=" and
// the path.
struct BadFirmwareCase {
  const char* name;
  QByteArray bytes;
  const Message* box;
  QStringList log_after_path;
};

class WizardBadFirmware : public WizardFiles,
                          public ::testing::WithParamInterface<BadFirmwareCase> {};

TEST_P(WizardBadFirmware, KeepsNextDisabledWithItsMessage) {
  go(3);
  // A good file first, so the bad one has an approval to withdraw.
  chooser.paths.push_back(put("good.bin", test::make_firmware(100)));
  click("Button23");
  ASSERT_TRUE(form->Button2->isEnabled());
  const QString path = put("bad.bin", GetParam().bytes);
  chooser.paths.push_back(path);
  form->ListBox1->clear();
  click("Button23");
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_FALSE(form->control("Panel3")->isVisible());
  EXPECT_TRUE(text("Label46").isEmpty());
  EXPECT_EQ(log(), QStringList{"pathfile=" + path} + GetParam().log_after_path);
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].caption, GetParam().box->caption_text());
  EXPECT_EQ(presenter.boxes[0].text, GetParam().box->body());
  EXPECT_EQ(presenter.boxes[0].flags, kStyleError);
}

// Flips the lowest bit of one byte of a 5000-byte firmware image, so the file keeps its size.
QByteArray damaged(int at) {
  QByteArray b = test::make_firmware(5000);
  b[at] = char(b[at] ^ 1);
  return b;
}

// Damage at byte 17 fails before any total line is logged, like the 20-byte file; damage at byte
// 3000 passes that check, logs total=5000, and fails the MD5 check with another message.
INSTANTIATE_TEST_SUITE_P(
    Cases, WizardBadFirmware,
    ::testing::Values(BadFirmwareCase{"wrong_version_mark", damaged(17), &msg::not_firmware,
                                      {u("整合性チェックエラー(V)")}},
                      BadFirmwareCase{"too_short", QByteArray(20, 'V'), &msg::not_firmware,
                                      {u("整合性チェックエラー(V)")}},
                      BadFirmwareCase{"damaged_image", damaged(3000), &msg::firmware_incomplete,
                                      {"total=5000", u("整合性チェックエラー(MD5)")}}),
    [](const ::testing::TestParamInfo<BadFirmwareCase>& i) { return std::string(i.param.name); });

TEST_F(WizardFiles, CancelledOrUnreadableFirmwareChoiceWithdrawsTheApproval) {
  go(3);
  chooser.paths.push_back(put("good.bin", test::make_firmware(100)));
  click("Button23");
  ASSERT_TRUE(form->Button2->isEnabled());
  // An empty path answers the dialog as a cancel, which must still disable Next.
  chooser.paths.push_back(QString());  // cancel
  click("Button23");
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_FALSE(form->control("Panel3")->isVisible());
  chooser.paths.push_back(dir.filePath(QStringLiteral("missing.bin")));
  form->ListBox1->clear();
  click("Button23");
  EXPECT_FALSE(form->Button2->isEnabled());
  // A file that cannot be read logs only its path and raises no box.
  EXPECT_EQ(log(), QStringList{"pathfile=" + dir.filePath(QStringLiteral("missing.bin"))});
  EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(WizardFiles, BackupTargetOnPageSixAndThirteenSetsOnlyThatPagesLabel) {
  for (int page : {6, 13}) {
    SCOPED_TRACE(page);
    // Both labels are blanked each round so the checks can show that only the current page's label
    // was written.
    form->label("Label11")->setCaption(QString());
    form->label("Label53")->setCaption(QString());
    go(page);
    // Starts from no chosen backup and a disabled Next, so the changes below come from this choice
    // alone.
    form->backup_chosen = 0;
    form->Button2->setEnabled(false);
    const QString path = dir.filePath(QStringLiteral("backup%1.bin").arg(page));
    chooser.paths.push_back(path);
    click(page == 6 ? "Button4" : "Button21");
    EXPECT_EQ(form->config_path, path);
    const QString shown = path + u("\r\nこのファイルに設定ファイルのバックアップを行います。");
    EXPECT_EQ(text("Label11"), page == 6 ? shown : QString());
    EXPECT_EQ(text("Label53"), page == 13 ? shown : QString());
    EXPECT_EQ(form->Label16->caption(), u("[実行]を押して下さい"));
    EXPECT_EQ(form->backup_chosen, 1);
    EXPECT_EQ(form->Button2->text(), u(captions::run_backup));
    EXPECT_TRUE(form->Button2->isEnabled());
    // Choosing a target stores its path without creating the file.
    EXPECT_FALSE(QFile::exists(path)) << "the test leaves no file behind";
  }
  EXPECT_EQ(chooser.titles.first(), u("バックアップファイルの指定"));
}

TEST_F(WizardFiles, BackupTargetThatCannotBeCreatedIsRefusedAndChangesNothing) {
  go(6);
  form->Button2->setEnabled(false);
  const QString path = QStringLiteral("/nonexistent/folder/cfg27kq.bin");
  chooser.paths.push_back(path);
  form->ListBox1->clear();
  click("Button4");
  // The path is stored even though the target is refused; backup_chosen stays 0, Next stays
  // disabled and the label stays empty.
  EXPECT_EQ(form->config_path, path);
  EXPECT_EQ(log(), QStringList{u("バックアップファイル作成できず")});
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].text, msg::backup_folder_refused.body());
  EXPECT_EQ(form->backup_chosen, 0);
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_TRUE(text("Label11").isEmpty());
}

TEST_F(WizardFiles, BackupTargetNamingAnExistingFileLeavesItUntouched) {
  go(13);
  // Marker at byte 1 with other text after it; choosing this file as a target must not overwrite
  // it.
  const QByteArray old = "#<ZNX27KQ> last week's backup";
  const QString path = put("cfg27kq.bin", old);
  chooser.paths.push_back(path);
  click("Button21");
  EXPECT_EQ(form->backup_chosen, 1);
  EXPECT_EQ(test::read_file(path), old);
}

TEST_F(WizardFiles, UploadSourceWithTheMarkerIsApproved) {
  go(14);
  const QString path = put("cfg.bin", "#<ZNX27KQ>settings");
  chooser.paths.push_back(path);
  form->ListBox1->clear();
  click("Button24");
  EXPECT_EQ(chooser.titles, QStringList{u("設定ファイルの指定")});
  EXPECT_EQ(form->config_path, path);
  // An approved upload source is stored both as config_path and as firmware_path.
  EXPECT_EQ(form->firmware_path, path);
  EXPECT_EQ(text("Label54"), path + u("\r\nこのファイルをZORVELに転送します。"));
  EXPECT_EQ(form->Label16->caption(), u("実行ボタンを押して下さい。"));
  EXPECT_TRUE(form->Button2->isEnabled());
  EXPECT_EQ(log(), QStringList{"OpenDialog2=" + path});
}

TEST_F(WizardFiles, UploadSourceWithoutTheMarkerIsRefused) {
  go(14);
  // The marker starts at byte 0 here, one byte earlier than in "#<ZNX27KQ>settings", and that
  // alone gets the file refused.
  const QString path = put("cfg.bin", "<ZNX27KQ>at offset 0");
  chooser.paths.push_back(path);
  form->ListBox1->clear();
  click("Button24");
  EXPECT_EQ(log(), (QStringList{"OpenDialog2=" + path, u("整合性チェックエラー")}));
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].caption, msg::not_config.caption_text());
  EXPECT_EQ(presenter.boxes[0].text, msg::not_config.body());
  EXPECT_TRUE(form->firmware_path.isEmpty());
  EXPECT_TRUE(text("Label54").isEmpty());
  EXPECT_FALSE(form->Button2->isEnabled());
}

// After an approved source, a second choice that yields nothing must not leave a Next that
// would send nothing.
TEST_F(WizardFiles, SecondUploadChoiceCancelledOrUnreadableDisablesNext) {
  // The second choice is a cancel, then a path to no file; go(14) at the top of each round returns
  // to the upload page.
  for (const QString& second : {QString(), QStringLiteral("/nonexistent/cfg.bin")}) {
    SCOPED_TRACE(second.toStdString());
    go(14);
    chooser.paths.push_back(put("cfg.bin", "#<ZNX27KQ>settings"));
    click("Button24");
    ASSERT_TRUE(form->Button2->isEnabled());
    chooser.paths.push_back(second);
    click("Button24");
    // A refused second choice clears the approved path as well as disabling Next.
    EXPECT_TRUE(form->firmware_path.isEmpty());
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_TRUE(text("Label54").isEmpty());
  }
}

}  // namespace
}  // namespace lumo
