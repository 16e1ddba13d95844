#pragma once
#include "filecheck/filecheck.h"
#include "jobs/job_results.h"
#include "messages/window.h"
#include "session/session.h"

// The serial jobs as procedures: each does the device work of one job on the session's port and
// returns how it ended, showing no page, caption or ending message. A job asked to stop
// (Session::stop) returns Stopped without starting further device work; which port stays open
// is said per job, and the caller closes it when it reports.

namespace lumo {

// Job 5: tries COM1 ... COM9 (detect_device). Done: the device's port is open in hComm and named
// in the result. Failed: no device; the port may still be open (a failed factory default).
DetectResult detect_job(Session& s, Window& w);

// Job 2: checks the firmware file `firmware_path` again against `approved` (the check that
// enabled page 3), then sends it ("AT#!W0\r"); after a backup in this run (backup_done 1) it
// sends `config_path` back ("AT#!W1\r"), which also leaves it in firmware_path. A file that is
// no longer the approved one ends the job FileChanged before anything reaches the device.
// Failed or Refused with `resend` set: the re-send failed (a refused re-send counts as done).
TransferResult firmware_job(Session& s, Window& w, const FirmwareCheck& approved);

// Job 3: sends `firmware_path` (the configuration file chosen on page 14) with "AT#!W1\r".
TransferResult config_upload_job(Session& s, Window& w);

// Job 4: receives the device's configuration into `config_path` (serial_backup, which shows
// its own #7#, #8# and completion boxes). Runs on the user-interface thread.
BackupResult backup_job(Session& s, Window& w);

}  // namespace lumo
