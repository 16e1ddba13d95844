/*
 * Tests the serial-port probe. probe_port sorts one named port path into a PortState. port_holders
 * lists other processes that hold a port, and only_permission_denied judges a list of records.
 * Simulated lines come from SimFolder, a Holder child process takes an exclusive flock on a line
 * to make it busy, and AsNobody turns the test into an ordinary user for the permission cases.
 * detect_device runs once with a PortRecords out-parameter and once without, to show that
 * recording each tried port leaves its log lines unchanged.
 */
#include "serial/port_probe.h"

#include <QDir>
#include <QFile>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "helpers.h"
#include "serial/detect.h"
#include "serial/port.h"
#include "tests/common/as_nobody.h"

namespace lumo::test {
namespace {

// Makes `dir/name` a symbolic link to `target`, which need not exist. A failed link is a test
// failure, but the link path is still returned.
QString link_in(const QString& dir, const QString& name, const QString& target) {
  const QString link = dir + QLatin1Char('/') + name;
  // QFile::link fails when the link path already exists, so any old entry is removed first to let
  // the helper be called again for the same name.
  QFile::remove(link);
  EXPECT_TRUE(QFile::link(target, link)) << link.toStdString();
  return link;
}

// A process of its own holding `path` as the program does (exclusive lock), until destroyed.
class Holder {
 public:
  // The parent blocks on the pipe until the child reports whether it opened and locked the path,
  // so held() is settled when the constructor returns. If pipe() fails, nothing is forked and
  // held() stays false.
  explicit Holder(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    int ready[2];
    if (::pipe(ready) != 0) return;
    // If fork fails, pid_ is -1 and no child exists. The read below then sees end-of-file once the
    // write end is closed, so held_ stays false.
    pid_ = ::fork();
    if (pid_ == 0) {
      // O_NOCTTY keeps the line from becoming the child's controlling terminal, and O_NONBLOCK
      // keeps open from waiting on the line.
      const int fd = ::open(p.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // The child never returns into the test. It keeps the descriptor and its lock until the
      // destructor's SIGKILL.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Only a single byte '1' counts as held. A '0', or end-of-file from a child that died before
    // writing, leaves held_ false.
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~Holder() {
    // With no child (pid_ -1) there is nothing to kill. waitpid reaps the killed child so it does
    // not linger as a zombie.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(PortProbe, NamesWhyAPortCannotBeOpened) {
  SimFolder folder;
  sim::SerialLine& free_line = folder.add("COM1");
  sim::SerialLine& held_line = folder.add("COM2");
  const QString dir = folder.path();
  // The target is never created, so the link dangles and the probe must report Missing. COM4 below
  // resolves to /dev/null, which opens but answers as no device.
  link_in(dir, "COM3", dir + "/gone-tty");  // dangling
  link_in(dir, "COM4", "/dev/null");

  struct Case {
    const char* name;
    QString path;
    PortState state;
  };
  // COM2 is left out of this table on purpose, because it is probed below while another process
  // holds it. COM5 has an empty path and still counts as Missing.
  const Case cases[] = {
      {"COM1", free_line.link_path(), PortState::Free},
      {"COM3", dir + "/COM3", PortState::Missing},
      {"COM4", dir + "/COM4", PortState::NotZorvel},
      {"COM5", QString(), PortState::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record must echo back the exact name and path it was given, whatever the state.
    const PortRecord r = probe_port(c.name, c.path);
    EXPECT_EQ(r.state, c.state) << port_state_name(r.state);
    EXPECT_EQ(r.name, QString::fromLatin1(c.name));
    EXPECT_EQ(r.path, c.path);
  }

  // This process's own descriptors are not another program's.
  EXPECT_TRUE(port_holders(free_line.link_path()).isEmpty());
  // Held by another process: named from /proc.
  Holder holder(held_line.link_path());
  ASSERT_TRUE(holder.held());
  // The Holder child has the exclusive lock, so the probe reports Busy, and the holder text must
  // carry the child's pid in the form "(pid N)".
  const PortRecord busy = probe_port("COM2", held_line.link_path());
  EXPECT_EQ(busy.state, PortState::Busy);
  EXPECT_TRUE(busy.holder.contains(QStringLiteral("(pid %1)").arg(holder.pid())))
      << busy.holder.toStdString();
  // Exactly one holder is listed, the Holder child, and this test process is not counted.
  EXPECT_EQ(port_holders(held_line.link_path()).size(), 1);
}

TEST(PortProbe, AnOrdinaryUserIsToldAboutPermissionAndTheGroup) {
  if (!AsNobody::possible()) GTEST_SKIP() << "needs root to play an ordinary user";
  RootOnlyTty tty;
  ASSERT_FALSE(tty.path().isEmpty());
  SimFolder folder;
  ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
  // The folder was opened to 0755 just above so the ordinary user can reach this link. The tty
  // behind it stays root-only.
  const QString link = link_in(folder.path(), "COM1", tty.path());
  {
    AsNobody nobody;
    ASSERT_TRUE(nobody.ok());
    const PortRecord r = probe_port("COM1", link);
    EXPECT_EQ(r.state, PortState::Permission) << port_state_name(r.state);
    // Besides Permission, the record names the group expected to grant access.
    EXPECT_EQ(r.group, QStringLiteral("dialout"));
  }
  // Root may open it: the same port is free.
  EXPECT_EQ(probe_port("COM1", link).state, PortState::Free);
}

// The cases show the rule: the result is true only when at least one record is Permission and
// every other record is Missing. An empty list is false, and a single NoAnswer or Busy port makes
// it false.
TEST(PortProbe, OnlyPermissionDeniedCountsThePortsThatExist) {
  // Builds a record with a fixed name and path and empty trailing fields, so only the state varies
  // between cases.
  auto rec = [](PortState s) { return PortRecord{"COMx", "/dev/x", s, {}, {}, {}}; };
  const PortRecord missing = rec(PortState::Missing);
  const PortRecord denied = rec(PortState::Permission);
  struct Case {
    PortRecords ports;
    bool expected;
  };
  const Case cases[] = {
      {{missing, denied, missing}, true},
      {{denied, denied}, true},
      {{missing, missing}, false},
      {{}, false},
      {{denied, rec(PortState::NoAnswer)}, false},
      {{denied, rec(PortState::Busy)}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(only_permission_denied(cases[i].ports), cases[i].expected) << "case " << i;
}

// Detection records what became of each port it tried, and keeps its log and result.
TEST(DetectRecord, EachPortTriedGetsItsReason) {
  // A silent device is expected to give NoAnswer. A model mismatch is expected to give the
  // not-the-device state and stop the scan.
  sim::DeviceConfig silent;
  silent.faults.silent = true;
  sim::DeviceConfig other;
  other.faults.model_mismatch = true;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, sim::DeviceConfig>> devices;
    int result;
    std::vector<PortState> states;  // COM1 ... as far as the scan went
  };
  // In the first case COM1 is silent, COM2 does not exist and COM3 holds the device, so three
  // records come back and the scan stops at Found. In the second case COM1 is missing and COM2
  // holds the wrong device, which ends the scan after two records.
  const Case cases[] = {
      {"device behind a silent port and a missing one",
       {{"COM1", silent}, {"COM3", {}}},
       1,
       {PortState::NoAnswer, PortState::Missing, PortState::Found}},
      {"something that is not a ZORVEL ends the scan",
       {{"COM2", other}},
       0,
       {PortState::Missing, PortState::NotZorvel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFolder folder;
    for (const auto& [port, cfg] : c.devices) folder.add(QString::fromLatin1(port), cfg);
    // Two independent sessions scan the same simulated folder, one recording and one not, so their
    // log lines can be compared.
    SimSession with, without;
    PortRecords tried;
    EXPECT_EQ(detect_device(with.s, with.w, &tried), c.result);
    // The port is closed before the second scan so that the same device is free to be found again.
    close_port(with.s);
    EXPECT_EQ(detect_device(without.s, without.w), c.result);
    close_port(without.s);
    EXPECT_EQ(with.w.lines(), without.w.lines()) << "the recording changes no log line";
    ASSERT_EQ(tried.size(), c.states.size());
    for (size_t i = 0; i < tried.size(); ++i) {
      // Records come in scan order, one per port tried: COM1, COM2, and so on.
      EXPECT_EQ(tried[i].name, QStringLiteral("COM%1").arg(i + 1));
      EXPECT_EQ(tried[i].state, c.states[i]) << i << ": " << port_state_name(tried[i].state);
    }
  }
}

TEST(DetectRecord, PortsThisUserMayNotOpenAreRecordedAsSuch) {
  if (!AsNobody::possible()) GTEST_SKIP() << "needs root to play an ordinary user";
  RootOnlyTty tty;
  SimFolder folder;
  ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
  link_in(folder.path(), "COM2", tty.path());
  SimSession t;
  PortRecords tried;
  {
    AsNobody nobody;
    ASSERT_TRUE(nobody.ok());
    EXPECT_EQ(detect_device(t.s, t.w, &tried), 0);
  }
  // No device answers anywhere, so the scan tries all nine ports and records each one. Only COM2
  // exists, and it is root-only.
  ASSERT_EQ(tried.size(), 9u);
  EXPECT_EQ(tried[1].state, PortState::Permission);
  // The other eight ports are Missing, so permission is the only reason nothing was found.
  EXPECT_TRUE(only_permission_denied(tried));
}

}  // namespace
}  // namespace lumo::test
