#pragma once
#include <QString>

#include <atomic>
#include <mutex>

#include "cli/console.h"
#include "jobs/job_host.h"
#include "messages/catalogue.h"
#include "session/session.h"

namespace lumo {
class FtpClient;
}

namespace lumo::cli {

// Exit codes of lumo27kq-cli.
enum ExitCode : int {
  kDone = 0,
  kUsage = 1,
  kNoDevice = 2,   // device not found or connection failed
  kFileCheck = 3,  // a local file failed its check
  kTransfer = 4,   // a transfer failed
  kRefused = 5,    // the device was busy or refused
  kVerify = 6,     // the restarted device did not report the file's version
  kStopped = 7,    // stopped by the user or by the overall time limit
};

// The window the protocol procedures drive, without widgets: log lines go to the console when
// asked for, messages are printed with their caption, the progress is drawn by the console.
// Nothing here decides an outcome: the command reads the procedures' result codes. Every call
// may come from any thread.
class CliHost : public TransferWindow {
 public:
  CliHost(Session& s, Console& console, bool print_log);

  void log_line(const QString& line) override;
  int message(const QString& caption, const QString& text, uint16_t flags) override;
  using Window::message;
  void set_text(const char*, const QString&) override {}
  void set_progress_max(int maximum) override;
  void set_progress(int position) override;
  int progress_maximum() override;
  void system_error_box(const QString& text) override;

  void animate(bool) override {}

  // The last message shown, for the report of a failure.
  struct Shown {
    QString caption;
    QString text;
    bool any = false;
  };
  Shown last_message() const;

  // Names the transfer the next progress belongs to (and `then` a second upload within it); the
  // sender's own progress calls drive it.
  void set_phase(const QString& what, const QString& then = QString());
  void end_phase();
  // The furthest byte count the progress of this phase reached.
  int64_t phase_done() const;
  // FTP uploads report through the client's counters, read between its wait slices.
  void follow_ftp(FtpClient& ftp);
  // Shows the running upload's count; `ended`: the upload just succeeded, and its line shows
  // the whole count even when no wait slice came after its last chunk.
  void show_upload(FtpClient& ftp, bool ended);
  void finish_ftp(FtpClient& ftp, bool ok);

  Console& console() { return console_; }
  // Diagnostic mode of the options file shows the log as --log does.
  void print_log(bool on) { print_log_ = on; }

 private:
  void progress_locked(int64_t done);

  Session& s_;
  Console& console_;
  std::atomic<bool> print_log_;
  mutable std::mutex mu_;
  Shown last_;
  QString phase_;
  QString phase_then_;
  int phase_uploads_ = 0;
  int64_t phase_done_ = 0;
  int progress_max_ = 100;
  bool ftp_driven_ = false;
  uint32_t ftp_uploads_seen_ = 0;
};

}  // namespace lumo::cli
