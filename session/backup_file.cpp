#include "session/backup_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace lumo {

namespace {

// Follows a chain of symbolic links by hand, so a link to a file that does not exist yet still
// names where the backup goes (realpath() would fail there).
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return path;
    std::string link(buf, size_t(n));
    if (link.empty() || link[0] != '/') {
      const size_t slash = path.rfind('/');
      link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
    path = std::move(link);
  }
  return path;
}

}  // namespace

BackupFile::BackupFile(const QString& target) {
  const QByteArray t = QFile::encodeName(target);
  if (t.isEmpty() || t.endsWith('/')) return;
  final_ = follow_links(t.toStdString());
  const size_t slash = final_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%d.%d.part", int(::getpid()), attempt);
    std::string name = dir + "." + base + suffix;
    // Mode 0666 under the umask, as a newly created backup file would have.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp_ = std::move(name);
      fd_ = fd;
      return;
    }
    if (errno != EEXIST) return;
  }
}

BackupFile::~BackupFile() { discard(); }

bool BackupFile::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::write(fd_, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

int BackupFile::release_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool BackupFile::commit() {
  if (temp_.empty()) return false;
  int fd = fd_;
  fd_ = -1;
  if (fd < 0) fd = ::open(temp_.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  // The file replaced keeps its permissions; a new one keeps those of its creation.
  struct stat old {};
  if (ok && ::stat(final_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  // The data must be on disk before they replace a good backup.
  if (ok) ok = ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp_.c_str(), final_.c_str()) == 0;
  if (!ok) {
    ::unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  temp_.clear();
  return true;
}

void BackupFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace lumo
