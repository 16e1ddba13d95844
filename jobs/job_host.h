#pragma once
#include <QString>

#include <functional>

#include "jobs/job_results.h"
#include "messages/window.h"

namespace lumo {

class UploadProgress;

// The transfer display as the transfers drive it: the protocol's window calls and the
// file-copy animation.
class TransferWindow : public Window {
 public:
  virtual void animate(bool running) = 0;
};

// What the background jobs need of their front end. Every call may come from a job's thread.
class JobHost : public TransferWindow {
 public:
  // Runs `step` on the front end's own thread and waits for it (inline when already there). A
  // step whose front end is going away is not run; the call then returns at once.
  virtual void run_on_ui(const std::function<void()>& step) = 0;
  // The FTP client as the upload progress monitor sees it; null without a network session.
  virtual UploadProgress* upload_progress() = 0;
  // Asks the front end to close, then ends the process (the stalled network upload).
  virtual void end_program() = 0;

  // How a job ended, handed over by the job (through run_on_ui) for the front end to report.
  // Stopped results are handed over too; a front end reports nothing for them.
  virtual void detection_ended(const DetectResult& r) = 0;
  // Job 2 (firmware, then the configuration re-send) or job 3 (configuration upload).
  virtual void transfer_ended(int job, const TransferResult& r) = 0;
  // Job 4; runs on the front end's thread right after the receiver returned.
  virtual void backup_ended(const BackupResult& r) = 0;
  // The watchdog's time limit passed while the scan still runs.
  virtual void scan_time_limit() = 0;
};

}  // namespace lumo
