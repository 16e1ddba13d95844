#include <QPushButton>

#include "jobs/ttransmit.h"
#include "serial/detect.h"
#include "serial/port.h"
#include "wizard/page_design.h"
#include "wizard/tform1.h"

namespace lumo {

namespace {
const QString kTransferring = QStringLiteral("転送中");
}

// The transfer page with every button off, and the job that runs behind it.
void TForm1::start_serial_job(int job, bool status_line) {
  if (status_line) set_status(kTransferring);
  // A network transfer before may have left its preparing text here.
  set_label("Label44", QString::fromUtf8(texts::transfer_running));
  tbsheet = 8;
  show_page();
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  Button3->setEnabled(false);
  if (job == 3) set_status(QString());
  start_worker(job);
}

// The serial (RS-232C or USB) branches of the Next handler.
void TForm1::next_serial(int page) {
  switch (page) {
    case 11: {
      Button1->setEnabled(false);
      Button2->setEnabled(false);
      Button3->setEnabled(false);
      set_status(QStringLiteral("ZORVEL検出中"));
      if (detection_running()) {
        // Only after the watchdog's report can Next come while a scan runs, and that scan may
        // be held for ever by a port that never stops talking. It is stopped, and a fresh scan
        // starts once it has ended, so the two share no port session.
        for (auto& t : threads_) t->stop();
        // A port call already waiting fails at once.
        hComm.close();
        rescan_pending_ = true;
        return;
      }
      start_scan();
      break;
    }
    case 12:
      tbsheet = 15;
      show_page();
      Button2->setText(QString::fromUtf8(captions::next));
      Button1->setEnabled(false);
      break;
    case 15:
      if (RadioGroup1->itemIndex() == 0) {
        if (rom_mode == 1) {
          log_line(QStringLiteral("ROM mode"));
          control("Panel1")->hide();
          label("Label26")->setStyleSheet(QStringLiteral("color: red;"));
          set_label("Label26", QString::fromUtf8(texts::rom_mode_warning));
          set_label("Label39", QString());
        } else {
          set_label("Label26", QString::fromUtf8(texts::version_frame));
          if (query_version(*this, *this) == 0) {
            message(msg::port_not_found);
            // The device no longer answers on its port: start again rather than leave the
            // user on a menu whose only way out is Exit.
            close_port(*this);
            restart_wizard();
            return;
          }
        }
        set_label("Label47", QString());
        tbsheet = 3;
        show_page();
        set_label("Label46", QString());
        Button1->setEnabled(true);
        Button2->setEnabled(false);
        control("Panel3")->hide();
        Button2->setText(QString::fromUtf8(captions::next));
      } else {
        config_menu = 1;
        tbsheet = 5;
        show_page();
        Button2->setEnabled(true);
        Button1->setEnabled(true);
        Button2->setText(QString::fromUtf8(captions::next));
      }
      break;
    case 13:
      start_serial_job(4, false);
      break;
    case 7:
      start_serial_job(2, true);
      break;
    case 14:
      start_serial_job(3, true);
      break;
    default:
      break;
  }
}

// ---- job endings: each job's result as the user sees it ----

void TForm1::detection_ended(const DetectResult& r) {
  if (r.end == JobEnd::Stopped) return;
  if (tbsheet != 11) {
    // The user left the detection page after the watchdog's report: the scan's late result
    // belongs to no page any more, and its port is not kept.
    close_port(*this);
    return;
  }
  if (r.found()) {
    tbsheet = 12;
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    show_page();
    set_status(QString());
    return;
  }
  message(msg::port_not_found);
  // Ports that exist but all refused this user: say how to get the permission.
  if (only_permission_denied(r.tried)) message(msg::port_permission);
  set_status(QString());
  close_port(*this);
  Button1->setEnabled(true);
  Button2->setEnabled(true);
  Button3->setEnabled(true);
}

void TForm1::scan_time_limit() {
  log_line(QStringLiteral("x秒タイムアウトエラー"));
  message(msg::port_not_found);
  set_status(QString());
  Button1->setEnabled(true);
  Button2->setEnabled(true);
  Button3->setEnabled(true);
}

void TForm1::transfer_ended(int job, const TransferResult& r) {
  if (r.end == JobEnd::Stopped) return;
  if (job == 2)
    firmware_transfer_ended(r);
  else
    config_upload_ended(r);
}

// Page 9 after a serial upload.
void TForm1::serial_finished_page(bool firmware) {
  if (firmware) set_label("Label36", QString::fromUtf8(texts::done_serial_fw));
  set_status(QString());
  Button1->setText(QString::fromUtf8(captions::back_finished));
  Button2->setText(QString::fromUtf8(captions::first_page));
  Button1->setEnabled(false);
  Button2->setEnabled(true);
  Button3->setEnabled(true);
  tbsheet = 9;
  show_page();
}

void TForm1::report_changed_firmware(const FirmwareCheck& check) {
  if (check.outcome == FirmwareCheck::Incomplete) {
    log_line(QStringLiteral("total=") + QString::number(check.total));
    log_line(QStringLiteral("整合性チェックエラー(MD5)"));
    message(msg::firmware_incomplete);
  } else {
    log_line(QStringLiteral("整合性チェックエラー(V)"));
    message(msg::not_firmware);
  }
}

void TForm1::firmware_transfer_ended(const TransferResult& r) {
  switch (r.end) {
    case JobEnd::Done:
      set_label("Label73", QString());
      set_status(QStringLiteral("転送終了"));
      close_port(*this);
      Animate1->setActive(false);
      serial_finished_page(true);
      return;
    case JobEnd::FileChanged:
      // Nothing was sent: the file is not the one approved on page 3.
      Animate1->setActive(false);
      set_status(QStringLiteral("エラー"));
      report_changed_firmware(r.recheck);
      close_port(*this);
      restart_wizard();
      return;
    default:
      break;
  }
  if (r.resend) {
    set_status(QStringLiteral("エラー"));
    message(msg::transfer_error_11);
    close_port(*this);
    restart_wizard();
    config_resend = 0;
    Animate1->setActive(false);
    return;
  }
  Animate1->setActive(false);
  set_status(QStringLiteral("エラー"));
  message(r.end == JobEnd::Refused ? msg::device_busy : msg::transfer_error_10);
  close_port(*this);
  restart_wizard();
}

void TForm1::config_upload_ended(const TransferResult& r) {
  if (r.end == JobEnd::Done) {
    close_port(*this);
    serial_finished_page(false);
    return;
  }
  set_status(QStringLiteral("エラー"));
  message(msg::transfer_error_12);
  close_port(*this);
  restart_wizard();
}

void TForm1::backup_ended(const BackupResult& r) {
  if (r.end == JobEnd::Stopped) return;
  if (r.end == JobEnd::Failed) {
    Animate1->setActive(false);
    set_status(QStringLiteral("エラー"));
    message(msg::transfer_error_16);
    close_port(*this);
    restart_wizard();
    return;
  }
  if (r.end == JobEnd::Refused) {
    Animate1->setActive(false);
    set_status(QStringLiteral("エラー"));
    message(msg::download_refused);
  }
  if (config_menu == 0) {
    // The backup belongs to a firmware upgrade: on to the firmware page.
    if (r.end == JobEnd::Done) backup_done = 1;
    tbsheet = 7;
    set_label("Label19", firmware_path);
    set_status(QString());
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    Button2->setText(QString::fromUtf8(captions::run));
  } else {
    tbsheet = 15;
    config_menu = 0;
    set_status(QString());
    Button2->setEnabled(true);
    Button3->setEnabled(true);
    Button2->setText(QString::fromUtf8(captions::next));
  }
  show_page();
}

}  // namespace lumo
