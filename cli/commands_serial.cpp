/*
 * Runs a device command over the serial line. Each command does its local file checks first, then
 * scans the ports for the device through detect, then queries the version, backs up or sends
 * files. exec closes the port on every path. Sending goes through send, which sets the session's
 * transfer page and path, runs serial_upload and adds to the report's byte count. A transfer
 * result of 1 means done and 2 refused or busy.
 */
#include <QFileInfo>

#include <limits>

#include "blockxfer/serial_backup.h"
#include "blockxfer/serial_upload.h"
#include "cli/run.h"
#include "messages/ui_texts.h"
#include "serial/detect.h"
#include "serial/port.h"

namespace lumo::cli {

class SerialCommand {
 public:
  explicit SerialCommand(Run& r) : r_(r), a_(r.a_), s_(r.s_), h_(r.h_) {}
  int exec();

 private:
  int detect();
  int version();
  int backup(const QString& target, bool upgrading);
  // One file to the device: the firmware (xfer_page 7) or a configuration (14).
  uint8_t send(const QString& path, int page);
  int upgrade();
  int restore();
  int too_large(const QString& path, const Message& m);

  Run& r_;
  const Arguments& a_;
  Session& s_;
  CliHost& h_;
};

int SerialCommand::detect() {
  s_.link_mode = 2;
  // scan_begins records the start on the session clock and clears the limit flag; scan_ends tells
  // whether end_scan fired meanwhile.
  s_.scan_running = 1;
  r_.scan_begins();
  PortRecords tried;
  const int found = detect_device(s_, h_, &tried);
  s_.scan_running = 0;
  const bool limit = r_.scan_ends();
  if (r_.stopping()) return r_.stopped();
  // A scan past its limit and a scan that found no single device fail alike; fail comes first, so
  // its message precedes the per-port reasons.
  if (limit) {
    // The whole scan has the wizard watchdog's limit.
    h_.log_line(QStringLiteral("x秒タイムアウトエラー"));
    close_port(s_);
    const int r = r_.fail(kNoDevice, "not_found", &msg::port_not_found);
    r_.not_found_ports(tried);
    return r;
  }
  // Any result other than exactly 1 counts as not found.
  if (found != 1) {
    close_port(s_);
    const int r = r_.fail(kNoDevice, "not_found", &msg::port_not_found);
    r_.not_found_ports(tried);
    return r;
  }
  r_.report_.port = s_.port_name;
  r_.report_.rom_mode = s_.rom_mode == 1;
  return kDone;
}

int SerialCommand::version() {
  // ROM mode has no version to query; device_version stays unset, and the callers print "ROM mode"
  // instead.
  if (s_.rom_mode == 1) {
    h_.log_line(QStringLiteral("ROM mode"));
    return kDone;
  }
  QString version;
  // A zero result or an empty version both fail with connection_failed, unless a stop caused them.
  if (query_version(s_, h_, &version) == 0 || version.isEmpty()) {
    if (r_.stopping()) return r_.stopped();
    return r_.fail(kNoDevice, "connection_failed", &msg::port_not_found);
  }
  r_.report_.device_version = version;
  return kDone;
}

int SerialCommand::backup(const QString& target, bool upgrading) {
  s_.config_menu = upgrading ? 0 : 1;
  s_.config_path = target;
  h_.set_phase(QStringLiteral("backup"));
  const uint8_t got = serial_backup(s_, h_);
  h_.end_phase();
  s_.config_menu = 0;
  if (r_.stopping()) return r_.stopped();
  if (got == 1) {
    s_.backup_done = 1;
    r_.report_.backup = target;
    return kDone;
  }
  if (got == 2) {
    h_.message(msg::download_refused);
    // A refused backup leads on to the firmware, without a re-send, as in the wizard.
    return upgrading ? kDone : r_.fail(kRefused, "refused");
  }
  // Any other result is a transfer failure, even within an upgrade.
  return r_.fail(kTransfer, "transfer_failed", &msg::transfer_error_16);
}

int SerialCommand::too_large(const QString& path, const Message& m) {
  // The protocol's total size has 32 bits: a larger file would go truncated.
  r_.complain(path + QStringLiteral(": 4 GiB or more cannot be sent over the serial line"));
  return r_.fail(kTransfer, "transfer_failed", &m);
}

uint8_t SerialCommand::send(const QString& path, int page) {
  s_.xfer_page = page;
  s_.firmware_path = path;
  // Progress restarts at 0 for each file; the host keeps the phase's furthest count for
  // phase_done.
  h_.set_progress(0);
  r_.report_.changed = true;
  r_.set_sending(true);
  const uint8_t sent = serial_upload(s_, h_);
  r_.set_sending(false);
  // The file handle is closed whatever the result.
  s_.hFile.close();
  r_.report_.bytes_sent += sent == 1 ? QFileInfo(path).size() : h_.phase_done();
  return sent;
}

int SerialCommand::upgrade() {
  const bool with_backup = !a_.backup_file.isEmpty();
  int r = kDone;
  // The backup target is checked before the scan, so an unwritable target never touches the
  // device.
  if (with_backup && (r = r_.check_backup_target(a_.backup_file)) != kDone) return r;
  if ((r = detect()) != kDone || (r = version()) != kDone) return r;
  r_.say(QStringLiteral("device: ") +
         r_.report_.device_version.value_or(QStringLiteral("ROM mode")));
  bool finished = false;
  if ((r = r_.decide_upgrade(finished)) != kDone || finished) return r;
  s_.backup_done = 0;
  // backup_done is reset, so only a backup saved in this run triggers the configuration re-send.
  if (with_backup && (r = backup(a_.backup_file, true)) != kDone) return r;

  if ((r = r_.recheck_firmware()) != kDone) return r;
  // A file of 4294967296 bytes is one past the 32-bit maximum of 4294967295 and is refused before
  // anything is sent.
  if (QFileInfo(a_.file).size() > std::numeric_limits<uint32_t>::max())
    return too_large(a_.file, msg::transfer_error_10);
  h_.set_phase(QStringLiteral("firmware"));
  const uint8_t sent = send(a_.file, 7);
  h_.end_phase();
  if (r_.stopping()) return r_.stopped();
  if (sent == 2) return r_.fail(kRefused, "refused", &msg::device_busy);
  if (sent != 1) return r_.fail(kTransfer, "transfer_failed", &msg::transfer_error_10);

  if (s_.backup_done == 1) {
    // The configuration backed up before the firmware goes back to the device.
    h_.log_line(s_.config_path);
    // config_resend makes the host skip drawing a progress line for this send; it is cleared right
    // after.
    s_.config_resend = 1;
    const uint8_t again = send(s_.config_path, 14);
    s_.config_resend = 0;
    if (r_.stopping()) return r_.stopped();
    // Any result besides 0 and 2 lets the upgrade finish as done.
    if (again == 0) return r_.fail(kTransfer, "transfer_failed", &msg::transfer_error_11);
    // The new firmware is in, but the device kept its configuration out: not a success.
    if (again == 2) return r_.fail(kRefused, "refused", &msg::device_busy);
  }
  h_.log_line(QStringLiteral("転送終了"));
  r_.say(QString::fromUtf8(texts::done_serial_fw));
  if (!a_.verify) return kDone;
  VerifyTarget t;
  t.transport = VerifyTarget::Serial;
  t.port = s_.port_name;
  // Verify is pointed at the port the scan found.
  return r_.verify(t);
}

int SerialCommand::restore() {
  int r = kDone;
  if ((r = detect()) != kDone) return r;
  // The same 32-bit limit applies to a configuration, with its own message.
  if (QFileInfo(a_.file).size() > std::numeric_limits<uint32_t>::max())
    return too_large(a_.file, msg::transfer_error_12);
  h_.set_phase(QStringLiteral("configuration"));
  const uint8_t sent = send(a_.file, 14);
  h_.end_phase();
  if (r_.stopping()) return r_.stopped();
  if (sent != 1)
    return r_.fail(sent == 2 ? kRefused : kTransfer, sent == 2 ? "refused" : "transfer_failed",
                   &msg::transfer_error_12);
  r_.say(QString::fromUtf8(texts::done_page1));
  return kDone;
}

int SerialCommand::exec() {
  int r = kDone;
  switch (a_.command) {
    case Arguments::Detect:
      if ((r = detect()) != kDone) break;
      r_.say(QStringLiteral("port: ") + s_.port_name);
      r_.say(QStringLiteral("device: ZORVEL 2700KQ"));
      r_.say(QStringLiteral("mode: ") +
             (s_.rom_mode == 1 ? QStringLiteral("ROM mode") : QStringLiteral("firmware")));
      break;
    case Arguments::Version:
      if ((r = detect()) != kDone || (r = version()) != kDone) break;
      r_.say(r_.report_.device_version.value_or(QStringLiteral("ROM mode")));
      break;
    case Arguments::Backup:
      if ((r = r_.check_backup_target(a_.file)) != kDone || (r = detect()) != kDone) break;
      if ((r = backup(a_.file, false)) == kDone) r_.say(a_.file);
      break;
    case Arguments::Restore:
      if ((r = r_.check_config(a_.file)) != kDone) break;
      r = restore();
      break;
    case Arguments::Upgrade:
      // Nothing reaches the device before the local files passed their checks.
      if ((r = r_.check_firmware(a_.file)) != kDone) break;
      r = upgrade();
      break;
    default:
      break;
  }
  // Every command closes the port here, also after a failure that already closed it.
  close_port(s_);
  return r;
}

int run_serial(Run& r) { return SerialCommand(r).exec(); }

}  // namespace lumo::cli
