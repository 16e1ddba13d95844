/*
 * Starts the command-line binary under test and collects an Outcome for it, in one of two ways.
 * run_piped_with uses QProcess with pipes in a new session, and can hand a Running to a callback
 * that polls standard error while the child runs. run_on_pty forks the child onto a
 * pseudo-terminal and drains the master side. After each read it lets a reply function type bytes.
 * Both runners stop waiting at kLimitMs and report code -1 for a child that did not exit normally.
 */
#include "cli_runner.h"

#include <QProcess>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace lumo::cli::test {

namespace {
// Sixty-second cap for both runners. A piped child that outlives it is killed, and a default
// Outcome with code -1 and empty output is returned.
constexpr int kLimitMs = 60000;
}

Outcome run_piped(const QString& dir, const QStringList& args) {
  // An empty callback makes `meanwhile` test false, so run_piped_with skips the mid-run phase.
  return run_piped_with(dir, args, {});
}

bool Running::wait_for(const QByteArray& text, int ms) const {
  // Busy-loops until the deadline. When err_so_far comes from run_piped_with, each call blocks up
  // to 20 ms in waitForReadyRead, which paces the loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until)
    if (err_so_far().contains(text)) return true;
  return false;
}

Outcome run_piped_with(const QString& dir, const QStringList& args,
                       const std::function<void(const Running&)>& meanwhile) {
  QProcess p;
  p.setWorkingDirectory(dir);
  // No controlling terminal: a password prompt would otherwise wait on the tester's terminal.
  p.setChildProcessModifier([] { ::setsid(); });
  p.start(QStringLiteral(LUMO_CLI_BINARY), args);
  p.closeWriteChannel();
  QByteArray err;
  if (meanwhile && p.waitForStarted()) {
    Running r;
    r.pid = p.processId();
    r.err_so_far = [&] {
      p.waitForReadyRead(20);
      err += p.readAllStandardError();
      return err;
    };
    meanwhile(r);
  }
  Outcome o;
  // A program that ended while `meanwhile` watched it is already finished.
  if (p.state() != QProcess::NotRunning && !p.waitForFinished(kLimitMs)) {
    p.kill();
    p.waitForFinished();
    return o;
  }
  // A crash or kill reports -1 instead of the meaningless exit code.
  o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  o.out = p.readAllStandardOutput();
  o.err = err + p.readAllStandardError();
  return o;
}

Outcome run_on_pty(const QString& dir, const QStringList& args,
                   const std::function<QByteArray(const QByteArray&)>& reply) {
  const std::string bin = LUMO_CLI_BINARY;
  const std::string cwd = dir.toStdString();
  std::vector<std::string> store{bin};
  for (const QString& a : args) store.push_back(a.toStdString());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int master = -1;
  // Makes the slave side the child's controlling terminal and its standard input, output and
  // error; `master` is the parent's end.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    // 126 and 127 let a failed chdir or exec be told apart from the program's own exit codes.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  for (;;) {
    pollfd pf{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Polls in 100 ms slices so the deadline is checked even while the child writes nothing.
    const int n = ::poll(&pf, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t r = ::read(master, buf, sizeof buf);
    if (r <= 0) break;  // EIO: the program has ended and closed the terminal
    // Output and error share one terminal, so everything lands in `err` and `out` stays empty.
    o.err.append(buf, int(r));
    if (reply) {
      // `reply` sees the whole transcript on every read, so it must remember on its own whether it
      // has already typed.
      const QByteArray typed = reply(o.err);
      if (!typed.isEmpty() && ::write(master, typed.constData(), size_t(typed.size())) < 0) break;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  termios t{};
  // Reads the terminal mode after the child has exited. A program that turned ECHO off for a
  // prompt and restored it leaves the flag set.
  o.echo_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  ::close(master);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

}  // namespace lumo::cli::test
