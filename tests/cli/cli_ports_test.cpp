// Why no device was found, through the real command line: a working folder whose COM links each
// lead to one reason (a device file that is gone, a tty only root may open, a line another program
// holds, a simulator that stays silent, one that answers as another model), `detect` and `ports`
// in plain words and as JSON, as root and as an ordinary user.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cli_fixture.h"
#include "tests/common/as_nobody.h"

namespace lumo::cli::test {
namespace {

using lumo::test::AsNobody;
using lumo::test::RootOnlyTty;

// Another program holding a port as the port layer does (flock LOCK_EX, then TIOCEXCL): a child
// process named "port-holder" on a pseudo-terminal's line that anyone could otherwise open, until
// the destructor ends it.
class PortHolder {
 public:
  PortHolder() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0)
      return;
    path_ = QString::fromLocal8Bit(name);
    // Open to everyone: an ordinary user is kept out by the holder alone.
    ::chmod(name, 0666);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, "port-holder");
      // Only the line it holds: no copy of the test's other ports or simulator ends.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1]) ::close(fd);
      const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok =
          fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, TIOCEXCL) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd pf{ready[0], POLLIN, 0};
    char ok = 0;
    held_ = ::poll(&pf, 1, 20000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~PortHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  QString path() const { return path_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool held_ = false;
  QString path_;
};

// What one port of the table must show: its path in the folder ("" when it has none), its state,
// and the words its detail must hold.
struct Want {
  QString path;
  const char* state;
  QStringList says;
};

const QStringList kPermission = {
    QStringLiteral("permission denied"), QStringLiteral("the dialout group"),
    QStringLiteral("\"sudo adduser $USER dialout\""), QStringLiteral("log out and in again")};
const QString kOnlyPermission = QStringLiteral(
    "Every port that exists refused you: join the dialout group (sudo adduser $USER dialout), "
    "then log out and in again.");

class PortReasons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.isValid());
    // An ordinary user must reach the links.
    ASSERT_EQ(::chmod(QFile::encodeName(work_.path()).constData(), 0755), 0);
  }

  QString port(int n) const { return work_.filePath(QStringLiteral("COM%1").arg(n)); }
  void link(int n, const QString& target) {
    ASSERT_TRUE(QFile::link(target, port(n))) << port(n).toStdString();
  }
  // A device file that is gone: the link stays, as when an adapter is unplugged.
  void dangling(int n) { link(n, work_.filePath(QStringLiteral("gone-tty"))); }

  // A simulator on COMn with `faults`; `open_to_all` lets an ordinary user open its line.
  sim::SerialLine& device(int n, sim::Faults faults, bool open_to_all = false) {
    sim::DeviceConfig cfg;
    cfg.faults = faults;
    lines_.push_back(std::make_unique<sim::SerialLine>(cfg, kSpeedup));
    sim::SerialLine& line = *lines_.back();
    QString error;
    EXPECT_TRUE(line.start(work_.path(), QStringLiteral("COM%1").arg(n), &error))
        << error.toStdString();
    if (open_to_all) ::chmod(QFile::encodeName(line.tty_path()).constData(), 0666);
    return line;
  }

  // lumo27kq-cli in the working folder; as "nobody" (no supplementary group) when `as_user`.
  Outcome run(QStringList args, bool as_user) const {
    args << QStringLiteral("--speedup") << kSpeed;
    if (!as_user) return run_piped(work_.path(), args);
    // A copy in the working folder: the build tree may lie where "nobody" cannot reach it (a
    // checkout under /root, say).
    const QString cli = work_.filePath(QStringLiteral("lumo27kq-cli"));
    if (!QFile::exists(cli)) {
      EXPECT_TRUE(QFile::copy(QStringLiteral(LUMO_CLI_BINARY), cli));
      ::chmod(QFile::encodeName(cli).constData(), 0755);
    }
    QProcess p;
    p.setWorkingDirectory(work_.path());
    p.setChildProcessModifier([] { ::setsid(); });
    p.start(QStringLiteral("setpriv"),
            QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                        QStringLiteral("--clear-groups"), cli} +
                args);
    p.closeWriteChannel();
    Outcome o;
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished();
      return o;
    }
    o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = p.readAllStandardOutput();
    o.err = p.readAllStandardError();
    return o;
  }

  // `detect --json` reports `want`, then plain `detect` prints the same table: both exit 2 with
  // the connection-error message. The plain run's standard error.
  QString detected(const std::vector<Want>& want, bool as_user) const;

  QTemporaryDir work_;
  std::vector<std::unique_ptr<sim::SerialLine>> lines_;
};

QJsonObject parsed(const Outcome& o) {
  QJsonParseError e{};
  const QJsonDocument d = QJsonDocument::fromJson(o.out, &e);
  EXPECT_EQ(e.error, QJsonParseError::NoError) << o.out.constData() << o.err.constData();
  return d.object();
}

