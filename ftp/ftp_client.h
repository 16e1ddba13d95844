#pragma once
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <netdb.h>
#include <netinet/in.h>

#include "ftp/ftp_reply.h"
#include "session/clock.h"
#include "session/stop_token.h"

// The FTP client of the network path, over POSIX sockets: the settings, operations, values and
// events the wizard relies on of its FTP component, in active mode (PORT) only.
//
// Results are values: every operation returns true on success, false on failure, and keeps the
// reason in last_error(). Nothing throws.
//
// Threads: operations run on one thread at a time, normally the user-interface thread. From any
// other thread, while an operation runs, only connected(), bytes_total(), bytes_sent(),
// upload_running(), uploads_started(), state(), close_at_once(), abort_transfer() and
// disconnect() may be called; a StopToken may be requested from anywhere. An operation called while
// another is in progress (say, from the pump) fails with EBUSY. Events are raised on the thread
// that causes them: close_at_once() from the worker raises OnDisconnect on the worker.
//
// Stop: an operation honours the stop token given with set_stop(). Once it is requested every
// wait ends at once (the token's descriptor is part of every poll()), nothing more is sent to the
// server (no "ABOR", no "QUIT"), the control connection is dropped, and the operation fails with
// stopped() true, so the caller can tell it from a failure of the device.
//
// Time: every time-out is in device milliseconds, turned into real time by Clock::real_ms(), so
// a fast test clock shrinks them. Every wait is a poll() in slices of at most kSliceMs real
// milliseconds, and `pump` runs between slices, so the window keeps repainting.
//
// The password is never part of any status text or error text this client reports. The last
// reply line is kept exactly as received, because callers read it by position; a caller that logs
// or shows it passes it through masked() first.

namespace lumo {

// Operation kinds carried by OnSuccess and OnFailure.
enum FtpKind : int {
  kFtpChangeDir = 0,
  kFtpList = 4,
  kFtpDownload = 8,
  kFtpUpload = 9,
  kFtpNameList = 13,
  kFtpCommand = 14,  // image type and raw commands
};

// Where the client stands. One function changes it (and reports the change to
// FtpClient::on_state); every other answer (connected, busy, cancelled, aborting, uploading) is
// read from it.
enum class FtpState : uint8_t {
  Closed,      // no control connection
  Connecting,  // connect(): opening the control connection and logging in
  Ready,       // logged in, no operation running
  Command,     // an exchange on the control connection runs (CWD, TYPE, a raw command, QUIT)
  Receiving,   // a download runs
  Sending,     // an upload runs; bytes_total() and bytes_sent() are this upload's
  Aborting,    // abort_transfer() was asked: the transfer ends, then "ABOR" is sent
  Cancelled,   // close_at_once() or a stop hit a running operation: it ends, then Closed
  Dropped,     // the server closed the control connection under a running operation; then Closed
};

// The state's name, for a trace of the changes.
const char* ftp_state_name(FtpState state);

// Why the last operation failed. `number` is an errno value for socket and local-file failures
// (ETIMEDOUT for a time-out, ECONNRESET when the server dropped the control connection,
// ECANCELED after close_at_once() or abort_transfer(), EBUSY, ENOTCONN, EINVAL) or the
// server's reply code (400 ... 599) when it refused; `text` is the reason or the reply line.
struct FtpError {
  int number = 0;
  QString text;
  bool stopped = false;  // ended by the stop token (number ECANCELED): not the device's failure
};

// The component's events; each may be left empty.
struct FtpEvents {
  std::function<void()> OnConnect;     // logged in
  std::function<void()> OnDisconnect;  // control connection closed (QUIT, at once, or dropped)
  std::function<void(const QString& text)> OnStatus;  // progress text; never the password
  std::function<void()> OnConnectionFailed;           // before a failing connect() returns
  std::function<void()> OnPacketRecvd;                // a block of data arrived (download)
  std::function<void(int number, const QString& text)> OnError;  // socket error (errno)
  std::function<void(int kind)> OnSuccess;                       // after a successful operation
  // Before a failing change directory, image type, raw command, download or upload returns;
  // `handled` starts false and does not change what follows.
  std::function<void(bool& handled, int kind)> OnFailure;
};

class FtpClient {
 public:
  static constexpr int kSliceMs = 20;           // longest real wait between two pumps
  static constexpr size_t kChunk = 256 * 1024;  // bytes moved per send or receive at most

