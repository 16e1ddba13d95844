/*
 * Tells why a serial port name can or cannot be used: probe_port stats and opens the device with
 * the same flags the port is opened with, maps the errno or lock result to a PortState, and for a
 * busy port asks port_holders for the processes holding it. No descriptor outlives probe_port, so
 * its shared lock is released before the result is returned.
 */
#include "serial/port_probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumo {

namespace {

QString error_text(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// The group whose members may open the device file: its own group when that has read and write,
// else "dialout", the usual owner of serial ports.
QString port_group(const QByteArray& path) {
  struct stat st {};
  // A group id of 0 is never offered, nor a group without both read and write; either case, or a
  // failed getgrgid, falls back to "dialout".
  if (::stat(path.constData(), &st) == 0 && st.st_gid != 0 &&
      (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    if (const group* g = ::getgrgid(st.st_gid)) return QString::fromLocal8Bit(g->gr_name);
  }
  return QStringLiteral("dialout");
}

}  // namespace

const char* port_state_name(PortState state) {
  switch (state) {
    case PortState::Missing:
      return "missing";
    case PortState::Permission:
      return "permission";
    case PortState::Busy:
      return "busy";
    case PortState::NoAnswer:
      return "no_answer";
    case PortState::NotZorvel:
      return "not_zorvel";
    case PortState::Found:
      return "found";
    case PortState::Free:
      return "free";
  }
  // Reached only for a value outside the enumerators.
  return "missing";
}

QStringList port_holders(const QString& path) {
  QStringList out;
  const QString target = QFileInfo(path).canonicalFilePath();
  // An unresolvable path, such as a missing device, gives an empty list without scanning /proc.
  if (target.isEmpty()) return out;
  const QDir proc(QStringLiteral("/proc"));
  const pid_t self = ::getpid();
  for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const int n = pid.toInt(&numeric);
    if (!numeric || n == self) continue;
    const QDir fds(proc.filePath(pid + QStringLiteral("/fd")));
    // Descriptor entries are symbolic links, listed through QDir::System; fd directories this user
    // may not read simply list nothing.
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
      if (QFile::symLinkTarget(fds.filePath(fd)) != target) continue;
      QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
      QString name = comm.open(QIODevice::ReadOnly)
                         ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                         : QStringLiteral("?");
      out << QStringLiteral("%1 (pid %2)").arg(name, pid);
      // One match is enough: each process appears once however many descriptors it holds.
      break;
    }
  }
  return out;
}

PortRecord probe_port(const QString& name, const QString& path) {
  PortRecord r;
  r.name = name;
  r.path = path;
  if (path.isEmpty()) {
    r.state = PortState::Missing;
    r.detail = QStringLiteral("no serial port");
    return r;
  }
  const QByteArray p = QFile::encodeName(path);
  struct stat st {};
  if (::stat(p.constData(), &st) != 0) {
    const int e = errno;
    // EACCES from stat means a directory on the path is closed to this user, so it is reported as
    // a permission problem rather than a missing device.
    r.state = e == EACCES ? PortState::Permission : PortState::Missing;
    r.detail = error_text(e);
    if (e == EACCES) r.group = port_group(p);
    return r;
  }
  const int fd = ::open(p.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    r.detail = error_text(e);
    if (e == EACCES || e == EPERM) {
      r.state = PortState::Permission;
      r.group = port_group(p);
    } else if (e == EBUSY) {
      r.state = PortState::Busy;
    } else if (e == ENOENT || e == ENXIO || e == ENODEV) {
      r.state = PortState::Missing;
    } else {
      r.state = PortState::NotZorvel;
    }
  } else {
    // A shared lock is enough to see an exclusive one; it goes with the descriptor.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      r.state = PortState::Busy;
      r.detail = QStringLiteral("locked by another program");
    } else {
      termios t{};
      // tcgetattr fails on a device that is not a terminal, which makes it NotZorvel with no
      // settings touched.
      r.state = ::tcgetattr(fd, &t) == 0 ? PortState::Free : PortState::NotZorvel;
      if (r.state == PortState::NotZorvel) r.detail = QStringLiteral("not a serial line");
    }
    ::close(fd);
  }
  if (r.state == PortState::Busy) {
    const QStringList holders = port_holders(path);
    r.holder = holders.join(QStringLiteral(", "));
  }
  return r;
}

// Missing ports are ignored; any other state than Permission makes it false, and an empty or
// all-Missing list is false too, e.g. {Missing, Permission} is true, {Permission, Free} is false.
bool only_permission_denied(const PortRecords& ports) {
  bool any = false;
  for (const PortRecord& p : ports) {
    if (p.state == PortState::Missing) continue;
    if (p.state != PortState::Permission) return false;
    any = true;
  }
  return any;
}

}  // namespace lumo
