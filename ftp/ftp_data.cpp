// The client's data channel: the active-mode data connection, downloads, uploads, and the
// count of what has left this end.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ftp/ftp_address.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_frame.h"
#include "ftp/ftp_sockets.h"
#include "session/backup_file.h"

namespace lumo {

using namespace ftp_sockets;
using ftp_address::unsafe_text;
using ftp_address::utf8;

bool FtpClient::open_data(const std::string& line, FtpReply& final_reply, bool& have_final) {
  have_final = false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(ctl_fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    fail_quiet(EAFNOSUPPORT, QStringLiteral("active mode needs an IPv4 control connection"));
    return false;
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    fail_socket(errno, QStringLiteral("opening the data port"));
    return false;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    listen_fd_ = lfd;
  }
  local.sin_port = 0;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(lfd, 1) != 0 ||
      (len = sizeof local, ::getsockname(lfd, reinterpret_cast<sockaddr*>(&local), &len)) != 0) {
    fail_socket(errno, QStringLiteral("opening the data port"));
    return false;
  }
  FtpReply reply;
  if (!command(ftp_address::port_command(local), reply)) return false;
  if (reply.code < 200 || reply.code >= 300) {
    fail_reply(reply);
    return false;
  }
  if (!send_line(line, QString::fromUtf8(line.data(), qsizetype(line.size())))) return false;

  // The server may connect before or after its preliminary reply, and a short file may be
  // done, final reply included, before the data connection is even accepted.
  bool first = true;
  bool preliminary = false;
  bool accepted = false;
  int64_t dl = deadline(TimeOut);
  for (;;) {
    FtpReply r;
    FtpReplyReader::Result res;
    while ((res = take_reply(r)) == FtpReplyReader::Result::Reply) {
      if (first) {
        keep_reply_line(r);
        first = false;
      }
      if (r.preliminary()) {
        preliminary = true;
      } else if (r.refused()) {
        fail_reply(r);
        return false;
      } else {
        final_reply = r;
        have_final = true;
      }
    }
    if (res == FtpReplyReader::Result::Malformed) return false;
    if (accepted && (preliminary || have_final)) return true;
    short rev_listen = 0, rev_ctl = 0;
    Wait w = accepted ? wait_fd(ctl_fd_, POLLIN, dl, -1, &rev_ctl)
                      : wait_fd(lfd, POLLIN, dl, ctl_fd_, &rev_listen, &rev_ctl);
    if (!wait_ok(w, QStringLiteral("opening the data connection"))) {
      if (w == Wait::Aborted) {
        abort_data(have_final);
      } else {
        lost_control();
      }
      return false;
    }
    if (!accepted && rev_listen) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int dfd =
          ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (dfd >= 0) {
        // Only the server itself may deliver or take the file.
        if (peer.sin_family != AF_INET || !ftp_address::same_host(peer, ctl_peer_)) {
          ::close(dfd);
        } else {
          std::lock_guard<std::mutex> l(mu_);
          data_fd_ = dfd;
          close_fd(listen_fd_);
          accepted = true;
        }
      }
    }
    if (rev_ctl && !receive_control()) return false;
  }
}

bool FtpClient::end_transfer(FtpReply& final_reply, bool have_final, int timeout_ms) {
  {
    std::lock_guard<std::mutex> l(mu_);
    close_fd(data_fd_);
  }
  if (!have_final) {
    do {
      if (!read_reply(final_reply, timeout_ms)) return false;
    } while (final_reply.preliminary());
  }
  if (final_reply.refused()) {
    fail_reply(final_reply);
    return false;
  }
  return true;
}

// The data connection closes, then "ABOR". A server answers it with 426 and 226 while the
// transfer ran, or first completes the transfer the closed connection ended (226) and then
// answers ABOR on its own (225 or 226); every such reply is read so the next command pairs with
// its own reply. Nothing is sent after a stop or close_at_once().
void FtpClient::abort_data(bool have_final) {
  {
    Locked l(*this);
    enter(l, FtpState::Command);  // the transfer is over; kept Cancelled when it was cancelled
    close_fd(data_fd_);
    close_fd(listen_fd_);
  }
  if (state_ == FtpState::Cancelled || stop_requested()) return;
  FtpError kept = error_;
  Quiet quiet(*this);
  struct Restore {
    FtpClient& c;
    FtpError& e;
    ~Restore() { c.error_ = e; }
  } restore{*this, kept};
  FtpReply reply;
  if (!command("ABOR", reply)) return;
  if (reply.refused() || (reply.code == 226 && !have_final)) {
    FtpReply more;
    int64_t dl = deadline(reply.refused() ? TimeOut : 1000);
    for (;;) {
      FtpReplyReader::Result r = take_reply(more);
      if (r != FtpReplyReader::Result::NeedMore) break;
      short rev = 0;
      Wait w = wait_fd(ctl_fd_, POLLIN, dl, -1, &rev);
      if (w == Wait::TimedOut) {
        if (reply.refused()) lost_control();
        break;
      }
      if (w != Wait::Ready) break;
      if (!receive_control()) break;
    }
  }
}

