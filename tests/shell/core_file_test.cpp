// Neither program may leave a core file holding the password: both make themselves non-dumpable
// with a core-file limit of 0 before anything else.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app.h"
#include "tests/common/wizard_support.h"

namespace lumo {
namespace {

bool no_core_here() {
  rlimit r{};
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && ::getrlimit(RLIMIT_CORE, &r) == 0 &&
         r.rlim_cur == 0 && r.rlim_max == 0;
}

// The wizard, looked at from inside once its window exists; runs in the exit test's child.
[[noreturn]] void wizard_started() {
  QTemporaryDir dir;
  if (::chdir(QFile::encodeName(dir.path()).constData()) != 0) std::_Exit(20);
  test::ScriptedPresenter p;
  char arg0[] = "lumo27kq";
  char* argv[] = {arg0, nullptr};
  run_app(1, argv, &p, [](TForm1&) { std::_Exit(no_core_here() ? 0 : 1); });
  std::_Exit(21);
}

TEST(CoreFile, TheWizardIsNotDumpableAndHasNoCoreLimit) {
  ASSERT_FALSE(no_core_here()) << "the test process itself must start dumpable";
  EXPECT_EXIT(wizard_started(), ::testing::ExitedWithCode(0), "");
}

// The core-file line of /proc/<pid>/limits: its soft and hard values.
QByteArray core_limits(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/limits").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("Max core file size")) return line.mid(18).simplified();
  return {};
}

// The command line, looked at from outside while it waits for an FTP greeting that never
// comes on a loopback port of the test's own.
TEST(CoreFile, TheCommandLineIsNotDumpableAndHasNoCoreLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  QTemporaryDir dir;
  const QString password = dir.filePath(QStringLiteral("pw"));
  ASSERT_TRUE(test::write_file(password, "secret\n"));
  const QByteArray host = "127.0.0.1:" + QByteArray::number(ntohs(a.sin_port));
  const QByteArray pw = QFile::encodeName(password);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(QFile::encodeName(dir.path()).constData()) != 0) ::_exit(20);
    ::execl(LUMO_CLI_BINARY, LUMO_CLI_BINARY, "version", "--ftp", host.constData(),
            "--password-file", pw.constData(), static_cast<char*>(nullptr));
    ::_exit(21);
  }
  // Once it has connected, its main() has long passed its first line.
  pollfd p{listener, POLLIN, 0};
  const bool connected = ::poll(&p, 1, 20000) == 1;
  const int conn = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  const QByteArray limits = core_limits(pid);
  struct stat proc {};
  const bool stat_ok =
      ::stat(QStringLiteral("/proc/%1").arg(pid).toLatin1().constData(), &proc) == 0;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (conn >= 0) ::close(conn);
  ::close(listener);

  ASSERT_TRUE(connected) << "the command line never connected";
  EXPECT_EQ(limits, "0 0 bytes");
  // A non-dumpable process's /proc entries belong to root; only an ordinary user can see that.
  if (::geteuid() != 0) {
    ASSERT_TRUE(stat_ok);
    EXPECT_EQ(proc.st_uid, 0u);
  }
}

}  // namespace
}  // namespace lumo
