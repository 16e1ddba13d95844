#include "cli/cli_host.h"

#include <cstdlib>

#include "ftp/ftp_client.h"
#include "serial/port.h"

namespace lumo::cli {

CliHost::CliHost(Session& s, Console& console, bool print_log)
    : s_(s), console_(console), print_log_(print_log) {}

void CliHost::log_line(const QString& line) {
  if (print_log_) console_.line(line);
}

int CliHost::message(const QString& caption, const QString& text, uint16_t flags) {
  s_.msg_caption = caption;
  s_.msg_text = text;
  s_.msg_flags = flags;
  const Message* found = nullptr;
  for (const Message* m : message_catalogue()) {
    // The saved-backup box carries the path in front of its text.
    const bool same_text =
        m == &msg::network_backup_saved ? text.endsWith(m->body()) : text == m->body();
    if (same_text && caption == m->caption_text()) found = m;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (found) shown_.push_back(found);
  }
  console_.line(caption + QStringLiteral(": ") + text);
  return flags == kStyleQuestion ? kAnswerYes : kAnswerOk;
}

void CliHost::system_error_box(const QString& text) {
  console_.line(QStringLiteral("GetLastError: ") + text);
}

void CliHost::set_text(const char* control, const QString& text) {
  std::lock_guard<std::mutex> g(mu_);
  texts_[QString::fromLatin1(control)] = text;
}

QString CliHost::text(const char* control) const {
  std::lock_guard<std::mutex> g(mu_);
  return texts_.value(QString::fromLatin1(control));
}

void CliHost::set_phase(const QString& what, const QString& then) {
  end_phase();
  std::lock_guard<std::mutex> g(mu_);
  phase_ = what;
  phase_then_ = then;
  phase_uploads_ = 0;
}

void CliHost::end_phase() { console_.end(); }

void CliHost::set_progress_max(int maximum) {
  QString what;
  {
    std::lock_guard<std::mutex> g(mu_);
    progress_max_ = maximum;
    if (ftp_driven_) return;
    what = phase_;
  }
  // The re-send after a serial firmware moves no progress: the firmware's line ends here.
  if (s_.config_resend == 1) {
    console_.end();
    return;
  }
  console_.end();
  console_.begin(what, maximum);
}

void CliHost::set_progress(int position) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ftp_driven_) return;
  }
  console_.progress(position);
}

int CliHost::progress_maximum() {
  std::lock_guard<std::mutex> g(mu_);
  return progress_max_;
}

void CliHost::run_on_ui(const std::function<void()>& step) {
  std::lock_guard<std::recursive_mutex> g(ui_mu_);
  step();
}

// The messages the wizard's job endings show; the command turns the results into exit codes.
void CliHost::detection_ended(const DetectResult& r) {
  {
    std::lock_guard<std::mutex> g(mu_);
    detected_ = r;
  }
  if (r.end == JobEnd::Failed) {
    message(msg::port_not_found);
    close_port(s_);
  }
}

void CliHost::transfer_ended(int job, const TransferResult& r) {
  {
    std::lock_guard<std::mutex> g(mu_);
    transferred_ = r;
  }
  switch (r.end) {
    case JobEnd::Done:
    case JobEnd::Stopped:
      return;
    case JobEnd::FileChanged:
      report_changed_firmware(r.recheck);
      return;
    case JobEnd::Refused:
    case JobEnd::Failed:
      break;
  }
  if (job == 3)
    message(msg::transfer_error_12);
  else if (r.resend)
    message(msg::transfer_error_11);
  else
    message(r.end == JobEnd::Refused ? msg::device_busy : msg::transfer_error_10);
}

void CliHost::backup_ended(const BackupResult& r) {
  {
    std::lock_guard<std::mutex> g(mu_);
    backed_up_ = r;
  }
  if (r.end == JobEnd::Failed) message(msg::transfer_error_16);
  if (r.end == JobEnd::Refused) message(msg::download_refused);
}

void CliHost::report_changed_firmware(const FirmwareCheck& check) {
  if (check.outcome == FirmwareCheck::Incomplete) {
    log_line(QStringLiteral("total=") + QString::number(check.total));
    log_line(QStringLiteral("整合性チェックエラー(MD5)"));
    message(msg::firmware_incomplete);
  } else {
    log_line(QStringLiteral("整合性チェックエラー(V)"));
    message(msg::not_firmware);
  }
}

DetectResult CliHost::detected() const {
  std::lock_guard<std::mutex> g(mu_);
  return detected_;
}

TransferResult CliHost::transferred() const {
  std::lock_guard<std::mutex> g(mu_);
  return transferred_;
}

BackupResult CliHost::backed_up() const {
  std::lock_guard<std::mutex> g(mu_);
  return backed_up_;
}

bool CliHost::shown(const Message& m) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Message* p : shown_)
    if (p == &m) return true;
  return false;
}

void CliHost::end_program() {
  console_.end();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kTransfer);
}

void CliHost::follow_ftp(FtpClient& ftp) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ftp_driven_ = true;
    ftp_uploads_seen_ = ftp.uploads_started();
  }
  ftp.pump = [this, &ftp] {
    QString what;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ftp.upload_running() && ftp.uploads_started() != ftp_uploads_seen_) {
        ftp_uploads_seen_ = ftp.uploads_started();
        fresh = true;
        if (++phase_uploads_ > 1 && !phase_then_.isEmpty()) phase_ = phase_then_;
      }
      what = phase_;
    }
    if (fresh) {
      console_.end();
      console_.begin(what, ftp.bytes_total());
    }
    if (ftp.upload_running()) console_.progress(ftp.bytes_sent());
  };
}

void CliHost::finish_ftp(FtpClient& ftp, bool ok) {
  // The last chunk may have gone after the last wait slice.
  if (ok && console_.active()) console_.progress(ftp.bytes_sent());
  console_.end();
}

}  // namespace lumo::cli
