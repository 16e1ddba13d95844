#pragma once
#include <QString>

#include <cstdint>

#include "filecheck/filecheck.h"
#include "serial/port_probe.h"

// What a job or a network transfer came to, as a value. The procedures below wizard/ return
// these and show no page, caption or ending message; each front end turns them into its own
// output (the wizard into pages, captions and messages, the command line into exit codes).

namespace lumo {

// How a job ended.
//   Done        the work is complete
//   Failed      the device, the line or a local file failed; the log says where
//   Refused     the device refused the work (BUSY; the network backup found no "/usr")
//   Stopped     the job was asked to stop (its stop token); never a failure of the device,
//               and nothing is reported for it
//   FileChanged the firmware file is no longer the one approved on page 3; nothing was sent
enum class JobEnd : uint8_t { Done, Failed, Refused, Stopped, FileChanged };

// Job 5, the port scan.
struct DetectResult {
  JobEnd end = JobEnd::Failed;  // Done (found), Failed (no device) or Stopped
  QString port;                 // "COM1" ... "COM9" when found; the port stays open
  bool rom_mode = false;        // the device answered from its boot loader
  PortRecords tried;            // each port tried, with why it gave no device

  bool found() const { return end == JobEnd::Done; }
};

// Jobs 2 and 3, and the network uploads.
struct TransferResult {
  JobEnd end = JobEnd::Failed;
  // Job 2: the end belongs to the configuration sent back after the firmware.
  bool resend = false;
  // FileChanged: what the check found (NotFirmware or Incomplete, with its version and total).
  FirmwareCheck recheck;
};

// Job 4 and the network backup.
struct BackupResult {
  JobEnd end = JobEnd::Failed;  // Done (saved), Refused, Failed or Stopped

  // The record's result code: 1 saved, 2 refused, 0 failed or stopped.
  uint8_t code() const { return end == JobEnd::Done ? 1 : end == JobEnd::Refused ? 2 : 0; }
};

// A serial result code (0 failed, 1 done, 2 busy) as an end; a failure while the job was asked
// to stop is the stop, not the device's fault.
inline JobEnd end_of(uint8_t code, bool stop_requested) {
  if (code == 1) return JobEnd::Done;
  if (stop_requested) return JobEnd::Stopped;
  return code == 2 ? JobEnd::Refused : JobEnd::Failed;
}

}  // namespace lumo
