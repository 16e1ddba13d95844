// The client's control channel: connecting and logging in, commands and their replies read by
// the one reply reader, and ending the session.
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "ftp/ftp_address.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_frame.h"
#include "ftp/ftp_sockets.h"

namespace lumo {

using namespace ftp_sockets;
using ftp_address::unsafe_text;
using ftp_address::utf8;

// ---- commands and replies ------------------------------------------------------------------

bool FtpClient::send_line(const std::string& line, const QString& shown) {
  // After a stop nothing more goes to the server.
  if (stop_requested()) {
    // A stop ends the call before anything is written, so no command goes out once a stop has been
    // requested.
    fail_stopped();
    return false;
  }
  // The status line shows the text in shown rather than the raw line, which lets command() hide a
  // password.
  status(shown);
  std::string out = line + "\r\n";
  size_t done = 0;
  // One deadline covers the whole line, so partial sends do not extend it. A slow socket can use
  // at most TimeOut in total.
  int64_t dl = deadline(TimeOut);
  while (done < out.size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE here instead of raising SIGPIPE.
    ssize_t n = ::send(ctl_fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking. A full send buffer waits for POLLOUT until the shared deadline,
    // then retries the rest from offset done.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ok(wait_fd(ctl_fd_, POLLOUT, dl), QStringLiteral("sending a command"))) {
        lost_control();
        return false;
      }
      continue;
    }
    // A send that returns 0 without an error is treated as a broken pipe.
    int err = n < 0 ? errno : EPIPE;
    // close_at_once() and a stop shut the socket, so a failure after them is reported as that
    // cause and not as a socket error.
    if (stop_requested()) {
      fail_stopped();
    } else if (state_ == FtpState::Cancelled) {
      fail_quiet(ECANCELED, QStringLiteral("connection closed at once"));
    } else {
      fail_socket(err, QStringLiteral("sending a command"));
    }
    lost_control();
    return false;
  }
  return true;
}

