/*
 * Runs one job on the worker thread and reports the outcome itself through the host: messages,
 * captions, buttons, the next page, or a wizard restart. Execute picks the job from `job_mode` as
 * it was when the worker was made. Job 4 runs wholly on the host's thread through run_on_ui.
 * Failure paths close the port and restart the wizard, and success paths set `tbsheet` and show a
 * page. Tcomport polls `scan_running` once a second and reports "no device" only if the scan is
 * still marked running after 51 pauses.
 */
#include "jobs/ttransmit.h"

#include "blockxfer/serial_backup.h"
#include "blockxfer/serial_upload.h"
#include "jobs/progress_monitor.h"
#include "messages/catalogue.h"
#include "messages/ui_texts.h"
#include "serial/detect.h"
#include "serial/port.h"

namespace lumo {

// `job_` is copied here, so changing `s.job_mode` after construction does not change which job
// Execute runs.
Ttransmit::Ttransmit(Session& s, JobHost& host) : s_(s), h_(host), job_(s.job_mode) {}

void Ttransmit::Execute() {
  switch (job_) {
    case 1:
      // With no network session the host returns null, and job 1 ends without watching anything.
      // The monitor stops on this thread's interruption request, not on Session::stop.
      if (UploadProgress* ftp = h_.upload_progress())
        monitor_upload(s_, h_, *ftp, [this] { return isInterruptionRequested(); },
                       [this] { h_.end_program(); });
      break;
    case 2: firmware_upload(); break;
    case 3: config_upload(); break;
    // run_on_ui waits until SyncReceiveConfig returns, or returns at once if the front end is
    // going away.
    case 4: h_.run_on_ui([this] { SyncReceiveConfig(); }); break;
    case 5: detection(); break;
    default: break;
  }
}

void Ttransmit::SyncShowPage() { h_.show_page(); }

// Leads to page 9 with button 1 off and buttons 2 and 3 on.
void Ttransmit::finished_page(bool firmware) {
  if (firmware) h_.set_text("Label36", QString::fromUtf8(texts::done_serial_fw));
  h_.set_text("Label16", QString());
  h_.set_button_caption(1, QString::fromUtf8(captions::back_finished));
  h_.set_button_caption(2, QString::fromUtf8(captions::first_page));
  h_.enable_button(1, false);
  h_.enable_button(2, true);
  h_.enable_button(3, true);
  s_.tbsheet = 9;
  SyncShowPage();
}

void Ttransmit::firmware_upload() {
  h_.animate(true);
  h_.set_progress(0);
  s_.xfer_page = 7;
  s_.send_result = serial_upload(s_, h_);
  // A result of 2 means the device was busy; any other non-1 result gets transfer error 10.
  if (s_.send_result != 1) {
    s_.hFile.close();
    h_.animate(false);
    h_.set_text("Label16", QStringLiteral("エラー"));
    h_.message(s_.send_result == 2 ? msg::device_busy : msg::transfer_error_10);
    close_port(s_);
    h_.restart_wizard();
    return;
  }
  if (s_.backup_done == 1) {
    // Send the configuration backed up before the firmware back to the device.
    s_.xfer_page = 14;
    s_.firmware_path = s_.config_path;
    h_.log_line(s_.firmware_path);
    s_.config_resend = 1;
    // A device that refuses the re-send still has its new firmware: that counts as done.
    if (serial_upload(s_, h_) == 0) {
      s_.hFile.close();
      h_.set_text("Label16", QStringLiteral("エラー"));
      h_.message(msg::transfer_error_11);
      close_port(s_);
      h_.restart_wizard();
      s_.config_resend = 0;
      h_.animate(false);
      return;
    }
  }
  // Cleared on both the failure path and the success path, so a later upload is not marked as a
  // re-send.
  s_.config_resend = 0;
  h_.set_text("Label73", QString());
  h_.set_text("Label16", QStringLiteral("転送終了"));
  close_port(s_);
  h_.animate(false);
  finished_page(true);
}

void Ttransmit::config_upload() {
  h_.set_progress(0);
  s_.xfer_page = 14;
  s_.send_result = serial_upload(s_, h_);
  if (s_.send_result == 1) {
    close_port(s_);
    finished_page(false);
    return;
  }
  s_.hFile.close();
  h_.set_text("Label16", QStringLiteral("エラー"));
  h_.message(msg::transfer_error_12);
  close_port(s_);
  h_.restart_wizard();
}

void Ttransmit::SyncReceiveConfig() {
  const uint8_t r = serial_backup(s_, h_);
  // A failure (0) restarts the wizard, while a refusal (2) shows its message and still moves on to
  // the next page.
  if (r == 0) {
    h_.animate(false);
    h_.set_text("Label16", QStringLiteral("エラー"));
    h_.message(msg::transfer_error_16);
    close_port(s_);
    h_.restart_wizard();
    return;
  }
  if (r == 2) {
    h_.animate(false);
    h_.set_text("Label16", QStringLiteral("エラー"));
    h_.message(msg::download_refused);
  }
  if (s_.config_menu == 0) {
    // The backup belongs to a firmware upgrade: on to the firmware page.
    if (r == 1) s_.backup_done = 1;
    s_.tbsheet = 7;
    h_.set_text("Label19", s_.firmware_path);
    h_.set_text("Label16", QString());
    h_.enable_button(2, true);
    h_.enable_button(3, true);
    h_.set_button_caption(2, QString::fromUtf8(captions::run));
    h_.show_page();
  } else {
    s_.tbsheet = 15;
    s_.config_menu = 0;
    h_.set_text("Label16", QString());
    h_.enable_button(2, true);
    h_.enable_button(3, true);
    h_.set_button_caption(2, QString::fromUtf8(captions::next));
    h_.show_page();
  }
}

void Ttransmit::detection() {
  PortRecords tried;
  const int found = detect_device(s_, h_, &tried);
  // Clearing the flag is what ends the watchdog; it never needs the watchdog object itself.
  s_.scan_running = 0;
  // Found: go to page 12 with all three buttons on.
  if (found == 1) {
    s_.tbsheet = 12;
    h_.enable_button(1, true);
    h_.enable_button(2, true);
    h_.enable_button(3, true);
    SyncShowPage();
    h_.set_text("Label16", QString());
    return;
  }
  h_.message(msg::port_not_found);
  // Ports that exist but all refused this user: say how to get the permission.
  if (only_permission_denied(tried)) h_.message(msg::port_permission);
  h_.set_text("Label16", QString());
  // The port is closed here because detection may have left one open.
  close_port(s_);
  h_.enable_button(1, true);
  h_.enable_button(2, true);
  h_.enable_button(3, true);
}

void Tcomport::Execute() {
  int count = 0;
  for (;;) {
    // The watchdog pauses before each check, so its first look at the flag is one second in.
    s_.clock->pause(1000);
    if (s_.scan_running == 0 || isInterruptionRequested()) return;
    if (++count <= 50) continue;
    break;
  }
  // After the 51st pause it reports only while the flag is exactly 1. It does not end the scan.
  if (s_.scan_running != 1) return;
  h_.log_line(QStringLiteral("x秒タイムアウトエラー"));
  h_.message(msg::port_not_found);
  h_.set_text("Label16", QString());
  h_.enable_button(1, true);
  h_.enable_button(2, true);
  h_.enable_button(3, true);
}

}  // namespace lumo