// The "ports" array field by field against the nine wanted ports.
void expect_ports(const QJsonValue& got, const std::vector<Want>& want) {
  ASSERT_TRUE(got.isArray()) << got.toVariant().toString().toStdString();
  const QJsonArray ports = got.toArray();
  ASSERT_EQ(ports.size(), 9);
  ASSERT_EQ(want.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    const QJsonObject p = ports[i].toObject();
    const Want& w = want[size_t(i)];
    const QString name = QStringLiteral("COM%1").arg(i + 1);
    SCOPED_TRACE(name.toStdString());
    QStringList keys = p.keys();
    keys.sort();
    EXPECT_EQ(keys, QStringList({"detail", "name", "path", "state"}));
    EXPECT_EQ(p.value("name"), QJsonValue(name));
    EXPECT_EQ(p.value("path"), w.path.isEmpty() ? QJsonValue() : QJsonValue(w.path));
    EXPECT_EQ(p.value("state"), QJsonValue(QString::fromLatin1(w.state)));
    ASSERT_TRUE(p.value("detail").isString());
    const QString detail = p.value("detail").toString();
    for (const QString& s : w.says) EXPECT_TRUE(detail.contains(s)) << detail.toStdString();
  }
}

// The plain line of each port, as the JSON of the same table describes it; `listed` says which
// ports have a line at all.
void expect_lines(const QString& text, const QJsonArray& ports,
                  const std::function<bool(const QJsonObject&)>& listed) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (const QJsonValue& v : ports) {
    const QJsonObject p = v.toObject();
    const QString name = p.value("name").toString();
    const QString line =
        QStringLiteral("%1  %2  %3")
            .arg(name, p.value("path").isNull() ? QStringLiteral("-") : p.value("path").toString(),
                 p.value("detail").toString());
    EXPECT_EQ(lines.count(line), listed(p) ? 1 : 0) << line.toStdString() << "\n"
                                                    << text.toStdString();
  }
}

// Detection lists every port with a device file, present or gone; a name without one is left out.
bool has_file(const QJsonObject& p) { return !p.value("path").isNull(); }

QString PortReasons::detected(const std::vector<Want>& want, bool as_user) const {
  const Outcome json = run({QStringLiteral("detect"), QStringLiteral("--json")}, as_user);
  EXPECT_EQ(json.code, 2) << json.text().toStdString();
  const QJsonObject got = parsed(json);
  EXPECT_EQ(got.value("result"), QJsonValue("not_found"));
  EXPECT_EQ(got.value("exit_code"), QJsonValue(2));
  EXPECT_EQ(got.value("port"), QJsonValue());
  expect_ports(got.value("ports"), want);

  const Outcome plain = run({QStringLiteral("detect")}, as_user);
  EXPECT_EQ(plain.code, 2);
  const QString err = QString::fromUtf8(plain.err);
  EXPECT_TRUE(err.contains(printed(msg::port_not_found))) << err.toStdString();
  expect_lines(err, got.value("ports").toArray(), has_file);
  return err;
}

// The ports after the last one a test sets up: names with no device at all.
std::vector<Want> padded(std::vector<Want> want) {
  while (want.size() < 9) want.push_back({{}, "missing", {QStringLiteral("no serial port")}});
  return want;
}

// One port per reason, as root: the scan tries them in order and stops at the one that answered
// as something else; the port after it was not asked.
TEST_F(PortReasons, DetectNamesTheReasonOfEachPort) {
  dangling(1);
  PortHolder holder;
  ASSERT_TRUE(holder.held());
  link(2, holder.path());
  sim::Faults silent;
  silent.silent = true;
  sim::Faults other;
  other.model_mismatch = true;
  device(3, silent);
  device(4, other);
  RootOnlyTty tty;
  link(5, tty.path());

  const QString held_by =
      QStringLiteral("in use by another program: port-holder (pid %1)").arg(holder.pid());
  const std::vector<Want> want = padded({
      {port(1), "missing", {QStringLiteral("the device file is missing"), std::strerror(ENOENT)}},
      {port(2), "busy", {held_by}},
      {port(3), "no_answer", {QStringLiteral("nothing answered")}},
      {port(4), "not_zorvel", {QStringLiteral("not a ZORVEL 2700KQ")}},
      {port(5), "free", {QStringLiteral("not asked")}},
  });

  const QString err = detected(want, false);
  // Not only permission failed: the fix for it is not said.
  EXPECT_FALSE(err.contains(kOnlyPermission));
}