// Reads what the control connection holds into the reader; false (control lost) on an error.
bool FtpClient::receive_control() {
  // Each call reads at most one 4096-byte chunk and returns. read_reply() loops around it until a
  // whole reply is buffered.
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(ctl_fd_, buf, sizeof buf, 0);
    if (n > 0) {
      reader_.feed(buf, size_t(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet is not a failure. The caller waits for POLLIN again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // recv() returning 0 is the server's orderly close, so it is reported as ECONNRESET.
    int err = n < 0 ? errno : ECONNRESET;
    if (stop_requested()) {
      fail_stopped();
    } else if (state_ == FtpState::Cancelled) {
      fail_quiet(ECANCELED, QStringLiteral("connection closed at once"));
    } else if (n == 0) {
      fail_socket(ECONNRESET, QStringLiteral("the server closed the control connection"));
    } else {
      fail_socket(err, QStringLiteral("reading the server's reply"));
    }
    lost_control();
    return false;
  }
}

// One buffered reply, if whole: Reply, NeedMore, or Malformed (then the control is lost).
FtpReplyReader::Result FtpClient::take_reply(FtpReply& reply) {
  FtpReplyReader::Result r = reader_.next(reply);
  if (r == FtpReplyReader::Result::Reply) {
    // Every line of a multi-line reply goes to the status output, as Latin-1, since reply bytes
    // need not be valid UTF-8.
    for (const std::string& line : reply.lines)
      status(QString::fromLatin1(line.data(), qsizetype(line.size())));
  } else if (r == FtpReplyReader::Result::Malformed) {
    fail_socket(EPROTO, QStringLiteral("malformed reply from the server"));
    lost_control();
  }
  return r;
}

bool FtpClient::read_reply(FtpReply& reply, int timeout_ms) {
  // The deadline is fixed once for the whole reply, so replies trickling in slowly still fail
  // after timeout_ms.
  int64_t dl = deadline(timeout_ms);
  for (;;) {
    FtpReplyReader::Result r = take_reply(reply);
    if (r == FtpReplyReader::Result::Reply) return true;
    if (r == FtpReplyReader::Result::Malformed) return false;
    // A reply that never came leaves the pairing of commands and replies unknown.
    if (!wait_ok(wait_fd(ctl_fd_, POLLIN, dl), QStringLiteral("waiting for the server's reply"))) {
      lost_control();
      return false;
    }
    if (!receive_control()) return false;
  }
}

bool FtpClient::command(const std::string& line, FtpReply& reply, int timeout_ms) {
  // rfind at position 0 is a prefix test. For example, "PASS secret" is shown as "PASS ****",
  // while "USER bob" is shown as is.
  QString shown = line.rfind("PASS ", 0) == 0
                      ? QStringLiteral("PASS ****")
                      : QString::fromUtf8(line.data(), qsizetype(line.size()));
  if (!send_line(line, shown)) return false;
  // A negative timeout_ms stands for the default TimeOut.
  if (!read_reply(reply, timeout_ms < 0 ? TimeOut : timeout_ms)) return false;
  keep_reply_line(reply);
  return true;
}

bool FtpClient::simple_command(const std::string& line, int kind) {
  FtpReply reply;
  if (!command(line, reply)) return fail_op(kind);
  // A 1xx reply, such as 150, only announces work. The call then blocks for one more reply with
  // the full TimeOut.
  if (reply.preliminary()) {
    // The server promises a second reply; it is the one that tells the outcome.
    FtpReply final_reply;
    if (!read_reply(final_reply, TimeOut)) return fail_op(kind);
    // Only the code and first line are replaced. The lines of the preliminary reply stay in reply.
    reply.code = final_reply.code;
    reply.first_line = final_reply.first_line;
  }
  if (reply.refused()) {
    fail_reply(reply);
    return fail_op(kind);
  }
  return succeed(kind);
}

// ---- connecting ----------------------------------------------------------------------------

bool FtpClient::resolve(const std::string& host, uint16_t port, int64_t dl, addrinfo** out) {
  // The port is passed as a decimal service string, for example 21 becomes "21", which
  // AI_NUMERICSERV accepts without a lookup.
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first try accepts only a numeric address, so a literal such as an IPv4 dotted quad
  // resolves at once without blocking.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, out);
  if (rc == 0) return true;
  // Any error other than "not a numeric host" means the text is neither a number nor worth a name
  // lookup.
  if (rc != EAI_NONAME) {
    fail_socket(EINVAL, QStringLiteral("bad host address"));
    return false;
  }
  // A name: the lookup may take long, so it runs on a helper thread while this one pumps. A
  // lookup given up on frees its own result.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  // The shared_ptr keeps the Lookup alive for the detached thread even after resolve() has
  // returned.
  auto job = std::make_shared<Lookup>();
  std::thread([job, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard<std::mutex> l(job->mu);
    // abandoned is read under the same mutex it is set under. The thread therefore either frees
    // its own result or hands it over, never both.
    if (job->abandoned) {
      if (res) ::freeaddrinfo(res);
    } else {
      job->rc = rc;
      job->res = res;
    }
    job->done = true;
    job->cv.notify_all();
  }).detach();
  for (;;) {
    std::unique_lock<std::mutex> l(job->mu);
    // The wait wakes every kSliceMs, so stop, cancel and the deadline are checked and events are
    // pumped while the lookup runs.
    job->cv.wait_for(l, std::chrono::milliseconds(kSliceMs), [&] { return job->done; });
    if (job->done) {
      if (job->rc != 0 || !job->res) {
        l.unlock();
        fail_socket(EHOSTUNREACH, QStringLiteral("unknown host"));
        return false;
      }
      *out = job->res;
      return true;
    }
    const bool stopped = stop_requested();
    const bool cancelled = state_ == FtpState::Cancelled;
    if (stopped || cancelled || real_now_ms() >= dl) {
      // done was false under this lock, so the thread has not stored its result yet. It will see
      // abandoned and free the result itself.
      job->abandoned = true;
      l.unlock();
      if (stopped) {
        fail_stopped();
      } else if (cancelled) {
        fail_quiet(ECANCELED, QStringLiteral("connection closed at once"));
      } else {
        fail_socket(ETIMEDOUT, QStringLiteral("looking up the host"));
      }
      return false;
    }
    l.unlock();
    maybe_pump();
  }
}

bool FtpClient::open_connection(const std::string& host, uint16_t port) {
  // The one deadline is shared by the name lookup and every connect attempt.
  int64_t dl = deadline(TimeOut);
  addrinfo* list = nullptr;
  if (!resolve(host, port, dl, &list)) return false;
  // owner frees the address list on every return path below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
  int last_err = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // ctl_fd_ is published under mu_ so that close_at_once() can shut it while connect() is
      // waiting.
      ctl_fd_ = fd;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // On a non-blocking socket the connect finishes in the background. Writability, followed by
    // SO_ERROR, gives its outcome.
    if (rc != 0 && err == EINPROGRESS) {
      Wait w = wait_fd(fd, POLLOUT, dl);
      if (w == Wait::Ready) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else if (w == Wait::TimedOut) {
        err = ETIMEDOUT;
      } else {
        // A stop or cancel records its reason through wait_ok() and ends the attempt without
        // trying the remaining addresses.
        wait_ok(w, QStringLiteral("connecting"));
        std::lock_guard<std::mutex> l(mu_);
        close_fd(ctl_fd_);
        return false;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return true;
    }
    last_err = err;
    std::lock_guard<std::mutex> l(mu_);
    close_fd(ctl_fd_);
    // A timeout means the shared deadline is spent, so later addresses are not tried and last_err
    // stays ETIMEDOUT.
    if (err == ETIMEDOUT) break;
  }
  fail_socket(last_err, QStringLiteral("cannot reach %1:%2")
                            .arg(QString::fromUtf8(host.data(), qsizetype(host.size())))
                            .arg(port));
  return false;
}

bool FtpClient::login() {
  FtpReply reply;
  // Preliminary greetings, such as 120, are skipped until the final greeting arrives.
  do {
    if (!read_reply(reply, TimeOut)) return false;
  } while (reply.preliminary());
  if (reply.code != 220) {
    fail_reply(reply);
    return false;
  }
  if (!command("USER " + utf8(UserID), reply)) return false;
  // A 230 after USER means the server logged the user in without a password.
  if (reply.code == 230) return true;
  if (reply.code != 331) {
    fail_reply(reply);
    return false;
  }
  if (!command("PASS " + utf8(Password), reply)) return false;
  // 202 is also taken as success, as is 230.
  if (reply.code == 230 || reply.code == 202) return true;
  fail_reply(reply);
  return false;
}

// ---- session -------------------------------------------------------------------------------

bool FtpClient::connect() {
  auto failed = [this] {
    if (events.OnConnectionFailed) events.OnConnectionFailed();
    return false;
  };
  // A connect that got under way is closed before OnConnectionFailed, so the handler finds the
  // client disconnected.
  auto closed = [this, &failed] {
    {
      // Closing under the lock and leaving the scope first means the state change is reported
      // before OnConnectionFailed runs.
      Locked l(*this);
      close_all_locked();
      enter(l, FtpState::Closed);
    }
    reader_.reset();
    return failed();
  };
  if (state_ == FtpState::Ready) {
    // The previous error is cleared so that EISCONN is the reason recorded.
    error_ = {};
    fail_quiet(EISCONN, QStringLiteral("already connected"));
    return failed();
  }
  // Connecting needs no login. The Op marks the client busy and ends the operation when connect()
  // returns.
  Op op(*this, FtpState::Connecting, false);
  if (!op.ok) return failed();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Descriptors left from an earlier session are closed before new ones are opened.
    close_all_locked();
  }
  reader_.reset();
  std::string host;
  uint16_t port = 21;
  if (!ftp_address::split_host(Host, Port, host, port)) {
    fail_quiet(EINVAL, QStringLiteral("bad host: ") + Host);
    return closed();
  }
  // A line break in either value would split the USER or PASS line into extra commands.
  if (unsafe_text(UserID) || unsafe_text(Password)) {
    fail_quiet(EINVAL, QStringLiteral("user name or password holds a line break"));
    return closed();
  }
  status(QStringLiteral("Connecting to %1:%2")
             .arg(QString::fromUtf8(host.data(), qsizetype(host.size())))
             .arg(port));
  if (!open_connection(host, port) || !login()) return closed();
  bool cancelled;
  {
    Locked l(*this);
    // A state other than Connecting means close_at_once() or a stop changed it during connect.
    cancelled = state_ != FtpState::Connecting;
    if (!cancelled) {
      socklen_t len = sizeof ctl_peer_;
      std::memset(&ctl_peer_, 0, sizeof ctl_peer_);
      ::getpeername(ctl_fd_, reinterpret_cast<sockaddr*>(&ctl_peer_), &len);
      enter(l, FtpState::Ready);
    }
  }
  if (cancelled) {
    if (stop_requested()) {
      fail_stopped();
    } else {
      fail_quiet(ECANCELED, QStringLiteral("connection closed at once"));
    }
    return closed();
  }
  status(QStringLiteral("Connected"));
  if (events.OnConnect) events.OnConnect();
  return true;
}

bool FtpClient::connected() const {
  Locked l(*this);
  const FtpState now = state_.load();
  if (!ftp_logged_in(now) || ctl_fd_ < 0) return false;
  // A zero timeout makes this a non-blocking check for the peer's hang-up.
  pollfd p{ctl_fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
    // The server has gone. Without an operation running the connection is closed here; under
    // one, the operation closes it as it ends.
    FtpClient& self = l.c_;
    // With no operation running, nobody else owns the descriptors, so they are closed here. During
    // an operation, Dropped is only marked.
    if (now == FtpState::Ready) {
      self.close_all_locked();
      self.enter(l, FtpState::Closed);
    } else {
      self.enter(l, FtpState::Dropped);
    }
    return false;
  }
  return true;
}

bool FtpClient::disconnect() {
  {
    Locked l(*this);
    const FtpState now = state_.load();
    // Already closed, any leftover descriptors and buffered reply bytes are still cleared, and the
    // call succeeds.
    if (now == FtpState::Closed) {
      close_all_locked();
      reader_.reset();
      return true;
    }
  }
  if (state_ != FtpState::Ready) {
    // QUIT cannot be sent in the middle of another operation.
    close_at_once();
    return true;
  }
  Op op(*this, FtpState::Command, true);
  if (!op.ok) {
    close_at_once();
    return true;
  }
  FtpReply reply;
  // The QUIT reply is ignored, because the connection is closed whatever it says.
  command("QUIT", reply, TimeOut);
  bool was;
  {
    Locked l(*this);
    // A state other than Command means the connection dropped during QUIT.
    was = state_ == FtpState::Command;
    close_all_locked();
    enter(l, FtpState::Closed);
  }
  reader_.reset();
  status(QStringLiteral("Disconnected"));
  // A QUIT that found the connection dropped has told OnDisconnect already.
  if (was && events.OnDisconnect) events.OnDisconnect();
  return true;
}

void FtpClient::close_at_once() {
  {
    Locked l(*this);
    const FtpState now = state_.load();
    // During an operation its descriptors are only shut, not closed, so blocked calls fail while
    // the operation itself closes them. The write on wake_fd_ breaks a pending wait.
    if (now != FtpState::Closed && now != FtpState::Ready) {
      enter(l, FtpState::Cancelled);
      shut(ctl_fd_);
      shut(data_fd_);
      shut(listen_fd_);
      uint64_t one = 1;
      if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    } else {
      close_all_locked();
      reader_.reset();
      enter(l, FtpState::Closed);
    }
  }
  // OnDisconnect fires in both branches, after the lock is released.
  if (events.OnDisconnect) events.OnDisconnect();
}

void FtpClient::abort_transfer() {
  Locked l(*this);
  const FtpState now = state_.load();
  // Only a running transfer can be aborted. The transfer loop sees Aborting between chunks and
  // sends ABOR.
  if (now != FtpState::Receiving && now != FtpState::Sending) return;
  enter(l, FtpState::Aborting);
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

bool FtpClient::change_dir(const QString& path) {
  Op op(*this, FtpState::Command, true);
  if (!op.ok) return fail_op(kFtpChangeDir);
  // A line break would let the path end the CWD line and start another command.
  if (unsafe_text(path)) {
    fail_quiet(EINVAL, QStringLiteral("directory name holds a line break"));
    return fail_op(kFtpChangeDir);
  }
  return simple_command("CWD " + utf8(path), kFtpChangeDir);
}

bool FtpClient::image_type() {
  Op op(*this, FtpState::Command, true);
  if (!op.ok) return fail_op(kFtpCommand);
  return simple_command("TYPE I", kFtpCommand);
}

bool FtpClient::raw_command(const QString& text) {
  Op op(*this, FtpState::Command, true);
  if (!op.ok) return fail_op(kFtpCommand);
  // An empty command is refused along with one holding a line break.
  if (unsafe_text(text) || text.isEmpty()) {
    fail_quiet(EINVAL, QStringLiteral("command is empty or holds a line break"));
    return fail_op(kFtpCommand);
  }
  return simple_command(utf8(text), kFtpCommand);
}

}  // namespace lumo