  // `clock` converts the device time-outs into real waits; it must outlive the client.
  explicit FtpClient(Clock& clock);
  // Closes at once. No operation may still run on another thread.
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Settings: set on the operating thread before connect(); read by connect().
  QString Host;  // address or name; "host:port" or "[v6]:port" overrides Port
  uint16_t Port = 21;
  QString UserID;
  QString Password;    // sent with PASS only; never reported
  int TimeOut = 5000;  // ms: connect, each reply, opening a data connection, download progress
  // ms without progress while the file of an upload is sent, and for the reply after it. Long,
  // because the device may stop reading while it writes its flash memory; a stall is the upload
  // monitor's to judge, which gives up after 180 s.
  int UploadTimeOut = 300000;

  FtpEvents events;
  // Runs between wait slices on the operating thread (the window passes processEvents).
  std::function<void()> pump;
  // Told every change of state, on the thread that made it, outside the client's lock. Set
  // before the first operation. Empty by default: the diagnostic log does not show the changes.
  std::function<void(FtpState from, FtpState to)> on_state;

  // The stop token that every following operation honours (null: none). Set on the operating
  // thread between operations; a job passes its own token, so an earlier job's stop never ends
  // a later one.
  void set_stop(StopRef stop);
  // True when the last operation ended because its stop token was requested.
  bool stopped() const { return error_.stopped; }
  // The state now. Any thread.
  FtpState state() const { return state_.load(); }

  // Opens the control connection within TimeOut, reads the greeting, sends "USER" with UserID
  // and, when the server answers 331, "PASS" with Password. True when logged in (raises
  // OnConnect). Fails (after OnConnectionFailed) when the host cannot be reached in time, the
  // server refuses the login or already connected (EISCONN).
  bool connect();

  // True while the control connection is logged in and not known to be closed by the server.
  // Any thread; never waits.
  bool connected() const;

  // Sends "QUIT", waits for its reply (TimeOut at most) and closes the control connection; raises
  // OnDisconnect. Does nothing when not connected. Called while an operation runs (from another
  // thread or the pump), QUIT cannot be sent in between: it acts as close_at_once(). True when
  // the connection is closed afterwards.
  bool disconnect();

  // Closes the control and data connections at once, without "QUIT", and prepares a fresh
  // connection for the next connect(). An operation in progress on another thread fails with
  // ECANCELED within one wait slice. connected() is false at once. Raises OnDisconnect. Any
  // thread.
  void close_at_once();

  // "CWD path". Fails on a 4xx or 5xx reply. Kind kFtpChangeDir.
  bool change_dir(const QString& path);

  // "TYPE I" (8-bit image transfers). Fails on a 4xx or 5xx reply. Kind kFtpCommand.
  bool image_type();

  // Sends `command` character for character (UTF-8, so ASCII as it is) with CR LF and reads its
  // reply, whose first line becomes last_reply_line(). Fails on a 4xx or 5xx reply, or when the
  // text is empty or holds CR, LF or NUL (EINVAL; nothing is sent). Kind kFtpCommand. Names,
  // paths and the login values are refused the same way, so no text can smuggle in a command.
  bool raw_command(const QString& command);

  // First line of the reply to the last command sent, exactly as received (reply code included,
  // without CR LF; Latin-1, one character per byte, so positions count bytes). The password is not
  // masked here: a short one ("1", "MODE") would otherwise shift or hide the layout read from it.
  QString last_reply_line() const;

  // `text` with every occurrence of Password replaced by "****", for a text that is logged or
  // shown. Empty passwords change nothing.
  QString masked(const QString& text) const;

  // "RETR remote_name" from the current remote directory into `local_path`. The bytes go into a
  // partial file beside it (BackupFile) that replaces `local_path` only when the transfer
  // succeeded, so a failure leaves an older file there untouched; a `local_path` that is a
  // symbolic link is written through the link, and a file replaced keeps its permissions.
  // bytes_total() counts the bytes received. Kind kFtpDownload.
  bool download(const QString& remote_name, const QString& local_path);

  // "STOR remote_name" of the local file `local_path` into the current remote directory, sent in
  // chunks of kChunk bytes at most (the file is never held in memory). Sets bytes_total() to the
  // file's size and bytes_sent() to 0 as it starts. Kind kFtpUpload.
  bool upload(const QString& local_path, const QString& remote_name);

