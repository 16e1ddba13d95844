/*
 * Runs a device command over FTP: local file checks first, then the password, the login as admin
 * and the command itself, ending with a disconnect if the client is still connected. The client
 * stays registered in Run::ftp_live_ under ftp_mu_ for its whole life, so a stop can close it
 * mid-wait; the destructor clears that pointer. The upload monitor, the host's upload display and
 * the event log all read the same client. Results and failures reach Run's report through its
 * fail, say and stopped members.
 */
#include <QFileInfo>

#include <memory>
#include <thread>

#include "cli/password.h"
#include "cli/run.h"
#include "ftp/ftp_client.h"
#include "jobs/network_transfers.h"
#include "jobs/progress_monitor.h"
#include "messages/ui_texts.h"

namespace lumo::cli {

class FtpCommand {
 public:
  explicit FtpCommand(Run& r) : r_(r), a_(r.a_), s_(r.s_), h_(r.h_) {}
  ~FtpCommand();
  int exec();

 private:
  int connect();
  int lost();
  int syst(bool need_known);
  int backup(const QString& target, bool upgrading);
  int upgrade();
  int restore();
  int64_t size(const QString& path) const { return QFileInfo(path).size(); }

  Run& r_;
  const Arguments& a_;
  Session& s_;
  CliHost& h_;
  std::unique_ptr<FtpClient> ftp_;
  QString password_;  // for the fresh login of --verify
};

FtpCommand::~FtpCommand() {
  // The kept password is overwritten before its memory is released, then the registration is
  // cleared so Run::nudge never reaches a destroyed client.
  password_.fill(QLatin1Char('\0'));
  std::lock_guard<std::mutex> g(r_.ftp_mu_);
  r_.ftp_live_ = nullptr;
}

int FtpCommand::connect() {
  QString password;
  if (!a_.password_file.isEmpty()) {
    QString error;
    if (!read_password_file(a_.password_file, password, &error))
      return r_.fail_local(kUsage, "usage", error);
  } else {
    // The stop's descriptor is passed in, so a stop during the prompt can end it with Stopped.
    switch (read_password_terminal(password, s_.stop->fd())) {
      case PasswordRead::Read:
        break;
      case PasswordRead::Stopped:
        return r_.stopped();
      case PasswordRead::NoTerminal:
        return r_.fail_local(kUsage, "usage",
                             QStringLiteral("no terminal to ask for the password on; use "
                                            "--password-file"));
    }
  }
  // A stop that came while the password was being typed ends the command before any connection is
  // made.
  if (r_.stopping()) return r_.stopped();
  s_.link_mode = 1;
  ftp_ = std::make_unique<FtpClient>(*s_.clock);
  {
    std::lock_guard<std::mutex> g(r_.ftp_mu_);
    // Registered before connect(), so a stop during the login itself can close the client.
    r_.ftp_live_ = ftp_.get();
  }
  FtpClient& c = *ftp_;
  // Every socket wait of the command ends at once when the command is stopped.
  c.set_stop(s_.stop);
  // The same log lines as the wizard's event handlers.
  log_ftp_events(
      c.events, h_, [this, &c] { h_.show_upload(c, true); },
      [this](const QString& shown) { h_.console().line(shown); });
  h_.follow_ftp(c);

  c.Host = a_.host;
  c.UserID = QStringLiteral("admin");
  c.Password = password;
  // Kept only for --verify, which logs in afresh after the device restarts.
  if (a_.verify) password_ = password;
  c.TimeOut = 10000;
  h_.log_line(c.Host);
  h_.log_line(c.UserID);
  // The log shows only as many asterisks as the password has characters.
  h_.log_line(QString(password.size(), QLatin1Char('*')));
  s_.ftp_error = 0;
  if (!c.connect()) {
    s_.ftp_error = 1;
    // Closed on failure; a stop that caused the failure outranks the login message.
    c.close_at_once();
    if (r_.stopping()) return r_.stopped();
    h_.log_line(QStringLiteral("接続エラー"));
    return r_.fail(kNoDevice, "connection_failed", &msg::login_failed);
  }
  return kDone;
}

int FtpCommand::lost() {
  if (r_.stopping()) return r_.stopped();
  h_.log_line(QStringLiteral("エラー"));
  return r_.fail(kNoDevice, "connection_failed", &msg::connection_lost);
}

// The version query: rom_mode and fw_version from the reply to "syst". With `need_known`, a
// reply in neither layout means this is not the device.
int FtpCommand::syst(bool need_known) {
  FtpClient& c = *ftp_;
  // A connection already gone goes to lost(), which prefers stopped over connection_lost.
  if (!c.connected()) return lost();
  if (!c.raw_command(QStringLiteral("syst"))) {
    c.close_at_once();
    return lost();
  }
  s_.syst_reply = c.last_reply_line();
  // Kept as the device sent it for reading; what is printed never shows the password.
  h_.log_line(c.masked(s_.syst_reply));
  const SystReply syst = parse_syst(s_.syst_reply);
  if (syst.kind == SystReply::Version) {
    s_.rom_mode = 0;
    s_.fw_version = syst.version;
    h_.log_line(s_.fw_version);
    r_.report_.device_version = syst.version;
    r_.report_.rom_mode = false;
  } else if (syst.kind == SystReply::RomMode) {
    s_.rom_mode = 1;
    h_.log_line(QStringLiteral("ROM mode"));
    r_.report_.rom_mode = true;
  } else if (need_known) {
    return r_.fail_local(kNoDevice, "not_found",
                         QStringLiteral("not a ZORVEL 2700KQ: ") + c.masked(s_.syst_reply));
  } else {
    // Without need_known, an unknown reply still sets rom_mode false in the report, while the
    // session's rom_mode and fw_version keep whatever they held.
    r_.report_.rom_mode = false;
  }
  return kDone;
}

int FtpCommand::backup(const QString& target, bool upgrading) {
  if (!ftp_->connected()) return lost();
  // config_menu is 1 for a plain backup and 0 within an upgrade, and it goes back to 0 after the
  // call whatever the result.
  s_.config_menu = upgrading ? 0 : 1;
  s_.backup_result = ftp_backup_config(s_, h_, *ftp_, target).code();
  s_.config_menu = 0;
  if (r_.stopping()) return r_.stopped();
  if (s_.backup_result == 1) {
    h_.message(msg::network_backup_saved.caption_text(),
               s_.config_path + msg::network_backup_saved.body(), msg::network_backup_saved.flags);
    s_.backup_done = 1;
    r_.report_.backup = target;
    return kDone;
  }
  // Result 2 refuses a plain backup but lets an upgrade go on without it; backup_done is not set,
  // so no configuration counts as re-sent later.
  if (s_.backup_result == 2) {
    h_.log_line(QStringLiteral("/usr なし(FATなし)"));
    h_.message(msg::config_broken_no_usr);
    return upgrading ? kDone : r_.fail(kRefused, "refused");
  }
  h_.message(msg::transfer_error_1);
  // A device in ROM mode may still take its firmware without a backup.
  return upgrading && s_.rom_mode == 1 ? kDone : r_.fail(kTransfer, "transfer_failed");
}

int FtpCommand::upgrade() {
  int r = kDone;
  if ((r = syst(false)) != kDone) return r;
  // A reply in neither layout still leads on, as in the wizard; it is shown as it came.
  r_.say(QStringLiteral("device: ") + (s_.rom_mode == 1          ? QStringLiteral("ROM mode")
                                       : s_.fw_version.isEmpty() ? ftp_->masked(s_.syst_reply)
                                                                 : s_.fw_version));
  bool finished = false;
  if ((r = r_.decide_upgrade(finished)) != kDone || finished) return r;
  // Reset before the optional backup, so the re-sent test after the upload reflects only this run.
  s_.backup_done = 0;
  s_.backup_result = 0;
  if (!a_.backup_file.isEmpty() && (r = backup(a_.backup_file, true)) != kDone) return r;
  if (!ftp_->connected()) return lost();
  // Rechecked after the backup and the connection test, right before ftp_upload_firmware, which
  // may itself report FileChanged.
  if ((r = r_.recheck_firmware()) != kDone) return r;

  FtpClient& c = *ftp_;
  s_.xfer_page = 7;
  s_.firmware_path = a_.file;
  // The stall monitor runs beside the upload on a thread of its own.
  std::unique_ptr<FtpProgressView> view;
  std::thread monitor;
  std::atomic<bool> monitor_stop{false};
  std::atomic<bool> stalled{false};
  MonitorControl m;
  // The lambdas capture the locals by reference: monitor_stop is set and the monitor thread is
  // joined below before view, the flags or m leave scope.
  m.start = [&] {
    view = std::make_unique<FtpProgressView>(c);
    monitor = std::thread([&] {
      monitor_upload(
          s_, h_, *view, [&] { return monitor_stop.load() || s_.stop->requested(); },
          [&] { stalled = true; });
    });
  };
  m.stop = [&] { monitor_stop = true; };
  h_.set_phase(QStringLiteral("firmware"), QStringLiteral("configuration"));
  s_.job_mode = 1;
  r_.report_.changed = true;
  r_.set_sending(true);
  const TransferResult sent = ftp_upload_firmware(s_, h_, c, r_.approved_, m);
  const bool ok = sent.end == JobEnd::Done;
  r_.set_sending(false);
  h_.finish_ftp(c, ok);
  monitor_stop = true;
  if (monitor.joinable()) monitor.join();
  // The configuration counts as re-sent when a backup was saved and the backup result was not 2.
  const bool resent = s_.backup_result != 2 && s_.backup_done == 1;
  if (ok) {
    // On success the byte count is the file sizes; on failure it is the furthest progress the host
    // saw in this phase.
    r_.report_.bytes_sent += size(a_.file) + (resent ? size(s_.config_path) : 0);
  } else {
    r_.report_.bytes_sent += h_.phase_done();
  }
  // Checked in this order: a stop outranks a changed file, which outranks a stall, which outranks
  // a plain failure.
  if (r_.stopping()) return r_.stopped();
  // Changed between the check above and the upload's own: nothing of it was sent.
  if (sent.end == JobEnd::FileChanged) return r_.check_failed(a_.file, sent.recheck);
  // The monitor has told the user of the stall and dropped the connection.
  if (stalled) return r_.fail(kTransfer, "transfer_failed");
  if (!ok) {
    h_.log_line(QStringLiteral("FTP_FW_up"));
    s_.hFile.close();
    return r_.fail(kTransfer, "transfer_failed", &msg::transfer_error_2);
  }
  // Disconnected before verify, which opens its own connection with the kept password.
  if (c.connected()) c.disconnect();
  r_.say(QString::fromUtf8(texts::done_network_fw));
  if (!a_.verify) return kDone;
  VerifyTarget t;
  t.transport = VerifyTarget::Ftp;
  t.host = a_.host;
  t.password = password_;
  return r_.verify(t);
}

int FtpCommand::restore() {
  if (!ftp_->connected()) return lost();
  h_.set_phase(QStringLiteral("configuration"));
  r_.report_.changed = true;
  r_.set_sending(true);
  const bool ok = ftp_upload_config(s_, h_, *ftp_, a_.file).end == JobEnd::Done;
  r_.set_sending(false);
  h_.finish_ftp(*ftp_, ok);
  r_.report_.bytes_sent += ok ? size(a_.file) : h_.phase_done();
  if (r_.stopping()) return r_.stopped();
  if (!ok) return r_.fail(kTransfer, "transfer_failed", &msg::transfer_error_3);
  r_.say(QString::fromUtf8(texts::done_page1));
  return kDone;
}

int FtpCommand::exec() {
  // Local checks come before the password is asked for or the device is reached.
  int r = kDone;
  switch (a_.command) {
    case Arguments::Backup:
      r = r_.check_backup_target(a_.file);
      break;
    case Arguments::Restore:
      r = r_.check_config(a_.file);
      break;
    case Arguments::Upgrade:
      if ((r = r_.check_firmware(a_.file)) == kDone && !a_.backup_file.isEmpty())
        r = r_.check_backup_target(a_.backup_file);
      break;
    default:
      break;
  }
  // connect() runs only when the local checks passed, so a bad file never prompts for a password.
  if (r != kDone || (r = connect()) != kDone) return r;

  switch (a_.command) {
    case Arguments::Detect:
      if ((r = syst(true)) != kDone) break;
      r_.say(QStringLiteral("host: ") + a_.host);
      r_.say(QStringLiteral("device: ZORVEL 2700KQ"));
      r_.say(QStringLiteral("mode: ") +
             (s_.rom_mode == 1 ? QStringLiteral("ROM mode") : QStringLiteral("firmware")));
      break;
    case Arguments::Version:
      if ((r = syst(true)) != kDone) break;
      // In ROM mode the version command prints "ROM mode" in place of a version string.
      r_.say(s_.rom_mode == 1 ? QStringLiteral("ROM mode") : s_.fw_version);
      break;
    case Arguments::Backup:
      if ((r = backup(a_.file, false)) == kDone) r_.say(a_.file);
      break;
    case Arguments::Restore:
      r = restore();
      break;
    case Arguments::Upgrade:
      r = upgrade();
      break;
    default:
      break;
  }
  // Every path that got past connect() ends here, so each command leaves the device disconnected,
  // failures included.
  if (ftp_->connected()) ftp_->disconnect();
  return r;
}

int run_ftp(Run& r) { return FtpCommand(r).exec(); }

}  // namespace lumo::cli