// After a failed send or receive: the server's refusal, if it sends one, is the better reason.
void FtpClient::keep_send_error(FtpReply& final_reply, bool have_final) {
  FtpError kept = error_;
  Quiet quiet(*this);
  bool ok = end_transfer(final_reply, have_final, TimeOut);
  if (ok || error_.number < 400) error_ = kept;
}

// A stop, close_at_once() or abort_transfer() seen between two chunks: the reason is kept, and
// an abort also ends the transfer on the server ("ABOR"). True when the transfer must end.
bool FtpClient::halted(bool have_final) {
  const FtpState now = state_.load();
  const Wait w = stop_requested()             ? Wait::Stopped
                 : now == FtpState::Cancelled ? Wait::Cancelled
                 : now == FtpState::Aborting  ? Wait::Aborted
                                              : Wait::Ready;
  if (w == Wait::Ready) return false;
  wait_ok(w, QString());
  if (w == Wait::Aborted) abort_data(have_final);
  return true;
}

// Bytes that have left this end: handed to the kernel, less what it still holds unsent or
// unacknowledged. On loopback megabytes fit into the socket buffers; counting them as sent would
// hide a server that stopped reading.
void FtpClient::note_sent(int64_t handed) {
  int queued = 0;
  if (::ioctl(data_fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const int64_t left = handed - std::min<int64_t>(queued, handed);
  if (left > bytes_sent_.load()) bytes_sent_ = left;
}

bool FtpClient::download(const QString& remote_name, const QString& local_path) {
  Op op(*this, FtpState::Command, true);
  if (!op.ok) return fail_op(kFtpDownload);
  if (unsafe_text(remote_name) || remote_name.isEmpty()) {
    fail_quiet(EINVAL, QStringLiteral("remote name is empty or holds a line break"));
    return fail_op(kFtpDownload);
  }
  errno = 0;
  BackupFile file(local_path);
  if (!file.created()) {
    const int err = errno ? errno : EINVAL;
    fail_quiet(err, QStringLiteral("cannot create %1: %2").arg(local_path, errno_text(err)));
    return fail_op(kFtpDownload);
  }
  {
    Locked l(*this);
    bytes_total_ = 0;
    enter(l, FtpState::Receiving);
  }
  FtpReply final_reply;
  bool have_final = false;
  if (!open_data("RETR " + utf8(remote_name), final_reply, have_final)) {
    return fail_op(kFtpDownload);
  }
  std::vector<char> buf(kChunk);
  int64_t dl = deadline(TimeOut);
  for (;;) {
    ssize_t n = ::recv(data_fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      if (!file.write(buf.data(), size_t(n))) {
        const int err = errno;
        fail_quiet(err, QStringLiteral("cannot write %1: %2").arg(local_path, errno_text(err)));
        abort_data(have_final);
        return fail_op(kFtpDownload);
      }
      bytes_total_ += n;
      if (events.OnPacketRecvd) events.OnPacketRecvd();
      dl = deadline(TimeOut);
      maybe_pump();
      if (halted(have_final)) return fail_op(kFtpDownload);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait w = wait_fd(data_fd_, POLLIN, dl);
      if (w == Wait::Ready) continue;
      wait_ok(w, QStringLiteral("receiving the file"));
      if (w != Wait::Cancelled && w != Wait::Stopped) abort_data(have_final);
      return fail_op(kFtpDownload);
    }
    int err = errno;
    if (stop_requested()) {
      fail_stopped();
    } else if (state_ == FtpState::Cancelled) {
      fail_quiet(ECANCELED, QStringLiteral("connection closed at once"));
    } else {
      fail_socket(err, QStringLiteral("receiving the file"));
      keep_send_error(final_reply, have_final);
    }
    return fail_op(kFtpDownload);
  }
  if (!end_transfer(final_reply, have_final, TimeOut)) return fail_op(kFtpDownload);
  if (!file.commit()) {
    const int err = errno;
    fail_quiet(err, QStringLiteral("cannot save %1: %2").arg(local_path, errno_text(err)));
    return fail_op(kFtpDownload);
  }
  return succeed(kFtpDownload);
}

// Hands the file to the data connection. The time-out counts device time without progress of
// the bytes that left this end, so a server that reads slowly keeps the transfer alive.
bool FtpClient::send_file(int fd, const QString& local_path, FtpReply& final_reply,
                          bool have_final) {
  bool use_sendfile = true;
  std::vector<char> buf;
  size_t buf_len = 0, buf_off = 0;
  off_t offset = 0;
  int64_t handed = 0;
  int64_t seen = 0;
  int64_t dl = deadline(UploadTimeOut);
  for (;;) {
    if (halted(have_final)) return false;
    ssize_t n;
    if (use_sendfile) {
      n = ::sendfile(data_fd_, fd, &offset, kChunk);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        if (::lseek(fd, offset, SEEK_SET) < 0) {
          fail_quiet(errno, QStringLiteral("cannot read %1").arg(local_path));
          abort_data(have_final);
          return false;
        }
        buf.resize(kChunk);
        continue;
      }
      if (n == 0) break;
    } else {
      if (buf_off == buf_len) {
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          fail_quiet(errno,
                     QStringLiteral("cannot read %1: %2").arg(local_path, errno_text(errno)));
          abort_data(have_final);
          return false;
        }
        if (r == 0) break;
        buf_len = size_t(r);
        buf_off = 0;
      }
      n = ::send(data_fd_, buf.data() + buf_off, buf_len - buf_off, MSG_NOSIGNAL);
      if (n > 0) buf_off += size_t(n);
    }
    if (n > 0) {
      handed += n;
      note_sent(handed);
      dl = deadline(UploadTimeOut);
      maybe_pump();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Short waits, so the count follows the server while the buffers are full.
      Wait w = wait_fd(data_fd_, POLLOUT, std::min(dl, real_now_ms() + kSliceMs));
      if (w != Wait::TimedOut && w != Wait::Failed) continue;  // a halt is seen at the top
      if (w == Wait::TimedOut) {
        note_sent(handed);
        if (bytes_sent_.load() != seen) {
          seen = bytes_sent_.load();
          dl = deadline(UploadTimeOut);
        }
        if (real_now_ms() < dl) {
          maybe_pump();
          continue;
        }
      }
      wait_ok(w, QStringLiteral("sending the file"));
      abort_data(have_final);
      return false;
    }
    int err = errno;
    if (stop_requested() || state_ == FtpState::Cancelled) continue;  // the top reports it
    // The server closed the data connection early; its reply, if any, says why.
    fail_socket(err, QStringLiteral("sending the file"));
    keep_send_error(final_reply, have_final);
    return false;
  }
  return drain_sent(handed, have_final);
}

