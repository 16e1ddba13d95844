#include "jobs/ttransmit.h"

#include "jobs/progress_monitor.h"
#include "jobs/serial_jobs.h"
#include "serial/port.h"

namespace lumo {

Ttransmit::Ttransmit(Session& s, JobHost& host, FirmwareCheck approved)
    : s_(s), h_(host), job_(s.job_mode), approved_(std::move(approved)) {
  if (job_ >= 2 && job_ <= 5) s_.stop = stop_;
}

void Ttransmit::Execute() {
  switch (job_) {
    case 1:
      if (UploadProgress* ftp = h_.upload_progress())
        monitor_upload(s_, h_, *ftp, [this] { return stop_->requested(); },
                       [this] { h_.end_program(); });
      return;
    case 2:
      h_.animate(true);
      end_transfer(firmware_job(s_, h_, approved_));
      break;
    case 3:
      end_transfer(config_upload_job(s_, h_));
      break;
    case 4:
      h_.run_on_ui([this] { SyncReceiveConfig(); });
      break;
    case 5:
      detection();
      break;
    default:
      return;
  }
  // A stopped job leaves no port open behind it (its report, if any, was skipped).
  if (stop_->requested()) close_port(s_);
}

void Ttransmit::end_transfer(TransferResult r) {
  h_.run_on_ui([&] {
    // A stop asked for while the job was finishing wins: the user has moved on.
    if (stop_->requested()) r.end = JobEnd::Stopped;
    h_.transfer_ended(job_, r);
  });
}

void Ttransmit::SyncReceiveConfig() {
  BackupResult r = backup_job(s_, h_);
  if (stop_->requested()) r.end = JobEnd::Stopped;
  h_.backup_ended(r);
}

void Ttransmit::detection() {
  DetectResult r = detect_job(s_, h_);
  // Clearing the flag is what ends the watchdog; it never needs the watchdog object itself.
  s_.scan_running = 0;
  h_.run_on_ui([&] {
    if (stop_->requested()) r.end = JobEnd::Stopped;
    h_.detection_ended(r);
  });
}

void Tcomport::Execute() {
  int count = 0;
  for (;;) {
    if (!s_.clock->pause(1000, *stop_)) return;
    if (s_.scan_running == 0) return;
    if (++count <= 50) continue;
    break;
  }
  if (s_.scan_running != 1) return;
  h_.run_on_ui([this] {
    if (!stop_->requested()) h_.scan_time_limit();
  });
}

}  // namespace lumo
