// The client's frame: its state, the operations' start and end, the waits, results and events.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "ftp/ftp_client.h"
#include "ftp/ftp_frame.h"
#include "ftp/ftp_sockets.h"

namespace lumo {

using namespace ftp_sockets;

const char* ftp_state_name(FtpState s) {
  switch (s) {
    case FtpState::Closed:
      return "Closed";
    case FtpState::Connecting:
      return "Connecting";
    case FtpState::Ready:
      return "Ready";
    case FtpState::Command:
      return "Command";
    case FtpState::Receiving:
      return "Receiving";
    case FtpState::Sending:
      return "Sending";
    case FtpState::Aborting:
      return "Aborting";
    case FtpState::Cancelled:
      return "Cancelled";
    case FtpState::Dropped:
      return "Dropped";
  }
  return "?";
}

// The one place the state changes. Cancelled and Dropped are left only for Closed, once the
// operation has ended (or Cancelled, which a close_at_once() may still make of Dropped). False
// when the change was not made.
bool FtpClient::enter(Locked& l, FtpState to) {
  const FtpState from = state_.load();
  if (from == to) return true;
  if ((from == FtpState::Cancelled || from == FtpState::Dropped) && to != FtpState::Closed &&
      to != FtpState::Cancelled)
    return false;
  state_ = to;
  l.changes_.emplace_back(from, to);
  return true;
}

FtpClient::FtpClient(Clock& clock) : clock_(clock) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FtpClient::~FtpClient() {
  {
    std::lock_guard<std::mutex> l(mu_);
    close_all_locked();
    state_ = FtpState::Closed;
  }
  close_fd(wake_fd_);
}

void FtpClient::set_stop(StopRef stop) {
  std::lock_guard<std::mutex> l(mu_);
  stop_ = std::move(stop);
}

// ---- operation frame -----------------------------------------------------------------------

// Starts an operation: `to` is its state. Fails (the reason in error_) while another runs
// (EBUSY), when a login is needed and missing (ENOTCONN), or when the stop was requested.
bool FtpClient::begin_op(FtpState to, bool need_login) {
  {
    Locked l(*this);
    const FtpState now = state_.load();
    error_ = {};
    if (ftp_busy(now)) {
      error_ = {EBUSY, QStringLiteral("another FTP operation is in progress")};
      return false;
    }
    if (need_login && (now != FtpState::Ready || ctl_fd_ < 0)) {
      error_ = {ENOTCONN, QStringLiteral("not connected")};
    } else if (stop_ && stop_->requested()) {
      error_ = {ECANCELED, QStringLiteral("stopped"), true};
    } else {
      op_stop_ = stop_;
      enter(l, to);
      uint64_t v;
      if (wake_fd_ >= 0) (void)!::read(wake_fd_, &v, sizeof v);
      return true;
    }
  }
  status(error_.text);  // "not connected" or "stopped"
  return false;
}

void FtpClient::end_op() {
  Locked l(*this);
  close_fd(data_fd_);
  close_fd(listen_fd_);
  const FtpState now = state_.load();
  if (now == FtpState::Cancelled || now == FtpState::Dropped || now == FtpState::Connecting ||
      now == FtpState::Closed) {
    close_all_locked();
    reader_.reset();
    enter(l, FtpState::Closed);
  } else {
    enter(l, FtpState::Ready);
  }
  op_stop_.reset();
  uint64_t v;
  if (wake_fd_ >= 0) (void)!::read(wake_fd_, &v, sizeof v);
}

void FtpClient::close_all_locked() {
  close_fd(data_fd_);
  close_fd(listen_fd_);
  close_fd(ctl_fd_);
}

bool FtpClient::stop_requested() const { return op_stop_ && op_stop_->requested(); }

int64_t FtpClient::deadline(int device_ms) const {
  if (device_ms <= 0) return real_now_ms();
  return real_now_ms() + clock_.real_ms(device_ms);
}

void FtpClient::maybe_pump() {
  if (!pump) return;
  int64_t now = real_now_ms();
  if (now - last_pump_ms_ < kSliceMs / 2) return;
  last_pump_ms_ = now;
  pump();
}

FtpClient::Wait FtpClient::wait_fd(int fd, short events, int64_t deadline_ms, int fd2,
                                   short* revents, short* revents2) {
  const int stop_fd = op_stop_ ? op_stop_->fd() : -1;
  for (;;) {
    if (stop_requested()) return Wait::Stopped;
    const FtpState now = state_.load();
    if (now == FtpState::Cancelled) return Wait::Cancelled;
    if (now == FtpState::Aborting) return Wait::Aborted;
    int64_t left = deadline_ms - real_now_ms();
    int slice = int(left < 0 ? 0 : (left > kSliceMs ? kSliceMs : left));
    pollfd p[4];
    int n = 0;
    p[n++] = {fd, events, 0};
    int i2 = -1;
    if (fd2 >= 0) {
      i2 = n;
      p[n++] = {fd2, POLLIN, 0};
    }
    int iw = n;
    p[n++] = {wake_fd_, POLLIN, 0};
    if (stop_fd >= 0) p[n++] = {stop_fd, POLLIN, 0};
    int rc = ::poll(p, nfds_t(n), slice);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (p[iw].revents) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
      continue;  // the state says why
    }
    if (stop_requested()) return Wait::Stopped;
    bool ready = p[0].revents != 0 || (i2 >= 0 && p[i2].revents != 0);
    if (ready) {
      if (revents) *revents = p[0].revents;
      if (revents2) *revents2 = i2 >= 0 ? p[i2].revents : 0;
      return Wait::Ready;
    }
    if (left <= 0) return Wait::TimedOut;
    maybe_pump();
  }
}

