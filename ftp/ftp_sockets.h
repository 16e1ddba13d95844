#pragma once
#include <QString>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

// Small helpers the client's control and data channels share; internal to ftp/.

namespace lumo::ftp_sockets {

inline int64_t real_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline QString errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

// Wakes every wait on `fd` from another thread without closing it (its number stays taken).
inline void shut(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace lumo::ftp_sockets
