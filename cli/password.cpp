/*
 * Reads a password either from the first line of a file or from the controlling terminal with echo
 * off. The terminal reader polls the terminal together with an optional stop descriptor and
 * collects single bytes until a line break, end of input or a stop. It restores the saved terminal
 * settings on every path after the prompt and zeroes its local buffer before returning.
 */
#include "cli/password.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace lumo::cli {

bool read_password_file(const QString& path, QString& password, QString* error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    if (error) *error = path + QStringLiteral(": ") + f.errorString();
    return false;
  }
  QByteArray first = f.readLine();
  while (first.endsWith('\n') || first.endsWith('\r')) first.chop(1);
  password = QString::fromUtf8(first);
  return true;
}

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    // A failed or zero-byte write gives up without reporting; here it only carries the prompt and
    // a line break.
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

PasswordRead read_password_terminal(QString& password, int stop_fd) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PasswordRead::NoTerminal;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return PasswordRead::NoTerminal;
  }
  // Echo goes off before the prompt appears, so nothing typed after it is ever shown.
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  // ECHONL still echoes the final line break, so the cursor moves on after Enter while the typed
  // characters stay hidden.
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  static const char kPrompt[] = "Password: ";
  write_all(fd, kPrompt, sizeof kPrompt - 1);
  std::string line;
  char c = 0;
  bool ended = false;
  bool stopped = false;
  for (;;) {
    // A stop (Ctrl-C, SIGTERM, the time limit) ends the wait; the terminal gets its echo back.
    pollfd pf[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // A timeout of -1 waits without limit; with no stop descriptor only the terminal is watched.
    const int n = ::poll(pf, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (stop_fd >= 0 && (pf[1].revents & POLLIN)) {
      stopped = true;
      break;
    }
    const ssize_t r = ::read(fd, &c, 1);
    // End of input or a read error ends the line like Enter does, but without setting `ended`.
    if (r <= 0) break;
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (stopped) write_all(fd, "\n", 1);
  ::close(fd);
  // A stop wins over everything. End of input on an empty line counts as no terminal, while text
  // followed by end of input is still taken as the password.
  PasswordRead result = PasswordRead::Read;
  if (stopped)
    result = PasswordRead::Stopped;
  else if (!ended && line.empty())
    result = PasswordRead::NoTerminal;
  else
    password = QString::fromStdString(line);
  // The local copy is zeroed before the string releases its storage.
  std::fill(line.begin(), line.end(), '\0');
  return result;
}

}  // namespace lumo::cli
