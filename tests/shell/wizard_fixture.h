/*
 * Test fixture that builds the real window from the options a missing options file gives, hands it
 * the scripted presenter and chooser, and shows it. Its helpers read the log list, jump straight
 * to a page, click buttons, read label captions, and set or check the Back, Next and Exit buttons.
 */
#pragma once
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

// The real window, offscreen, with its dialogs and message boxes answered by the test.
namespace lumo {
namespace test_wizard {

using test::ScriptedChooser;
using test::ScriptedPresenter;

// Turns UTF-8 literals, such as the Japanese texts, into QString.
inline QString u(const char* s) { return QString::fromUtf8(s); }

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override { make(parse_options(false, {})); }

  void make(const StartOptions& o) {
    form = std::make_unique<TForm1>(o);
    form->set_presenter(&presenter);
    form->set_chooser(&chooser);
    // Tests talk to nothing but this machine: a closed port on loopback, never the default host.
    form->HostnameEdit->setText(QStringLiteral("127.0.0.1:1"));
    form->show();
  }

  QStringList log() const {
    QStringList out;
    for (int i = 0; i < form->ListBox1->count(); ++i) out << form->ListBox1->item(i)->text();
    return out;
  }
  // PageControl1 counts from 0 and pages from 1: index 2 is page 3.
  int visible_page() const { return form->PageControl1->currentIndex() + 1; }
  void go(int page) {
    // Jumps by setting tbsheet and calling show_page, not by pressing Next.
    form->tbsheet = page;
    form->show_page();
  }
  void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  void click(const char* name) { click(qobject_cast<QAbstractButton*>(form->control(name))); }
  QString text(const char* name) const { return form->label(name)->caption(); }
  void buttons(bool back, bool next, bool exit) {
    form->Button1->setEnabled(back);
    form->Button2->setEnabled(next);
    form->Button3->setEnabled(exit);
  }
  void expect_buttons(bool back, bool next, bool exit) const {
    EXPECT_EQ(form->Button1->isEnabled(), back);
    EXPECT_EQ(form->Button2->isEnabled(), next);
    EXPECT_EQ(form->Button3->isEnabled(), exit);
  }

  ScriptedPresenter presenter;
  ScriptedChooser chooser;
  // Declared after presenter and chooser, so the form is destroyed first and never outlives the
  // objects it was given.
  std::unique_ptr<TForm1> form;
};


}  // namespace test_wizard
}  // namespace lumo
