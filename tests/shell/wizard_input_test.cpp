// The keyboard of the real window: the password box and the Enter key.
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/common/wizard_driver.h"
#include "wizard/page_design.h"

namespace lumo {
namespace {

class WizardInput : public test::WizardDriver {
 protected:
  void SetUp() override { make_form(1); }
  // Writes the page number the form keeps and then asks it to show that page, so the field and the
  // visible page agree before a test acts.
  void go(int n) {
    form->tbsheet = n;
    form->show_page();
  }
};

TEST_F(WizardInput, PasswordBoxShowsAStarForEachCharacter) {
  go(4);
  form->PasswordEdit->setFocus();
  QTest::keyClicks(form->PasswordEdit, QStringLiteral("kelnup"));
  EXPECT_EQ(form->PasswordEdit->text(), QStringLiteral("kelnup"));
  // The text keeps the typed characters. The display shows one star per character: six here for
  // six characters, because the form sets the password box's echo character to 42, which is "*".
  EXPECT_EQ(form->PasswordEdit->displayText(), QStringLiteral("******"));
  shot("page-4-password");
}

// Enter with the keyboard focus on a control of the window.
struct EnterCase {
  const char* name;
  // Page shown before Enter is pressed.
  int page;
  const char* focus;  // design name of the control, or an item of a radio group
  // Page expected after the key press.
  int page_after;
  bool next_pressed;  // the Next handler ran ("tbsheet=" logged)
  int boxes;          // message boxes shown
  int dialogs;        // file dialogs opened
};
// Lets gtest print a failing case by its name rather than as raw struct bytes.
void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

class WizardEnter : public WizardInput, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(WizardEnter, PressesTheFocusedButtonOrElseNext) {
  const EnterCase& c = GetParam();
  go(c.page);
  // All three buttons are switched on so that Enter on any of them can act whatever state the page
  // itself would give them.
  form->Button1->setEnabled(true);
  form->Button2->setEnabled(true);
  form->Button3->setEnabled(true);
  // The form is made the active window so the focus set below lands on the target, which the
  // assert after it checks.
  QApplication::setActiveWindow(form.get());
  // The radio group is not given focus itself; its first item button gets it, as a user tabbing
  // into the group would.
  QWidget* target = std::string(c.focus) == "RadioGroup3"
                        ? static_cast<QWidget*>(form->RadioGroup3->item(0))
                        : form->control(c.focus);
  ASSERT_NE(target, nullptr);
  target->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(form->focusWidget(), target);
  // Empties the log so that only lines written by this key press are counted.
  form->ListBox1->clear();

  QTest::keyClick(target, Qt::Key_Return);

  EXPECT_EQ(page(), c.page_after);
  // A Next press is recognised by any log line containing "tbsheet=".
  EXPECT_EQ(!log().filter(QStringLiteral("tbsheet=")).isEmpty(), c.next_pressed);
  EXPECT_EQ(int(presenter.boxes.size()), c.boxes);
  EXPECT_EQ(int(chooser.titles.size()), c.dialogs);
}

// For example, "exit_button" presses Exit on page 2: one message box, and the page stays 2.
// "address_box" runs Next from the address box on page 2 and ends on page 4.
INSTANTIATE_TEST_SUITE_P(
    Focus, WizardEnter,
    ::testing::Values(EnterCase{"exit_button", 2, "Button3", 2, false, 1, 0},
                      EnterCase{"back_button", 2, "Button1", 1, false, 0, 0},
                      EnterCase{"file_button", 3, "Button23", 3, false, 0, 1},
                      EnterCase{"next_button", 1, "Button2", 2, true, 0, 0},
                      EnterCase{"radio_choice", 1, "RadioGroup3", 2, true, 0, 0},
                      EnterCase{"address_box", 2, "HostnameEdit", 4, true, 0, 0}),
    [](const ::testing::TestParamInfo<EnterCase>& i) { return std::string(i.param.name); });

// With Next switched off, Enter in the password box writes nothing to the log and leaves page 4 in
// place.
TEST_F(WizardInput, EnterOnAnEditBoxDoesNothingWhileNextIsOff) {
  go(4);
  form->Button2->setEnabled(false);
  QApplication::setActiveWindow(form.get());
  form->PasswordEdit->setFocus();
  form->ListBox1->clear();
  QTest::keyClick(form->PasswordEdit, Qt::Key_Return);
  EXPECT_TRUE(log().isEmpty());
  EXPECT_EQ(page(), 4);
}

}  // namespace
}  // namespace lumo
