#include "jobs/serial_jobs.h"

#include "blockxfer/serial_backup.h"
#include "blockxfer/serial_upload.h"
#include "serial/detect.h"

namespace lumo {

namespace {

bool stopped(const Session& s) { return s.stop->requested(); }

}  // namespace

DetectResult detect_job(Session& s, Window& w) {
  DetectResult r;
  if (stopped(s)) {
    r.end = JobEnd::Stopped;
    return r;
  }
  const int found = detect_device(s, w, &r.tried);
  if (stopped(s)) {
    r.end = JobEnd::Stopped;
  } else if (found == 1) {
    r.end = JobEnd::Done;
    r.port = s.port_name;
    r.rom_mode = s.rom_mode == 1;
  }
  return r;
}

TransferResult firmware_job(Session& s, Window& w, const FirmwareCheck& approved) {
  TransferResult r;
  w.set_progress(0);
  s.xfer_page = 7;
  s.send_result = 0;
  if (stopped(s)) {
    r.end = JobEnd::Stopped;
    return r;
  }
  // The file may have been replaced or changed since page 3 approved it: only that file is sent.
  r.recheck = recheck_firmware_file(s.firmware_path, approved);
  switch (r.recheck.outcome) {
    case FirmwareCheck::Good:
      break;
    case FirmwareCheck::CannotOpen:
      // As when the sender itself cannot open it.
      w.log_line(QStringLiteral("ファイルをオープンできません。(cre)"));
      return r;
    case FirmwareCheck::NotFirmware:
    case FirmwareCheck::Incomplete:
      r.end = JobEnd::FileChanged;
      return r;
  }
  s.send_result = serial_upload(s, w);
  if (s.send_result != 1) {
    s.hFile.close();
    r.end = end_of(s.send_result, stopped(s));
    return r;
  }
  if (s.backup_done == 1) {
    // The configuration backed up before the firmware goes back to the device.
    r.resend = true;
    if (stopped(s)) {
      r.end = JobEnd::Stopped;
      return r;
    }
    s.xfer_page = 14;
    s.firmware_path = s.config_path;
    w.log_line(s.firmware_path);
    s.config_resend = 1;
    const uint8_t again = serial_upload(s, w);
    s.config_resend = 0;
    if (again == 0) {
      s.hFile.close();
      r.end = stopped(s) ? JobEnd::Stopped : JobEnd::Failed;
      return r;
    }
    // A device that refuses the re-send still has its new firmware: that counts as done.
  }
  r.end = JobEnd::Done;
  return r;
}

TransferResult config_upload_job(Session& s, Window& w) {
  TransferResult r;
  w.set_progress(0);
  s.xfer_page = 14;
  s.send_result = 0;
  if (stopped(s)) {
    r.end = JobEnd::Stopped;
    return r;
  }
  s.send_result = serial_upload(s, w);
  if (s.send_result != 1) s.hFile.close();
  r.end = end_of(s.send_result, stopped(s));
  return r;
}

BackupResult backup_job(Session& s, Window& w) {
  BackupResult r;
  if (stopped(s)) {
    r.end = JobEnd::Stopped;
    return r;
  }
  r.end = end_of(serial_backup(s, w), stopped(s));
  return r;
}

}  // namespace lumo