bool FtpClient::wait_ok(Wait w, const QString& what) {
  switch (w) {
    case Wait::Ready:
      return true;
    case Wait::TimedOut:
      fail_socket(ETIMEDOUT, what);
      return false;
    case Wait::Cancelled:
      fail_quiet(ECANCELED, QStringLiteral("connection closed at once"));
      return false;
    case Wait::Aborted:
      fail_quiet(ECANCELED, QStringLiteral("transfer aborted"));
      return false;
    case Wait::Stopped:
      fail_stopped();
      return false;
    case Wait::Failed:
      fail_socket(errno, what);
      return false;
  }
  return false;
}

// ---- results and events --------------------------------------------------------------------

QString FtpClient::masked(const QString& text) const {
  if (Password.isEmpty() || !text.contains(Password)) return text;
  QString t = text;
  return t.replace(Password, QStringLiteral("****"));
}

void FtpClient::status(const QString& text) {
  if (events.OnStatus) events.OnStatus(masked(text));
}

void FtpClient::fail_socket(int err, const QString& what) {
  error_ = {err, masked(what + QStringLiteral(": ") + errno_text(err))};
  status(error_.text);
  if (quiet_ == 0 && events.OnError) events.OnError(error_.number, error_.text);
}

void FtpClient::fail_quiet(int err, const QString& what) {
  error_ = {err, masked(what)};
  status(error_.text);
}

// The stop was requested: the connection is dropped without another word to the server (the
// pairing of commands and replies is unknown from here), and nothing reports a device failure.
void FtpClient::fail_stopped() {
  {
    Locked l(*this);
    enter(l, FtpState::Cancelled);
    shut(ctl_fd_);
    shut(data_fd_);
  }
  error_ = {ECANCELED, QStringLiteral("stopped"), true};
  status(error_.text);
}

void FtpClient::fail_reply(const FtpReply& reply) {
  error_ = {reply.code, masked(QString::fromLatin1(reply.first_line.data(),
                                                   qsizetype(reply.first_line.size())))};
}

bool FtpClient::fail_op(int kind) {
  bool handled = false;
  if (events.OnFailure) events.OnFailure(handled, kind);
  return false;
}

bool FtpClient::succeed(int kind) {
  error_ = {};
  if (events.OnSuccess) events.OnSuccess(kind);
  return true;
}

// The control connection is unusable: it is closed when the operation ends. OnDisconnect only
// when it was still counted as connected (close_at_once() has told it already).
void FtpClient::lost_control() {
  bool was;
  {
    Locked l(*this);
    was = ftp_logged_in(state_.load());
    enter(l, FtpState::Dropped);
  }
  if (was && events.OnDisconnect) events.OnDisconnect();
}

FtpError FtpClient::last_error() const { return error_; }

QString FtpClient::last_reply_line() const { return last_reply_line_; }

void FtpClient::keep_reply_line(const FtpReply& reply) {
  // Kept as received: the caller parses it by position (the "syst" layout).
  last_reply_line_ =
      QString::fromLatin1(reply.first_line.data(), qsizetype(reply.first_line.size()));
}

}  // namespace lumo