// The same reasons for an ordinary user: the root-only tty is refused with the fix named, the
// held line is busy though its holder cannot be read from /proc, and one permission failure among
// others does not make the "every port refused you" line.
TEST_F(PortReasons, AnOrdinaryUserIsToldWhatStoppedEachPort) {
  if (!AsNobody::possible()) GTEST_SKIP() << "needs root and the user nobody";
  dangling(1);
  RootOnlyTty tty;
  link(2, tty.path());
  PortHolder holder;
  ASSERT_TRUE(holder.held());
  link(3, holder.path());
  sim::Faults silent;
  silent.silent = true;
  sim::Faults noise;
  noise.noise = true;
  device(4, silent, true);
  device(5, noise, true);

  const std::vector<Want> want = padded({
      {port(1), "missing", {QStringLiteral("the device file is missing")}},
      {port(2), "permission", kPermission},
      {port(3),
       "busy",
       {QStringLiteral("in use by another program (which one cannot be read from /proc)")}},
      {port(4), "no_answer", {QStringLiteral("nothing answered")}},
      {port(5), "not_zorvel", {QStringLiteral("not a ZORVEL 2700KQ")}},
  });
  // Two runs on the same lines: the first left none of them shut to this user.
  const QString err = detected(want, true);
  EXPECT_FALSE(err.contains(kOnlyPermission)) << err.toStdString();
}

// Every port that exists refused this user: each line names the fix, and so does one line more.
// `ports` says the same of each, in both forms.
TEST_F(PortReasons, WhenOnlyPermissionStoppedThemTheFixIsSaidOnce) {
  if (!AsNobody::possible()) GTEST_SKIP() << "needs root and the user nobody";
  RootOnlyTty first, second;
  link(1, first.path());
  dangling(2);
  link(3, second.path());
  const std::vector<Want> want = padded({
      {port(1), "permission", kPermission},
      {port(2), "missing", {QStringLiteral("the device file is missing")}},
      {port(3), "permission", kPermission},
  });

  const QString err = detected(want, true);
  EXPECT_EQ(err.count(kOnlyPermission), 1) << err.toStdString();

  const Outcome table = run({QStringLiteral("ports"), QStringLiteral("--json")}, true);
  EXPECT_EQ(table.code, 0) << table.text().toStdString();
  const QJsonObject listed = parsed(table);
  EXPECT_EQ(listed.value("command"), QJsonValue("ports"));
  EXPECT_EQ(listed.value("result"), QJsonValue("done"));
  expect_ports(listed.value("ports"), want);
  const Outcome lines = run({QStringLiteral("ports")}, true);
  EXPECT_EQ(lines.code, 0);
  expect_lines(QString::fromUtf8(lines.out), listed.value("ports").toArray(),
               [](const QJsonObject&) { return true; });
}

// `ports` opens each port only to look at it: the simulators behind the links receive nothing,
// and what it reports of each is what it can know without asking.
TEST_F(PortReasons, PortsListsTheTableAndSendsNothing) {
  dangling(1);
  PortHolder holder;
  ASSERT_TRUE(holder.held());
  link(2, holder.path());
  sim::Faults silent;
  silent.silent = true;
  sim::Faults other;
  other.model_mismatch = true;
  sim::SerialLine& quiet = device(3, silent);
  sim::SerialLine& wrong = device(4, other);
  sim::SerialLine& good = device(6, {});
  RootOnlyTty tty;
  link(7, tty.path());

  const QString free = QStringLiteral("present and free (not asked)");
  const std::vector<Want> want = padded({
      {port(1), "missing", {QStringLiteral("the device file is missing")}},
      {port(2),
       "busy",
       {QStringLiteral("in use by another program: port-holder (pid %1)").arg(holder.pid())}},
      {port(3), "free", {free}},
      {port(4), "free", {free}},
      {{}, "missing", {QStringLiteral("no serial port")}},
      {port(6), "free", {free}},
      {port(7), "free", {free}},
  });
  const Outcome json = run({QStringLiteral("ports"), QStringLiteral("--json")}, false);
  EXPECT_EQ(json.code, 0) << json.text().toStdString();
  const QJsonObject got = parsed(json);
  EXPECT_EQ(got.value("command"), QJsonValue("ports"));
  EXPECT_EQ(got.value("transport"), QJsonValue());
  EXPECT_EQ(got.value("result"), QJsonValue("done"));
  EXPECT_EQ(got.value("exit_code"), QJsonValue(0));
  expect_ports(got.value("ports"), want);

  const Outcome plain = run({QStringLiteral("ports")}, false);
  EXPECT_EQ(plain.code, 0);
  const QString out = QString::fromUtf8(plain.out);
  EXPECT_EQ(out.count(QLatin1Char('\n')), 9) << out.toStdString();
  expect_lines(out, got.value("ports").toArray(), [](const QJsonObject&) { return true; });

  for (sim::SerialLine* line : {&quiet, &wrong, &good}) {
    line->wait_turn();
    EXPECT_TRUE(line->received().empty()) << line->link_path().toStdString();
  }
}

}  // namespace
}  // namespace lumo::cli::test
