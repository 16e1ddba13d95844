/*
 * Records each call a Window gets (log lines, message boxes, control texts, progress) under one
 * mutex, so a worker thread can report while the test thread reads copies. message() returns the
 * answers queued by answer_next, oldest first, and otherwise a default chosen by style. log_line
 * also passes each line to an optional callback.
 */
#pragma once
#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <mutex>

#include "messages/window.h"

namespace lumo {

// A window without widgets: keeps every log line, message, text and progress change, and
// answers message boxes from a script (OK, or Yes for a question, when the script is empty).
// Thread-safe, so the worker and the tests may use it at once.
class RecordingWindow : public Window {
 public:
  // One message box as asked for; system_error_box stores its text under the caption GetLastError
  // with the info style.
  struct Box {
    QString caption;
    QString text;
    uint16_t flags;
  };

  void log_line(const QString& line) override {
    // The callback is copied under the lock and called after it is released, so a callback that
    // calls back into this window, for instance lines(), does not block on the non-recursive
    // mutex.
    std::function<void(const QString&)> echo;
    {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
      echo = on_line_;
    }
    if (echo) echo(line);
  }
  int message(const QString& caption, const QString& text, uint16_t flags) override {
    std::lock_guard<std::mutex> g(mu_);
    boxes_.push_back({caption, text, flags});
    if (!answers_.empty()) {
      int a = answers_.front();
      answers_.pop_front();
      return a;
    }
    // With no queued answer left, the question style gets Yes and every other style gets OK.
    return flags == kStyleQuestion ? kAnswerYes : kAnswerOk;
  }
  void set_text(const char* control, const QString& text) override {
    std::lock_guard<std::mutex> g(mu_);
    // A later text for the same control replaces the earlier one.
    texts_[QString::fromLatin1(control)] = text;
  }
  void set_progress_max(int m) override {
    std::lock_guard<std::mutex> g(mu_);
    progress_max_ = m;
  }
  void set_progress(int p) override {
    std::lock_guard<std::mutex> g(mu_);
    progress_ = p;
    // Counts every call, even one that repeats the value, so a test can see the bar was moved.
    ++progress_moves_;
  }
  int progress_maximum() override {
    std::lock_guard<std::mutex> g(mu_);
    return progress_max_;
  }
  void system_error_box(const QString& text) override {
    std::lock_guard<std::mutex> g(mu_);
    boxes_.push_back({QStringLiteral("GetLastError"), text, kStyleInfo});
  }

  void answer_next(int a) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(a);
  }
  void on_line(std::function<void(const QString&)> f) {
    std::lock_guard<std::mutex> g(mu_);
    on_line_ = std::move(f);
  }
  QStringList lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::vector<Box> boxes() const {
    std::lock_guard<std::mutex> g(mu_);
    return boxes_;
  }
  QString text(const char* control) const {
    std::lock_guard<std::mutex> g(mu_);
    return texts_.value(QString::fromLatin1(control));
  }
  int progress() const {
    std::lock_guard<std::mutex> g(mu_);
    return progress_;
  }
  int progress_moves() const {
    std::lock_guard<std::mutex> g(mu_);
    return progress_moves_;
  }
  // Empties only lines, boxes and texts; queued answers, the callback and the progress values
  // stay.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
    boxes_.clear();
    texts_.clear();
  }

 private:
  mutable std::mutex mu_;
  QStringList lines_;
  std::vector<Box> boxes_;
  QMap<QString, QString> texts_;
  std::deque<int> answers_;
  std::function<void(const QString&)> on_line_;
  int progress_max_ = 100;
  int progress_ = 0;
  int progress_moves_ = 0;
};

}  // namespace lumo
