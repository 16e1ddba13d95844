#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace lumo::cli::test {

struct Outcome {
  int code = -1;
  QByteArray out;
  QByteArray err;           // on a pseudo-terminal: everything the program wrote
  bool echo_after = false;  // on a pseudo-terminal: its ECHO flag after the program ended
  QString text() const { return QString::fromUtf8(out + err); }
};

// Runs lumo27kq-cli in `dir` with its output into pipes, without a controlling terminal.
Outcome run_piped(const QString& dir, const QStringList& args);

// The same, and `meanwhile` runs on the caller's thread as soon as the program has started; it
// sees the program's process id and what it wrote to standard error so far (each call to
// `err_so_far` reads more), so a test can change a file or send a signal mid-run.
struct Running {
  qint64 pid = 0;
  std::function<QByteArray()> err_so_far;
  // Waits until standard error holds `text`; false after `ms` real milliseconds.
  bool wait_for(const QByteArray& text, int ms = 20000) const;
};
Outcome run_piped_with(const QString& dir, const QStringList& args,
                       const std::function<void(const Running&)>& meanwhile);

// Runs lumo27kq-cli in `dir` on a pseudo-terminal (its controlling terminal, standard input,
// output and error). `reply` sees everything written so far and may return bytes to type.
Outcome run_on_pty(const QString& dir, const QStringList& args,
                   const std::function<QByteArray(const QByteArray& seen)>& reply = {});

}  // namespace lumo::cli::test