// The whole file is handed over: waits until the kernel holds none of it, so bytes_sent()
// reaches the total only once the server has taken every byte. Ends early when the server
// closes the data connection or replies (end_transfer() reads why); fails after UploadTimeOut
// without progress.
bool FtpClient::drain_sent(int64_t handed, bool have_final) {
  int64_t seen = bytes_sent_.load();
  int64_t dl = deadline(UploadTimeOut);
  for (;;) {
    note_sent(handed);
    if (bytes_sent_.load() >= handed) return true;
    if (bytes_sent_.load() != seen) {
      seen = bytes_sent_.load();
      dl = deadline(UploadTimeOut);
    }
    Wait w = wait_fd(data_fd_, POLLRDHUP, std::min(dl, real_now_ms() + kSliceMs), ctl_fd_);
    if (w == Wait::Ready) return true;
    if (w == Wait::TimedOut && real_now_ms() < dl) {
      maybe_pump();
      continue;
    }
    if (halted(have_final)) return false;
    wait_ok(w, QStringLiteral("sending the file"));
    abort_data(have_final);
    return false;
  }
}

bool FtpClient::upload(const QString& local_path, const QString& remote_name) {
  Op op(*this, FtpState::Command, true);
  if (!op.ok) return fail_op(kFtpUpload);
  if (unsafe_text(remote_name) || remote_name.isEmpty()) {
    fail_quiet(EINVAL, QStringLiteral("remote name is empty or holds a line break"));
    return fail_op(kFtpUpload);
  }
  QByteArray path = local_path.toLocal8Bit();
  int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(fd);
    fail_quiet(err, QStringLiteral("cannot read %1: %2").arg(local_path, errno_text(err)));
    return fail_op(kFtpUpload);
  }
  struct File {
    int fd;
    ~File() { ::close(fd); }
  } file{fd};
  {
    Locked l(*this);
    bytes_total_ = int64_t(st.st_size);
    bytes_sent_ = 0;
    ++uploads_started_;
    enter(l, FtpState::Sending);
  }
  FtpReply final_reply;
  bool have_final = false;
  if (!open_data("STOR " + utf8(remote_name), final_reply, have_final) ||
      !send_file(fd, local_path, final_reply, have_final) ||
      !end_transfer(final_reply, have_final, UploadTimeOut))
    return fail_op(kFtpUpload);
  return succeed(kFtpUpload);
}

}  // namespace lumo
