#pragma once
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

// An ordinary user for the permission cases: the tests run as root, which may open every tty.
// While an AsNobody lives, the process's effective user and group are "nobody" (every thread:
// the C library changes them together), so open() is refused what "nobody" may not open; the
// real user stays root and the destructor takes root back.
namespace lumo::test {

class AsNobody {
 public:
  static bool possible() { return ::getuid() == 0 && ::getpwnam("nobody") != nullptr; }
  AsNobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (::getuid() != 0 || !pw) return;
    saved_groups_ = ::getgroups(int(sizeof groups_ / sizeof groups_[0]), groups_);
    ok_ = ::setgroups(0, nullptr) == 0 && ::setegid(pw->pw_gid) == 0 && ::seteuid(pw->pw_uid) == 0;
  }
  ~AsNobody() {
    if (::seteuid(0) != 0 || ::setegid(0) != 0) ::abort();
    if (saved_groups_ >= 0) (void)::setgroups(size_t(saved_groups_), groups_);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  int saved_groups_ = -1;
  gid_t groups_[64] = {};
};

// A pseudo-terminal whose line only root may open (mode 0600, owned by root); the other end
// stays open while it lives.
class RootOnlyTty {
 public:
  RootOnlyTty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = QString::fromLocal8Bit(::ptsname(master_));
    ::chmod(::ptsname(master_), 0600);
  }
  ~RootOnlyTty() {
    if (master_ >= 0) ::close(master_);
  }
  RootOnlyTty(const RootOnlyTty&) = delete;
  RootOnlyTty& operator=(const RootOnlyTty&) = delete;
  QString path() const { return path_; }

 private:
  int master_ = -1;
  QString path_;
};

}  // namespace lumo::test
