/*
 * Adapts the transfer window interface to a terminal: messages and log lines become console lines,
 * and progress calls become a console progress line. A mutex guards the phase, the last message
 * and the progress counters, because the sender, the FTP wait slices and the command thread all
 * call in. FTP uploads bypass the sender's progress calls: after follow_ftp, the client's pump and
 * show_upload read its byte counters instead.
 */
#include "cli/cli_host.h"

#include <algorithm>

#include "ftp/ftp_client.h"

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
  {
    std::lock_guard<std::mutex> g(mu_);
    last_ = Shown{caption, text, true};
  }
  console_.line(caption + QStringLiteral(": ") + text);
  // Questions are answered yes and everything else OK, so the procedures never wait for input; the
  // caption and text stay in the session and in last_ for the failure report.
  return flags == kStyleQuestion ? kAnswerYes : kAnswerOk;
}

CliHost::Shown CliHost::last_message() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

void CliHost::system_error_box(const QString& text) {
  console_.line(QStringLiteral("GetLastError: ") + text);
}

void CliHost::set_phase(const QString& what, const QString& then) {
  end_phase();
  std::lock_guard<std::mutex> g(mu_);
  phase_ = what;
  phase_then_ = then;
  phase_uploads_ = 0;
  phase_done_ = 0;
}

void CliHost::end_phase() { console_.end(); }

int64_t CliHost::phase_done() const {
  std::lock_guard<std::mutex> g(mu_);
  return phase_done_;
}

// Keeps the furthest count, so a position reset to 0 or a retry never lowers what phase_done
// reports.
void CliHost::progress_locked(int64_t done) { phase_done_ = std::max(phase_done_, done); }

void CliHost::set_progress_max(int maximum) {
  QString what;
  {
    std::lock_guard<std::mutex> g(mu_);
    progress_max_ = maximum;
    if (ftp_driven_) return;
    what = phase_;
  }
  console_.end();
  // The re-send after a serial firmware moves no progress: the firmware's line ends here.
  if (s_.config_resend == 1) return;
  console_.begin(what, maximum);
}

void CliHost::set_progress(int position) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ftp_driven_) return;
    progress_locked(position);
  }
  console_.progress(position);
}

int CliHost::progress_maximum() {
  std::lock_guard<std::mutex> g(mu_);
  return progress_max_;
}

void CliHost::follow_ftp(FtpClient& ftp) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ftp_driven_ = true;
    ftp_uploads_seen_ = ftp.uploads_started();
  }
  ftp.pump = [this, &ftp] { show_upload(ftp, false); };
}

void CliHost::show_upload(FtpClient& ftp, bool ended) {
  const bool counting = ended || ftp.upload_running();
  QString what;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (counting && ftp.uploads_started() != ftp_uploads_seen_) {
      ftp_uploads_seen_ = ftp.uploads_started();
      fresh = true;
      // A new value of the upload counter starts a fresh line. With set_phase("firmware",
      // "configuration"), the first upload leaves the name as "firmware" and the second, with
      // phase_uploads_ at 2, renames it "configuration".
      if (++phase_uploads_ > 1 && !phase_then_.isEmpty()) phase_ = phase_then_;
    }
    what = phase_;
    if (counting) progress_locked(ftp.bytes_sent());
  }
  if (fresh) {
    console_.end();
    console_.begin(what, ftp.bytes_total());
  }
  if (counting) console_.progress(ftp.bytes_sent());
}

void CliHost::finish_ftp(FtpClient& ftp, bool ok) {
  // The last chunk may have gone after the last wait slice.
  if (ok && console_.active()) console_.progress(ftp.bytes_sent());
  console_.end();
}

}  // namespace lumo::cli
