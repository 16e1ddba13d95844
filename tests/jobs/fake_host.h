/*
 * Stands in for the job host with no widgets. Each window call is passed to the RecordingWindow,
 * recorded as a text line in a mutex-guarded step list, or both, so tests can check what the jobs
 * asked for and in which order. Calls that must run on the UI thread run at once on the caller's
 * thread.
 */
#pragma once
#include "tests/qt_printers.h"
#include <QStringList>

#include <mutex>

#include "jobs/job_host.h"
#include "tests/common/recording_window.h"

namespace lumo::test {

// A job host without widgets: records the window steps the jobs ask for.
class FakeHost : public JobHost {
 public:
  void log_line(const QString& line) override {
    rec.log_line(line);
    step(QStringLiteral("log ") + line);
  }
  int message(const QString& caption, const QString& text, uint16_t flags) override {
    // Only the text up to the first "\r\n" goes into the step. The recorder gets the full text,
    // and its return value is the answer.
    step(QStringLiteral("message ") + text.section(QStringLiteral("\r\n"), 0, 0));
    return rec.message(caption, text, flags);
  }
  void set_text(const char* control, const QString& text) override {
    rec.set_text(control, text);
    step(QString::fromLatin1(control) + QStringLiteral("=") + text);
  }
  void set_progress_max(int m) override {
    rec.set_progress_max(m);
    step(QStringLiteral("max=%1").arg(m));
  }
  // Progress updates and reads reach only the recorder, never the step list.
  void set_progress(int p) override { rec.set_progress(p); }
  int progress_maximum() override { return rec.progress_maximum(); }
  void system_error_box(const QString& t) override { rec.system_error_box(t); }
  void run_on_ui(const std::function<void()>& f) override { f(); }
  void animate(bool on) override { step(QStringLiteral("animate=%1").arg(on)); }
  // Returns whatever the test put in progress, which is null unless set.
  UploadProgress* upload_progress() override { return progress; }
  void end_program() override { step(QStringLiteral("end_program")); }
  void detection_ended(const DetectResult& r) override {
    step(QStringLiteral("detection_ended %1").arg(int(r.end)));
  }
  void transfer_ended(int job, const TransferResult& r) override {
    step(QStringLiteral("transfer_ended %1 %2").arg(job).arg(int(r.end)));
  }
  void backup_ended(const BackupResult& r) override {
    step(QStringLiteral("backup_ended %1").arg(int(r.end)));
  }
  void scan_time_limit() override { step(QStringLiteral("scan_time_limit")); }

  // Returns a copy taken under the lock, so a test can read it while a job thread is still
  // appending.
  QStringList steps() const {
    std::lock_guard<std::mutex> g(mu_);
    return steps_;
  }

  RecordingWindow rec;
  UploadProgress* progress = nullptr;

 private:
  void step(const QString& s) {
    std::lock_guard<std::mutex> g(mu_);
    steps_ << s;
  }
  // Mutable so that the const steps() can lock it.
  mutable std::mutex mu_;
  QStringList steps_;
};

}  // namespace lumo::test
