/*
 * Shows pages and handles the Back and Exit buttons, window closing and the Enter key. Every page
 * change sets tbsheet and calls show_page, which maps the page number onto the stacked widget on
 * the user-interface thread. Back rewinds tbsheet to the page before and sets the buttons that
 * page expects. A close is refused while transfer_running reports a job or a Next step still
 * running.
 */
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QStackedWidget>

#include <cstdlib>

#include "wizard/page_design.h"
#include "wizard/tform1.h"

namespace lumo {

void TForm1::show_page() {
  run_on_ui([this] {
    const int n = tbsheet;
    // Pages 1 to 15 sit at stack index n - 1, so page 11 shows index 10; page 10 and any number
    // out of range leave the current page in place.
    if (n >= 1 && n <= 15 && n != 10) PageControl1->setCurrentIndex(n - 1);
  });
}

void TForm1::restart_wizard() {
  run_on_ui([this] {
    // Page 9's Next step resets the run and returns to page 1, so every error path starts over
    // this way.
    tbsheet = 9;
    Button2Click();
  });
}

void TForm1::Button1Click() {
  const QString next = QString::fromUtf8(captions::next);
  switch (tbsheet) {
    case 2:
      tbsheet = 1;
      show_page();
      Button1->setEnabled(false);
      break;
    case 3:
      set_label("Label39", QString());
      tbsheet = 15;
      show_page();
      Button1->setEnabled(false);
      Button2->setEnabled(true);
      break;
    case 4:
      tbsheet = 2;
      show_page();
      Button2->setText(next);
      break;
    case 5:
      tbsheet = 15;
      show_page();
      Button1->setEnabled(false);
      Button2->setEnabled(true);
      break;
    case 6:
      tbsheet = 3;
      show_page();
      set_status(QString());
      Button2->setText(next);
      Button2->setEnabled(true);
      break;
    case 7:
      tbsheet = 6;
      show_page();
      Button2->setEnabled(true);
      Button2->setText(next);
      break;
    case 11:
      set_status(QString());
      tbsheet = 1;
      show_page();
      Button1->setEnabled(false);
      break;
    case 12:
      // Going back from page 12 drops the port the detection found before page 11 shows again.
      hComm.close();
      set_status(QString());
      tbsheet = 11;
      show_page();
      break;
    case 13:
      tbsheet = 5;
      show_page();
      Button1->setEnabled(true);
      Button2->setEnabled(true);
      Button2->setText(next);
      set_status(QString());
      set_label("Label53", QString());
      break;
    case 14:
      tbsheet = 5;
      show_page();
      Button1->setEnabled(true);
      Button2->setEnabled(true);
      Button2->setText(next);
      set_label("Label54", QString());
      set_status(QString());
      break;
    default:  // 1, 8, 9, 15
      break;
  }
}

void TForm1::Button3Click() {
  msg_answer = message(msg::exit_confirm);
  if (msg_answer != kAnswerYes) return;
  if (ftp_connected()) ftp_disconnect();
  end_program();
}

void TForm1::end_program() {
  run_on_ui([this] {
    // Set first so closeEvent accepts this close even while a transfer runs; run_on_ui waits until
    // it has run.
    ending_ = true;
    close();
  });
  // std::_Exit ends the process at once with status 3, running no destructors or exit handlers.
  std::_Exit(3);
}

void TForm1::FormCloseQuery() {
  if (ftp_connected()) ftp_disconnect();
  hComm.close();
}

bool TForm1::transfer_running() const { return jobs_running() || next_running_ > 0; }

void TForm1::closeEvent(QCloseEvent* event) {
  // The window manager's close box or Alt+F4 while a transfer runs would leave the job going on
  // unseen and the device half-written: refused until the transfer is over.
  if (!ending_ && transfer_running()) {
    event->ignore();
    return;
  }
  FormCloseQuery();
  event->accept();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  // Enter presses the button that has the keyboard focus; elsewhere (an edit box, a choice of a
  // page) it presses Next, the default button.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    // A disabled focused button falls back to Next; if Next is off as well, the key does nothing.
    QPushButton* pressed = focused && focused->isEnabled() ? focused : Button2;
    if (pressed->isEnabled()) pressed->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TForm1::RadioGroup2Click() {
  const bool download = RadioGroup2->itemIndex() == 0;
  control("Image10")->setVisible(download);
  control("Image15")->setVisible(!download);
}

}  // namespace lumo