  // Upload: the local file's size, set as the upload starts. Download: bytes received. Before
  // the first transfer, 0. Any thread.
  int64_t bytes_total() const { return bytes_total_.load(); }
  // Upload: file bytes that have left this end of the data connection so far: handed to the
  // kernel, less what the kernel still holds unacknowledged (SIOCOUTQ), so the count follows
  // what the server has taken, not what fits into the socket buffers. The upload waits for the
  // queue to empty before it closes the data connection, so the count reaches the total only
  // when the server has taken every byte. Never decreases during an upload. Any thread.
  int64_t bytes_sent() const { return bytes_sent_.load(); }
  // True from the moment an upload has set bytes_total() until it returns. Any thread.
  bool upload_running() const { return state_.load() == FtpState::Sending; }
  // How many uploads have started since the client was made. Any thread.
  uint32_t uploads_started() const { return uploads_started_.load(); }

  // Stops the data transfer in progress: its data connection closes, "ABOR" is sent, and the
  // transfer fails with ECANCELED. Without a transfer in progress it does nothing. Any thread.
  void abort_transfer();

  // Reason of the last failure (number 0 after a success).
  FtpError last_error() const;

 private:
  enum class Wait { Ready, TimedOut, Cancelled, Aborted, Stopped, Failed };
  struct Op;
  struct Quiet;
  class Locked;

  // Operation frame and state (ftp_control.cpp).
  bool begin_op(FtpState to, bool need_login);
  void end_op();
  bool enter(Locked& l, FtpState to);
  void close_all_locked();
  bool stop_requested() const;
  int64_t deadline(int device_ms) const;
  void maybe_pump();
  Wait wait_fd(int fd, short events, int64_t deadline_ms, int fd2 = -1, short* revents = nullptr,
               short* revents2 = nullptr);
  bool wait_ok(Wait w, const QString& what);

  // Control channel and its reply reader (ftp_control.cpp).
  bool resolve(const std::string& host, uint16_t port, int64_t deadline_ms, addrinfo** out);
  bool open_connection(const std::string& host, uint16_t port);
  bool login();
  bool send_line(const std::string& line, const QString& shown);
  bool receive_control();
  FtpReplyReader::Result take_reply(FtpReply& reply);
  bool read_reply(FtpReply& reply, int timeout_ms);
  bool command(const std::string& line, FtpReply& reply, int timeout_ms = -1);
  bool simple_command(const std::string& line, int kind);
  void keep_reply_line(const FtpReply& reply);

  // Data channel (ftp_data.cpp).
  bool open_data(const std::string& line, FtpReply& final_reply, bool& have_final);
  bool end_transfer(FtpReply& final_reply, bool have_final, int timeout_ms);
  void abort_data(bool have_final);
  void keep_send_error(FtpReply& final_reply, bool have_final);
  bool halted(bool have_final);
  void note_sent(int64_t handed);
  bool send_file(int fd, const QString& local_path, FtpReply& final_reply, bool have_final);
  bool drain_sent(int64_t handed, bool have_final);

  // Results and events (ftp_control.cpp).
  void fail_socket(int err, const QString& what);
  void fail_quiet(int err, const QString& what);
  void fail_stopped();
  void fail_reply(const FtpReply& reply);
  bool fail_op(int kind);
  bool succeed(int kind);
  void lost_control();
  void status(const QString& text);

  Clock& clock_;

  // The descriptors' lifetime: an operation uses them without the lock while it runs, and only
  // it closes them then; other threads may only shut them down, so no descriptor is reused
  // while in use.
  mutable std::mutex mu_;
  int ctl_fd_ = -1;
  int data_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: makes a waiting poll() return at once
  std::atomic<FtpState> state_{FtpState::Closed};
  StopRef stop_;     // the token of the operations from now on
  StopRef op_stop_;  // the token of the running operation

  std::atomic<int64_t> bytes_total_{0};
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<uint32_t> uploads_started_{0};

  FtpReplyReader reader_;
  QString last_reply_line_;
  FtpError error_;
  int64_t last_pump_ms_ = 0;
  int quiet_ = 0;           // > 0: socket errors of a best-effort exchange raise no OnError
  sockaddr_in ctl_peer_{};  // the server's address: the only peer a data connection may have
};

}  // namespace lumo
