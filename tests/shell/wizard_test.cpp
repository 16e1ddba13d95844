/*
 * Tests the wizard window through the Wizard fixture: its start state, step indicator, diagnostic
 * mode, Next and Back on each page, Exit, closing, Enter and the page-5 picture swap. Most tests
 * set form fields or a page, click a button, then compare the visible page, tbsheet, button
 * captions and enabled states. They also compare the log lines in ListBox1, the message boxes
 * recorded by presenter and the file dialogs recorded by chooser. The last test runs start-up in a
 * child process and judges it by exit status alone.
 */
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "app/app.h"
#include "app/options.h"
#include "tests/common/wizard_support.h"
#include "wizard/page_design.h"
#include "wizard/tform1.h"
#include "tests/common/settings_free_port.h"
#include "tests/shell/wizard_fixture.h"

namespace lumo {
namespace {

using namespace test_wizard;

TEST_F(Wizard, StartsOnPageOneWithItsDefaults) {
  EXPECT_EQ(form->windowTitle(), u("バージョンアップユーティリティ"));
  EXPECT_EQ(visible_page(), 1);
  EXPECT_EQ(form->tbsheet, 1);
  // The constructor sets 115200 and 100 first and then overwrites both from the parsed options, so
  // these values are what the options gave.
  EXPECT_EQ(form->BaudRate, 115200u);
  EXPECT_EQ(form->wait_count, 100);
  EXPECT_EQ(form->config_name, u("cfg27kq.bin"));
  EXPECT_EQ(form->firmware_name, u("znx27kq.bin"));
  EXPECT_FALSE(form->ListBox1->isVisible());
  EXPECT_EQ(log(), QStringList{"no input"});
  // Back starts disabled because the constructor switches Button1 off. Next and Exit start
  // enabled.
  expect_buttons(false, true, true);
  EXPECT_EQ(form->Button1->text(), u(captions::back));
  EXPECT_EQ(form->Button2->text(), u(captions::next));
  EXPECT_EQ(form->Button3->text(), u(captions::exit));
  EXPECT_FALSE(form->control("Panel3")->isVisibleTo(form.get()));
  EXPECT_EQ(form->RadioGroup3->itemIndex(), 0);
  // The address box starts with the device's factory address (the fixture points it at loopback
  // before any test can press Next; this window is never connected).
  TForm1 fresh(parse_options(false, {}));
  EXPECT_EQ(fresh.HostnameEdit->text(), u("192.168.1.1"));
  EXPECT_EQ(form->PasswordEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->label("Label75")->styleSheet(), QStringLiteral("color: red;"));
  EXPECT_EQ(form->label("Label76")->styleSheet(), QStringLiteral("color: red;"));
  // The width comes from kClientWidth in the constructor's setFixedSize.
  EXPECT_EQ(form->width(), 580);
  // Fifteen page places, page 10 among them.
  EXPECT_EQ(form->PageControl1->count(), 15);
  const Qt::WindowFlags f = form->windowFlags();
  // The constructor asks only for a customised title bar, so none of the close, system menu,
  // minimise or maximise hints is set.
  EXPECT_FALSE(f & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint |
                    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
}

TEST_F(Wizard, StartTextsAreOnThePages) {
  for (const StartText& t : start_texts()) EXPECT_EQ(text(t.name), u(t.text)) << t.name;
}

// Each entry gives the page, the number of its first step label and the index that should be lit.
// For example, {6, 60, 2} covers Label60 to Label64 with Label62 yellow. The labels sit on the
// steps frame, whose parent is the page itself.
TEST_F(Wizard, StepIndicatorLightsTheStepOfItsPage) {
  const struct {
    int page, first;
    int lit;
  } kPanels[] = {{3, 55, 1}, {6, 60, 2}, {7, 65, 3}};
  for (const auto& p : kPanels) {
    for (int i = 0; i < 5; ++i) {
      const QByteArray name = "Label" + QByteArray::number(p.first + i);
      const QColor bg = form->label(name.constData())->palette().color(QPalette::Window);
      EXPECT_EQ(bg, i == p.lit ? QColor(Qt::yellow) : QColor(Qt::white)) << name.constData();
      EXPECT_EQ(form->label(name.constData())->parentWidget()->parentWidget(), form->page(p.page));
    }
  }
}

TEST_F(Wizard, DiagnosticModeShowsTheLogWithTheOptionLinesFirst) {
  // A diagnostic start with these option bytes gives 57600 and 50 and shows the log list.
  make(parse_options(true, "119050"));
  EXPECT_TRUE(form->ListBox1->isVisible());
  EXPECT_EQ(form->BaudRate, 57600u);
  EXPECT_EQ(form->wait_count, 50);
  // The log is not cleared, so the lines written during construction stay ahead of the tbsheet
  // line that Next appends.
  click(form->Button2);
  EXPECT_EQ(log(), (QStringList{"57600", "050", "50", "tbsheet=1"}));
}

// One press of Next on a page in a given state.
struct FlowCase {
  const char* name;
  int page;
  // Chooses which radio group is set; see the selection below.
  int choice;  // item of the page's radio group, -1 none
  uint8_t rom_mode;
  uint8_t backup_chosen;
  int next_page;
  // Expected Back caption after Next.
  const char* back_caption;
  const char* next_caption;
  bool back, next, exit;
  // Expected link_mode after the press.
  uint8_t link_mode_after;
  // Expected status line. "old status" means Next left the line alone.
  const char* status_after;
};

class WizardFlow : public Wizard, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(WizardFlow, NextLeadsToThePageWithItsCaptionsAndButtons) {
  const FlowCase& c = GetParam();
  go(c.page);
  form->rom_mode = c.rom_mode;
  form->backup_chosen = c.backup_chosen;
  form->link_mode = c.page == 1 ? 0 : 0;
  // Fixed run state so that cases differ only in their table fields. The firmware path gives page
  // 6 something to show.
  form->config_menu = 1;
  form->backup_done = 1;
  form->job_mode = 4;
  form->firmware_path = QStringLiteral("/tmp/fw.bin");
  // A known status text reveals whether Next overwrote the status line.
  form->Label16->setCaption(QStringLiteral("old status"));
  if (c.choice >= 0) {
    // Page 1 uses RadioGroup3, page 5 uses RadioGroup2, and every other page, page 15 among them,
    // uses RadioGroup1.
    RadioGroup* g = c.page == 1 ? form->RadioGroup3 : c.page == 5 ? form->RadioGroup2 : form->RadioGroup1;
    g->setItemIndex(c.choice);
  }
  // Every case starts with Back off and Next and Exit on.
  buttons(false, true, true);
  form->ListBox1->clear();

  click(form->Button2);

  // Next writes exactly one line, naming the page it was pressed on.
  EXPECT_EQ(log(), QStringList{QStringLiteral("tbsheet=%1").arg(c.page)});
  EXPECT_EQ(form->tbsheet, c.next_page);
  EXPECT_EQ(visible_page(), c.next_page);
  EXPECT_EQ(form->Button1->text(), u(c.back_caption));
  EXPECT_EQ(form->Button2->text(), u(c.next_caption));
  expect_buttons(c.back, c.next, c.exit);
  EXPECT_EQ(form->link_mode, c.link_mode_after);
  if (c.status_after) {
    EXPECT_EQ(form->Label16->caption(), u(c.status_after));
  }
}

constexpr const char* B = "< 戻る (&B)";
constexpr const char* N = "次へ (&N) >";
constexpr const char* R = "実行(&N) >";

// On page 1, item 0 leads to page 2 with link_mode 1 and item 1 leads to page 11 with link_mode 2.
// Page 6 with a backup chosen, and page 13, stay put and put the transfer text into the status
// line.
INSTANTIATE_TEST_SUITE_P(
    Pages, WizardFlow,
    ::testing::Values(
        FlowCase{"page1_network", 1, 0, 0, 0, 2, B, N, true, true, true, 1, "old status"},
        FlowCase{"page1_serial", 1, 1, 0, 0, 11, B, N, true, true, true, 2, "old status"},
        FlowCase{"page3_normal", 3, -1, 0, 0, 6, B, "次へ (&N)", false, false, true, 0, ""},
        FlowCase{"page3_rom_mode_may_skip_backup", 3, -1, 1, 0, 6, B, "次へ (&N)", false, true,
                 true, 0, ""},
        FlowCase{"page5_download", 5, 0, 0, 0, 13, B, R, false, false, true, 0, ""},
        FlowCase{"page5_upload", 5, 1, 0, 0, 14, B, R, false, false, true, 0, ""},
        FlowCase{"page6_without_backup", 6, -1, 1, 0, 7, B, R, false, true, true, 0, ""},
        FlowCase{"page6_with_backup_no_transport", 6, -1, 0, 1, 6, B, N, false, true, true, 0,
                 "転送中"},
        FlowCase{"page13_no_transport", 13, -1, 0, 0, 13, B, N, false, true, true, 0, "転送中"},
        FlowCase{"page7_no_transport", 7, -1, 0, 0, 7, B, N, false, true, true, 0, "old status"},
        FlowCase{"page14_no_transport", 14, -1, 0, 0, 14, B, N, false, true, true, 0,
                 "old status"},
        FlowCase{"page15_shared_start", 15, 0, 0, 0, 15, B, N, false, false, true, 0, ""},
        FlowCase{"page8_does_nothing", 8, -1, 0, 0, 8, B, N, false, true, true, 0, "old status"},
        FlowCase{"page9_back_to_start", 9, -1, 1, 1, 1, B, N, false, true, true, 0, ""}),
    [](const ::testing::TestParamInfo<FlowCase>& i) { return std::string(i.param.name); });

// Dirties the version page so that Next from page 1 can be seen to reset it: rom_mode 0, frame
// text in black, Panel1 shown and the version text empty.
TEST_F(Wizard, PageOneNextResetsTheVersionPage) {
  form->label("Label26")->setStyleSheet(QStringLiteral("color: red;"));
  form->label("Label26")->setCaption(QStringLiteral("rom"));
  form->label("Label39")->setCaption(QStringLiteral("V9.99"));
  form->control("Panel1")->hide();
  form->rom_mode = 1;
  click(form->Button2);
  EXPECT_EQ(form->rom_mode, 0);
  EXPECT_EQ(text("Label26"), u(texts::version_frame));
  EXPECT_EQ(form->label("Label26")->styleSheet(), QStringLiteral("color: black;"));
  EXPECT_FALSE(form->control("Panel1")->isHidden());
  EXPECT_TRUE(text("Label39").isEmpty());
  EXPECT_EQ(text("Label36"), u(texts::done_page1));
}

// Next on the menu page 15 zeroes the three run fields and empties the labels of the previous run.
TEST_F(Wizard, MenuNextClearsTheRunFieldsOfTheLastChoice) {
  go(15);
  form->config_menu = 1;
  form->backup_done = 1;
  form->job_mode = 4;
  form->label("Label73")->setCaption(QStringLiteral("x"));
  click(form->Button2);
  EXPECT_EQ(form->config_menu, 0);
  EXPECT_EQ(form->backup_done, 0);
  EXPECT_EQ(form->job_mode, 0);
  EXPECT_TRUE(text("Label26").isEmpty());
  EXPECT_TRUE(text("Label73").isEmpty());
}

// Calls restart_wizard directly with every run flag set and non-default captions, to show that all
// of them return to the start state.
TEST_F(Wizard, PageNineNextClearsTheRunWhateverLedThere) {
  go(9);
  form->link_mode = 2;
  form->rom_mode = 1;
  form->backup_chosen = 1;
  form->config_resend = 1;
  form->Button1->setText(u(captions::back_finished));
  form->Button2->setText(u(captions::first_page));
  form->restart_wizard();
  EXPECT_EQ(visible_page(), 1);
  EXPECT_EQ(form->link_mode, 0);
  EXPECT_EQ(form->rom_mode, 0);
  EXPECT_EQ(form->backup_chosen, 0);
  EXPECT_EQ(form->config_resend, 0);
  EXPECT_EQ(form->Button1->text(), u(captions::back));
  EXPECT_EQ(form->Button2->text(), u(captions::next));
}

// Next from page 3 empties the backup target text and withdraws the backup choice.
TEST_F(Wizard, PageThreeNextClearsTheBackupChoice) {
  go(3);
  form->label("Label11")->setCaption(QStringLiteral("old target"));
  form->backup_chosen = 1;
  form->Button2->setEnabled(true);
  click(form->Button2);
  EXPECT_TRUE(text("Label11").isEmpty());
  EXPECT_EQ(form->backup_chosen, 0);
}

TEST_F(Wizard, PageSixWithoutBackupShowsTheFirmwarePath) {
  go(6);
  form->firmware_path = QStringLiteral("/data/znx27kq-v2.bin");
  form->rom_mode = 1;
  form->Button2->setEnabled(true);
  click(form->Button2);
  EXPECT_EQ(visible_page(), 7);
  EXPECT_EQ(text("Label19"), QStringLiteral("/data/znx27kq-v2.bin"));
}

// Next from page 7 sets xfer_page to 7, replacing the 14 set here.
TEST_F(Wizard, PageSevenNextChoosesTheFirmwareForTheSender) {
  go(7);
  form->xfer_page = 14;
  form->Button2->setEnabled(true);
  click(form->Button2);
  EXPECT_EQ(form->xfer_page, 7);
}

// Back on every page.
struct BackCase {
  int page;
  // Page expected after Back.
  int back_to;
  bool back, next;  // enabled afterwards; -1 state untouched is checked as the start state
  // A null value means the "caption" text set in the test must survive.
  const char* next_caption;
  // Whether Back empties the status line.
  bool clears_status;
};

class WizardBack : public Wizard, public ::testing::WithParamInterface<BackCase> {};

// A port on which every call succeeds. Writes report all bytes written, reads return zero bytes,
// and close only records that it ran.
class FakePort : public test::SettingsFreePort {
 public:
  // Reports no error flags.
  bool clear_error(uint32_t& e, ComStat&) override {
    e = 0;
    return true;
  }
  bool write(const uint8_t*, uint32_t n, uint32_t& w) override {
    w = n;
    return true;
  }
  bool read(uint8_t*, uint32_t, uint32_t& got) override {
    got = 0;
    return true;
  }
  void close() override { closed = true; }
  bool closed = false;
};

// Every page starts with an open fake port and filled labels. Only Back from page 12 closes the
// port, only page 3 empties Label39, only page 13 empties Label53 and only page 14 empties
// Label54.
TEST_P(WizardBack, GoesToItsPage) {
  const BackCase& c = GetParam();
  go(c.page);
  auto port = std::make_shared<FakePort>();
  form->hComm.set(port);
  form->Label16->setCaption(QStringLiteral("status"));
  form->label("Label39")->setCaption(QStringLiteral("V1.00"));
  form->label("Label53")->setCaption(QStringLiteral("target"));
  form->label("Label54")->setCaption(QStringLiteral("source"));
  form->Button2->setText(QStringLiteral("caption"));
  // Enabled even where Back would normally be off, to show it still does only its step.
  buttons(true, false, true);
  form->ListBox1->clear();

  click(form->Button1);

  EXPECT_EQ(visible_page(), c.back_to);
  EXPECT_EQ(form->tbsheet, c.back_to);
  EXPECT_EQ(form->Button1->isEnabled(), c.back);
  EXPECT_EQ(form->Button2->isEnabled(), c.next);
  EXPECT_EQ(form->Button2->text(), c.next_caption ? u(c.next_caption) : QStringLiteral("caption"));
  EXPECT_EQ(form->Label16->caption().isEmpty(), c.clears_status);
  EXPECT_TRUE(log().isEmpty()) << "Back writes no log line";
  EXPECT_EQ(port->closed, c.page == 12) << "only Back from page 12 closes the port";
  EXPECT_EQ(form->hComm.is_open(), c.page != 12);
  EXPECT_EQ(text("Label39").isEmpty(), c.page == 3);
  EXPECT_EQ(text("Label53").isEmpty(), c.page == 13);
  EXPECT_EQ(text("Label54").isEmpty(), c.page == 14);
}

// For example, Back from page 3 or 5 goes to the menu page 15, and Back from page 13 or 14 goes to
// page 5 with the Next caption. Pages 8, 9 and 15 stay where they are.
INSTANTIATE_TEST_SUITE_P(Pages, WizardBack,
                         ::testing::Values(BackCase{1, 1, true, false, nullptr, false},
                                           BackCase{2, 1, false, false, nullptr, false},
                                           BackCase{3, 15, false, true, nullptr, false},
                                           BackCase{4, 2, true, false, N, false},
                                           BackCase{5, 15, false, true, nullptr, false},
                                           BackCase{6, 3, true, true, N, true},
                                           BackCase{7, 6, true, true, N, false},
                                           BackCase{8, 8, true, false, nullptr, false},
                                           BackCase{9, 9, true, false, nullptr, false},
                                           BackCase{11, 1, false, false, nullptr, true},
                                           BackCase{12, 11, true, false, nullptr, true},
                                           BackCase{13, 5, true, true, N, true},
                                           BackCase{14, 5, true, true, N, true},
                                           BackCase{15, 15, true, false, nullptr, false}),
                         [](const ::testing::TestParamInfo<BackCase>& i) {
                           // Names each test after its starting page, such as "page12".
                           return "page" + std::to_string(i.param.page);
                         });

// The scripted answer No is consumed by the single question box, and the page, the buttons and the
// window remain as they were.
TEST_F(Wizard, ExitAnsweredNoChangesNothing) {
  go(6);
  buttons(true, false, true);
  presenter.answers.push_back(kAnswerNo);
  click(form->Button3);
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].caption, msg::exit_confirm.caption_text());
  EXPECT_EQ(presenter.boxes[0].text, msg::exit_confirm.body());
  EXPECT_EQ(presenter.boxes[0].flags, kStyleQuestion);
  EXPECT_EQ(form->msg_answer, kAnswerNo);
  EXPECT_EQ(visible_page(), 6);
  expect_buttons(true, false, true);
  EXPECT_TRUE(form->isVisible());
}

// Runs in a child process because the Yes path ends the process; an open fake port is set so the
// exit path meets one.
TEST_F(Wizard, ExitAnsweredYesEndsTheProcessWithStatusThree) {
  EXPECT_EXIT(
      {
        auto port = std::make_shared<FakePort>();
        form->hComm.set(port);
        presenter.answers.push_back(kAnswerYes);
        click(form->Button3);
      },
      ::testing::ExitedWithCode(3), "");
}

// A close() result of true means the form accepted the close; by then the port is closed and the
// handle reports no open port.
TEST_F(Wizard, CloseQueryClosesThePortAndAllowsClosing) {
  auto port = std::make_shared<FakePort>();
  form->hComm.set(port);
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(port->closed);
  EXPECT_FALSE(form->hComm.is_open());
}

// Enter on the first item of RadioGroup3 on page 1 moves to page 2.
TEST_F(Wizard, EnterPressesNextWhereItIsEnabled) {
  QTest::keyClick(form->RadioGroup3->item(0), Qt::Key_Return);
  EXPECT_EQ(visible_page(), 2);
  // On page 4 with the password typed.
  go(4);
  form->Button2->setEnabled(true);
  form->PasswordEdit->setFocus();
  QTest::keyClicks(form->PasswordEdit, QStringLiteral("secret"));
  form->ListBox1->clear();
  // The keypad Enter key acts like Return. The log then shows the host from the fixture's loopback
  // address, the user name and six stars for the six typed characters, never the password itself.
  QTest::keyClick(form->PasswordEdit, Qt::Key_Enter);
  ASSERT_FALSE(log().isEmpty());
  EXPECT_EQ(log().first(), QStringLiteral("tbsheet=4"));
  EXPECT_EQ(log().mid(1, 3), (QStringList{"127.0.0.1:1", "admin", "******"}));
  // Not while Next is disabled.
  form->Button2->setEnabled(false);
  form->ListBox1->clear();
  QTest::keyClick(form->PasswordEdit, Qt::Key_Return);
  EXPECT_TRUE(log().isEmpty());
}

// At start Image15 is hidden, so the download picture shows. Choosing item 1 swaps to the upload
// picture and item 0 swaps back.
TEST_F(Wizard, PageFiveChoiceSwapsThePictureAtOnce) {
  go(5);
  QWidget* down = form->control("Image10");
  QWidget* up = form->control("Image15");
  EXPECT_TRUE(down->isVisible());
  EXPECT_FALSE(up->isVisible());
  click(form->RadioGroup2->item(1));
  EXPECT_FALSE(down->isVisible());
  EXPECT_TRUE(up->isVisible());
  click(form->RadioGroup2->item(0));
  EXPECT_TRUE(down->isVisible());
  EXPECT_FALSE(up->isVisible());
}

// Start-up with a number that does not convert: the box, exit status 0, no window. Runs in the
// child process of the exit test and ends it with the program's status.
bool g_window_made = false;

// Changes to the folder so that start-up reads the options file written there. The codes 20, 21
// and 22 each mark a different failed expectation; otherwise the process ends with run_app's
// status.
[[noreturn]] void start_in(const QByteArray& folder) {
  if (::chdir(folder.constData()) != 0) std::_Exit(20);
  ScriptedPresenter p;
  char arg0[] = "lumo27kq";
  char* argv[] = {arg0, nullptr};
  // The callback runs only if run_app builds the window, which is the case the test rules out.
  const int rc = run_app(1, argv, &p, [](TForm1&) { g_window_made = true; });
  if (g_window_made) std::_Exit(21);
  // Exactly one error box is expected, and its text must quote the part of the file that failed to
  // convert.
  if (p.boxes.size() != 1 || p.boxes[0].flags != kStyleError ||
      !p.boxes[0].text.contains(QStringLiteral("9x9")))
    std::_Exit(22);
  std::_Exit(rc);
}

// Writes the bad options file into a fresh temporary folder, then expects start-up to end with
// status 0.
TEST(StartUp, BadNumberInTheOptionsFileEndsStartUpWithoutTheWizard) {
  QTemporaryDir dir;
  ASSERT_TRUE(test::write_file(dir.filePath(QStringLiteral("VerUp_in.txt")), "0099x9"));
  EXPECT_EXIT(start_in(QFile::encodeName(dir.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumo
