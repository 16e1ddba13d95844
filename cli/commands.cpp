/*
 * Holds one command's run: the session, the terminal window host and the report, which the serial
 * and FTP command classes fill through Run's members. exec reads the options file and dispatches
 * to the local check, the port listing or the transport. It then lets a pending stop replace the
 * failure code and stamps the exit code and wall time into the report. stop, end_scan and nudge
 * raise flags that the port opener and the procedures read, close the serial port and, while
 * stopping, drop a live FTP client under ftp_mu_.
 */
#include "cli/commands.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>

#include "app/options.h"
#include "cli/ports.h"
#include "cli/run.h"
#include "cli/verify.h"
#include "ftp/ftp_client.h"
#include "serial/port.h"

namespace lumo::cli {

Run::Run(const Arguments& a, Console& console, std::FILE* results)
    : a_(a), results_(results), h_(s_, console, a.log) {
  report_.command = command_name(a.command);
  if (a.command != Arguments::Check && a.command != Arguments::Ports) {
    report_.transport = a.ftp ? QStringLiteral("ftp") : QStringLiteral("serial");
    if (a.ftp) report_.host = a.host;
  }
}

void Run::say(QString line) {
  // With --json, the results stream carries only the JSON object, so plain result lines are
  // dropped; each line is flushed so a reader sees it at once.
  if (a_.json) return;
  line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QByteArray b = line.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), results_);
  std::fflush(results_);
}

void Run::complain(const QString& line) {
  h_.console().line(QStringLiteral("lumo27kq-cli: ") + line);
}

int Run::fail(int code, const char* result, const Message* m) {
  if (m) h_.message(*m);
  // Whatever message the host showed last becomes the report's message, whether it was passed here
  // or shown earlier by a procedure.
  const CliHost::Shown shown = h_.last_message();
  if (shown.any) report_.message = Report::Shown{shown.caption, shown.text};
  report_.result = QString::fromLatin1(result);
  return code;
}

int Run::fail_local(int code, const char* result, const QString& text) {
  complain(text);
  report_.message = Report::Shown{QStringLiteral("lumo27kq-cli"), text};
  report_.result = QString::fromLatin1(result);
  return code;
}

int Run::stopped() {
  h_.end_phase();
  const bool limit = stop_reason_.load() == StopReason::TimeLimit;
  return fail_local(
      kStopped, "stopped",
      limit ? QStringLiteral("stopped: the command passed its time limit of %1 s").arg(a_.timeout_s)
            : QStringLiteral("stopped by the user"));
}

void Run::stop(StopReason why) {
  StopReason none = StopReason::None;
  // Only the first reason sticks: a time limit after the user's stop still reports the user's stop
  // when stopped() reads it.
  stop_reason_.compare_exchange_strong(none, why);
  refuse_ports_ = true;
  s_.stop->request();
  nudge();
}

void Run::end_scan() {
  scan_limit_hit_ = true;
  // The port opener refuses every port from now on, so the scan reaches no further port once the
  // limit has passed.
  refuse_ports_ = true;
  nudge();
}

void Run::nudge() {
  // Any pending read or write on the port fails at once; the procedure then returns its failure.
  close_port(s_);
  std::lock_guard<std::mutex> g(ftp_mu_);
  if (ftp_live_ && stop_reason_.load() != StopReason::None) ftp_live_->close_at_once();
}

void Run::scan_begins() {
  scan_limit_hit_ = false;
  scan_started_ms_ = s_.clock->now_ms();
}

bool Run::scan_ends() {
  // Back to -1 once the scan is over; the result tells whether end_scan fired while it ran.
  scan_started_ms_ = -1;
  return scan_limit_hit_.load();
}

bool Run::start_session() {
  const StartOptions o = read_options_file(QString::fromLatin1(kOptionsFileName));
  s_.opt_bytes = o.opt_bytes;
  // Diagnostic mode turns the log on even without --log, before the options file's own log lines
  // are printed.
  if (s_.diagnostic_mode()) h_.print_log(true);
  for (const QString& line : o.log_lines) h_.log_line(line);
  if (!o.ok) {
    fail_local(kUsage, "usage",
               QString::fromLatin1(kOptionsFileName) + QStringLiteral(": ") + o.error);
    return false;
  }
  s_.BaudRate = o.BaudRate;
  s_.wait_count = o.wait_count;
  s_.config_name = QStringLiteral("cfg27kq.bin");
  s_.firmware_name = QStringLiteral("znx27kq.bin");
  // A speedup above 0 scales the session clock; the port opener captures that clock, so the ports
  // it opens run on the same time.
  if (a_.speedup > 0) s_.clock = std::make_shared<ScaledClock>(a_.speedup);
  // The scan opens ports through here: only the asked one with --port, none once the command
  // is stopping or its scan passed the limit.
  const QString only = a_.port;
  std::shared_ptr<Clock> clock = s_.clock;
  s_.port_opener = [this, only, clock](const QString& name) -> OpenedPort {
    // Checked on every open, so a stop or a scan limit raised during the scan refuses the ports
    // still to come.
    if (refuse_ports_.load() || (!only.isEmpty() && name != only)) return OpenedPort();
    const QStringList table = port_table();
    return open_tty(table[name[3].digitValue() - 1], clock);
  };
  return true;
}

int Run::check_firmware(const QString& path) {
  s_.firmware_path = path;
  h_.log_line(QStringLiteral("pathfile=") + path);
  const FirmwareCheck check = check_firmware_file(path);
  if (check.digest_pass) h_.log_line(QStringLiteral("total=") + QString::number(check.total));
  if (const int r = check_failed(path, check); r != kDone) return r;
  // The checked result is kept for the recheck before sending and for the version decisions.
  approved_ = check;
  report_.file_version = check.version;
  // check prints the version alone; the other commands prefix it with "file: ".
  say((a_.command == Arguments::Check ? QString() : QStringLiteral("file: ")) + check.version);
  return kDone;
}

int Run::recheck_firmware() {
  // The file is read again right before it goes: a file changed since its check is never sent.
  return check_failed(a_.file, recheck_firmware_file(a_.file, approved_));
}

int Run::check_failed(const QString& path, const FirmwareCheck& check) {
  switch (check.outcome) {
    case FirmwareCheck::CannotOpen:
      return fail_local(kFileCheck, "file_check", path + QStringLiteral(": cannot be read"));
    case FirmwareCheck::NotFirmware:
      h_.log_line(QStringLiteral("整合性チェックエラー(V)"));
      return fail(kFileCheck, "file_check", &msg::not_firmware);
    case FirmwareCheck::Incomplete:
      h_.log_line(QStringLiteral("整合性チェックエラー(MD5)"));
      return fail(kFileCheck, "file_check", &msg::firmware_incomplete);
    case FirmwareCheck::Good:
      break;
  }
  return kDone;
}

int Run::check_backup_target(const QString& path) {
  if (a_.command == Arguments::Upgrade && same_file(path, a_.file)) {
    // Writing the backup there would put the configuration where the firmware was and send
    // that to the device as its firmware.
    h_.log_line(QStringLiteral("バックアップファイル=ファームウェア・ファイル"));
    return fail(kFileCheck, "file_check", &msg::backup_is_firmware);
  }
  // The writability test runs only after the same-file test, so an upgrade that names the firmware
  // as its backup target always fails with backup_is_firmware.
  if (backup_target_writable(path)) return kDone;
  h_.log_line(QStringLiteral("バックアップファイル作成できず"));
  return fail(kFileCheck, "file_check", &msg::backup_folder_refused);
}

int Run::check_config(const QString& path) {
  s_.config_path = path;
  h_.log_line(QStringLiteral("OpenDialog2=") + path);
  switch (check_config_file(path)) {
    case ConfigCheck::CannotOpen:
      return fail_local(kFileCheck, "file_check", path + QStringLiteral(": cannot be read"));
    case ConfigCheck::NoMarker:
      h_.log_line(QStringLiteral("整合性チェックエラー"));
      return fail(kFileCheck, "file_check", &msg::not_config);
    case ConfigCheck::Good:
      break;
  }
  return kDone;
}

int Run::decide_upgrade(bool& finished) {
  finished = false;
  // A device in ROM mode, or one whose version was never read, is never current; a dry run against
  // ROM mode therefore reports would_change with changed true.
  const bool current = s_.rom_mode != 1 && report_.device_version &&
                       versions_agree(*report_.device_version, approved_.version);
  if (a_.dry_run) {
    finished = true;
    report_.changed = !current;
    report_.result = current ? QStringLiteral("current") : QStringLiteral("would_change");
    say(current ? QStringLiteral("current: the device already runs this version")
                : QStringLiteral("would change: an upgrade would send this firmware"));
    return kDone;
  }
  // Outside a dry run, finished stays false unless skip_if_current meets a current device, and the
  // caller goes on to send.
  if (a_.skip_if_current && current) {
    finished = true;
    report_.result = QStringLiteral("current");
    say(QStringLiteral("current: the device already runs this version; nothing sent"));
  }
  return kDone;
}

int Run::ports() {
  const PortRecords ports = port_report();
  for (const QString& line : port_lines(ports)) say(line);
  report_.ports = ports_json(ports);
  return kDone;
}

void Run::not_found_ports(const PortRecords& tried) {
  // Why each port failed, in plain words, after the wizard's message.
  const PortRecords ports = port_report(tried);
  for (const QString& line : not_found_lines(ports)) h_.console().line(line);
  report_.ports = ports_json(ports);
}

int Run::verify(VerifyTarget t) {
  t.tell = [this](const QString& line) { h_.console().line(line); };
  const VerifyOutcome o = verify_after_restart(s_, h_, t, approved_.version, a_.verify_timeout_s);
  // A stop during the wait is reported as stopped, even when the wait itself ended some other way.
  if (o.kind == VerifyOutcome::Stopped || stopping()) return stopped();
  if (!o.version.isEmpty()) report_.verified_version = o.version;
  const QString summary = verify_summary(o, approved_.version);
  if (o.ok()) {
    say(summary);
    return kDone;
  }
  // Any other outcome fails with kVerify, and the summary becomes the report's message.
  return fail_local(kVerify, "verify_failed", summary);
}

void Run::exec() {
  QElapsedTimer wall;
  wall.start();
  int code = kDone;
  if (!start_session()) {
    code = kUsage;
  } else if (a_.command == Arguments::Check) {
    code = check_firmware(a_.file);
  } else if (a_.command == Arguments::Ports) {
    code = ports();
  } else {
    code = a_.ftp ? run_ftp(*this) : run_serial(*this);
  }
  // A stop outranks whatever failure it caused.
  if (code != kDone && code != kUsage && code != kStopped && stopping()) code = stopped();
  h_.end_phase();
  report_.exit_code = code;
  // A successful run carries no message, even when the procedures showed one along the way.
  if (code == kDone) report_.message.reset();
  // Wall time of the whole command, converted from nanoseconds to seconds.
  report_.seconds = double(wall.nsecsElapsed()) / 1e9;
}

}  // namespace lumo::cli
