/*
 * Runs a loopback FTP server on its own thread: run accepts one control connection at a time and
 * serves it with a Session until QUIT, a close, a drop fault or stop(). Every blocking wait also
 * polls the stop eventfd, so stop() can wake the thread from any point. Commands go into commands_
 * under mu_, because commands() reads them from other threads. RETR and STOR each use up one
 * earlier PORT. While a transfer runs, its loop watches the data connection, the control
 * connection and stop together, so that ABOR can cut it short. A successful STOR into "/" tells
 * the shared restart state that firmware has arrived.
 */
#include "sim/ftp/ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace lumo::sim {

namespace {

// Buffered input this long without a line end is discarded, and longer lines are cut to this
// length.
constexpr size_t kMaxLine = 4096;
// Time limit for an active-mode data connection to complete.
constexpr int kDataConnectMs = 5000;
// Bytes read from the file or the data socket per step.
constexpr size_t kChunk = 64 * 1024;

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file name inside the current directory: no path, no "." or "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "/", "/usr", "usr", "..", "/usr/.." ... against `cwd`; "" when it leaves the root.
std::string resolve_dir(const std::string& cwd, const std::string& arg) {
  std::vector<std::string> parts;
  // Empty parts from doubled or trailing slashes are skipped. Example: cwd "/usr" with arg
  // "../usr/." resolves to "/usr".
  std::string path = (!arg.empty() && arg[0] == '/') ? arg : cwd + "/" + arg;
  size_t i = 0;
  // The test uses <= so the text after the last slash is read as the final part.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      // ".." above the root gives "", which callers answer with 550. Example: "/.." gives "".
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string syst_reply_line(const FtpServerOptions& o) {
  // syst_line wins over both layouts.
  if (!o.syst_line.empty()) return o.syst_line;
  if (o.rom_mode) return "215 ZNX27KQ ROM MODE";
  std::string line = "215 UNIX Type: L8";
  // "215 UNIX Type: L8" has 17 characters, so 3 spaces are added. With "V01.00A" the reply is "215
  // UNIX Type: L8   V01.00A ZNX27KQ".
  line.resize(20, ' ');  // positions 1 to 20
  return line + o.version + " ZNX27KQ";
}

// One control connection, served to its end on the server's thread.
class FtpServer::Session {
 public:
  Session(FtpServer& server, int fd) : srv_(server), opt_(server.opt_), fd_(fd) {
    // peer_ is what set_port compares each PORT address against.
    socklen_t len = sizeof peer_;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &len);
  }

  void serve() {
    if (opt_.multiline) {
      reply("220-ZORVEL 2700KQ FTP server\r\n220-\r\n220 Ready.");
    } else {
      reply("220 ZORVEL 2700KQ FTP server ready.");
    }
    std::string line;
    while (!closed_ && next_line(line)) {
      {
        std::lock_guard<std::mutex> l(srv_.mu_);
        srv_.commands_.push_back(line);
      }
      size_t sp = line.find(' ');
      // Only the verb is uppercased, so any case is accepted while the argument keeps its case. A
      // line without a space is all verb.
      std::string verb = upper(line.substr(0, sp));
      std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      // drop_on ends the session before any reply; drop_after ends it after the reply. run then
      // closes the socket.
      if (!opt_.drop_on.empty() && verb == upper(opt_.drop_on)) return;
      handle(verb, arg);
      if (!opt_.drop_after.empty() && verb == upper(opt_.drop_after)) return;
    }
  }

 private:
  // ---- control connection ----

  void reply(const std::string& text) {
    // The loop copes with partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of
    // SIGPIPE, and closed_ then ends the session.
    std::string out = text + "\r\n";
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return;
      }
      done += size_t(n);
    }
  }

  // Reads what has arrived on the control connection into inbuf_; false on close or stop.
  bool fill(int timeout_ms) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {srv_.stop_fd_, POLLIN, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    // An interrupted poll returns true so that the caller waits again.
    if (rc < 0) return errno == EINTR;
    if (p[1].revents) return false;
    // With a timeout and nothing ready, this returns true having read nothing; control_event
    // depends on that with timeout 0.
    if (!p[0].revents) return true;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 means the client closed.
    if (n <= 0) return n < 0 && errno == EINTR;
    inbuf_.append(buf, size_t(n));
    return true;
  }

  bool take_line(std::string& line) {
    size_t nl = inbuf_.find('\n');
    if (nl == std::string::npos) {
      if (inbuf_.size() > kMaxLine) inbuf_.clear();  // a line that long is nobody's command
      return false;
    }
    line = inbuf_.substr(0, nl);
    inbuf_.erase(0, nl + 1);
    // Lines may end with LF alone or with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    return true;
  }

  bool next_line(std::string& line) {
    // fill(-1) blocks until data arrives, the client closes or stop() is called.
    while (!take_line(line)) {
      if (!fill(-1)) return false;
    }
    return true;
  }

  // ---- commands ----

  void handle(const std::string& verb, const std::string& arg) {
    if (verb == "USER") {
      // A new USER clears the login, so PASS must follow it again.
      user_ = arg;
      logged_in_ = false;
      reply("331 Password required for " + arg + ".");
    } else if (verb == "PASS") {
      // The password is checked against the name from the latest USER.
      if (!opt_.refuse_login && user_ == opt_.user && arg == opt_.password) {
        logged_in_ = true;
        reply(opt_.multiline ? "230-Welcome to ZORVEL.\r\n230 User " + user_ + " logged in."
                             : "230 User " + user_ + " logged in.");
      } else {
        reply("530 Login incorrect.");
      }
    } else if (verb == "QUIT") {
      reply("221 Goodbye.");
      closed_ = true;
    } else if (verb == "NOOP") {
      reply("200 NOOP command successful.");
    } else if (!logged_in_) {
      reply("530 Please login with USER and PASS.");
    } else if (verb == "SYST") {
      std::string line = syst_reply_line(opt_);
      // After the Old phase, the restart's phase and version replace rom_mode and version.
      if (opt_.restart && opt_.restart->phase() != Restart::Phase::Old) {
        FtpServerOptions now = opt_;
        now.rom_mode = opt_.restart->phase() == Restart::Phase::Rom;
        now.version = opt_.restart->version();
        line = syst_reply_line(now);
      }
      // Example: "215 UNIX..." is sent as "215-UNIX..." and the reply ends only with "215 End of
      // status.".
      if (opt_.multiline && line.size() > 3) {
        // Lines that look like other replies must not end it early.
        reply(line.substr(0, 3) + "-" + line.substr(4) +
              "\r\n200 not the end\r\n 215 indented\r\n" + line.substr(0, 3) + " End of status.");
      } else {
        reply(line);
      }
    } else if (verb == "PWD" || verb == "XPWD") {
      reply("257 \"" + cwd_ + "\" is the current directory.");
    } else if (verb == "CWD" || verb == "CDUP") {
      change_dir(verb == "CDUP" ? ".." : arg);
    } else if (verb == "TYPE") {
      std::string t = upper(arg);
      // The reply names only the first letter, so "L 8" gives "200 Type set to L.".
      if (t == "I" || t == "L 8" || t == "A" || t == "A N") {
        reply("200 Type set to " + t.substr(0, 1) + ".");
      } else {
        reply("504 Type " + arg + " not implemented.");
      }
    } else if (verb == "PORT") {
      set_port(arg);
    } else if (verb == "SIZE") {
      struct stat st {};
      std::string path = file_path(arg);
      // Only regular files in the current directory have a size; a name containing a slash is
      // rejected by file_path.
      if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        reply("213 " + std::to_string(st.st_size));
      } else {
        reply("550 " + arg + ": No such file or directory.");
      }
    } else if (verb == "RETR") {
      retrieve(arg);
    } else if (verb == "STOR") {
      store(arg);
    } else if (verb == "ABOR") {
      reply("225 No transfer to abort.");
    } else {
      reply("502 Command not implemented.");
    }
  }

  bool dir_exists(const std::string& d) const {
    // Only "/" and "/usr" exist as directories; the folder on disk is not consulted.
    return d == "/" || (d == "/usr" && !opt_.usr_absent);
  }

  void change_dir(const std::string& arg) {
    std::string d = resolve_dir(cwd_, arg);
    // refuse_dir is compared with the resolved path, so both "usr" and "/usr" are refused.
    if (d.empty() || !dir_exists(d) || d == opt_.refuse_dir) {
      reply("550 " + arg + ": No such file or directory.");
      return;
    }
    cwd_ = d;
    reply("250 CWD command successful.");
  }

  std::string file_path(const std::string& name) const {
    if (!plain_name(name)) return "";
    // Example: cwd "/usr" and "fw.bin" give dir + "/usr/fw.bin"; at the root the result is dir +
    // "/fw.bin".
    return opt_.dir + (cwd_ == "/" ? std::string() : cwd_) + "/" + name;
  }

  void set_port(const std::string& arg) {
    unsigned v[6];
    char tail;
    // The trailing %c only matches when extra characters follow, which makes the count 7; fewer
    // fields also fail.
    if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &tail) != 6) {
      reply("501 Illegal PORT command.");
      return;
    }
    for (unsigned x : v) {
      if (x > 255) {
        reply("501 Illegal PORT command.");
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
    a.sin_port = htons(uint16_t((v[4] << 8) | v[5]));
    // Data goes only to the client itself, never to a third host.
    if (a.sin_addr.s_addr != peer_.sin_addr.s_addr || a.sin_port == 0) {
      reply("500 Illegal PORT command.");
      return;
    }
    data_addr_ = a;
    have_port_ = true;
    reply("200 PORT command successful.");
  }

  int connect_data() {
    if (!have_port_) return -1;
    // Each PORT is used once, so every transfer needs its own PORT.
    have_port_ = false;
    // The socket is non-blocking so the connect can be bounded by the poll below and interrupted
    // by stop.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&data_addr_), sizeof data_addr_) != 0) {
      if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {srv_.stop_fd_, POLLIN, 0}};
      int err = 0;
      socklen_t len = sizeof err;
      // A timeout, a stop request, or a pending socket error all count as failure.
      if (::poll(p, 2, kDataConnectMs) <= 0 || p[1].revents ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  }

  // During a transfer: looks at the control connection. 1 ABOR received, -1 closed or stopped,
  // 0 nothing for the transfer (other commands wait their turn).
  int control_event(short revents) {
    if (!revents) return 0;
    // fill(0) takes what has arrived without blocking.
    if (!fill(0)) return -1;
    size_t nl = inbuf_.find('\n');
    if (nl == std::string::npos) return 0;
    std::string first = upper(inbuf_.substr(0, nl));
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
    // Telnet IP and Synch may come before it.
    size_t at = first.find("ABOR");
    // ABOR must end the first line, and anything before it is allowed. Any other line stays in
    // inbuf_ and is handled after the transfer.
    if (at == std::string::npos || at + 4 != first.size()) return 0;
    std::string line;
    // Only now is the ABOR line removed from the buffer, and it is recorded like any other
    // command.
    take_line(line);
    {
      std::lock_guard<std::mutex> l(srv_.mu_);
      srv_.commands_.push_back(line);
    }
    return 1;
  }

  // One wait of a transfer on its data connection (`data` -1: only the control connection and
  // the stop request are watched).
  enum class DataWait { Ready, Idle, Closed, Aborted, Failed };
  DataWait wait_data(int data, short events) {
    pollfd p[3] = {{data, events, 0}, {fd_, POLLIN, 0}, {srv_.stop_fd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) return DataWait::Failed;
    // A stop request is checked before anything else.
    if (p[2].revents) return DataWait::Closed;
    const int ev = control_event(p[1].revents);
    if (ev < 0) return DataWait::Closed;
    if (ev > 0) return DataWait::Aborted;
    // Errors or a hang-up on the data socket also count as Ready; the send or recv that follows
    // reports them.
    return p[0].revents ? DataWait::Ready : DataWait::Idle;
  }

  void aborted(int data_fd) {
    ::close(data_fd);
    // Both codes go out in one reply: 426 for the transfer, then 226 for the abort.
    reply("426 Connection closed; transfer aborted.\r\n226 Abort successful.");
  }

  void retrieve(const std::string& name) {
    std::string path = file_path(name);
    int file = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file >= 0) ::close(file);
      reply("550 " + name + ": No such file or directory.");
      return;
    }
    // PORT is checked after the file, so a missing file gets 550 even when no PORT was given.
    if (!have_port_) {
      ::close(file);
      reply("425 Use PORT first.");
      return;
    }
    // 150 is sent before connecting, so a failed connect follows it with 425.
    reply("150 Opening BINARY mode data connection for " + name + " (" +
          std::to_string(st.st_size) + " bytes).");
    int data = connect_data();
    if (data < 0) {
      ::close(file);
      reply("425 Cannot open data connection.");
      return;
    }
    std::vector<char> buf(kChunk);
    size_t len = 0, off = 0;
    bool ok = true;
    for (;;) {
      // The file is read again only after the whole buffer has been sent; a read of 0 ends the
      // transfer successfully.
      if (off == len) {
        ssize_t r = ::read(file, buf.data(), buf.size());
        if (r <= 0) {
          ok = r == 0;
          break;
        }
        len = size_t(r);
        off = 0;
      }
      const DataWait w = wait_data(data, POLLOUT);
      if (w == DataWait::Failed) {
        ok = false;
        break;
      }
      if (w == DataWait::Closed) {
        closed_ = true;
        break;
      }
      if (w == DataWait::Aborted) {
        ::close(file);
        aborted(data);
        return;
      }
      if (w == DataWait::Idle) continue;
      ssize_t n = ::send(data, buf.data() + off, len - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ok = false;
        break;
      }
    }
    ::close(file);
    ::close(data);
    // Once the control connection is closed or stop is called, no final reply is sent.
    if (closed_) return;
    reply(ok ? "226 Transfer complete." : "426 Connection closed; transfer aborted.");
  }

  void store(const std::string& name) {
    std::string path = file_path(name);
    // An invalid name is answered 553 before PORT is checked.
    if (path.empty()) {
      reply("553 " + name + ": Permission denied.");
      return;
    }
    if (!have_port_) {
      reply("425 Use PORT first.");
      return;
    }
    // The file is created or truncated before the data connection is tried, so a connect failure
    // leaves it empty.
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
      reply("553 " + name + ": " + std::strerror(errno));
      return;
    }
    reply("150 Opening BINARY mode data connection for " + name + ".");
    int data = connect_data();
    if (data < 0) {
      ::close(file);
      reply("425 Cannot open data connection.");
      return;
    }
    std::vector<char> buf(kChunk);
    int64_t got = 0;
    bool ok = true;
    for (;;) {
      // Once stalled, poll is given fd -1 for data, which it ignores; only ABOR, a close or stop
      // can then end the transfer.
      bool stalled = opt_.stall_after >= 0 && got >= opt_.stall_after;
      const DataWait w = wait_data(stalled ? -1 : data, POLLIN);
      if (w == DataWait::Failed) {
        ok = false;
        break;
      }
      if (w == DataWait::Closed) {
        closed_ = true;
        break;
      }
      if (w == DataWait::Aborted) {
        ::close(file);
        aborted(data);
        return;
      }
      if (w == DataWait::Idle) continue;
      size_t want = buf.size();
      // Reads are capped so got stops exactly at stall_after. Example: stall_after 100000 with got
      // 65536 allows 34464.
      if (opt_.stall_after >= 0 && int64_t(want) > opt_.stall_after - got)
        want = size_t(opt_.stall_after - got);
      ssize_t n = ::recv(data, buf.data(), want, 0);
      // The client closing the data connection marks the end of the file.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        ok = false;
        break;
      }
      if (::write(file, buf.data(), size_t(n)) != n) {
        ok = false;
        break;
      }
      got += n;
    }
    ::close(file);
    ::close(data);
    // The restart is notified only for a complete store into "/" while the control connection is
    // still open, and before the 226 reply.
    if (ok && !closed_ && cwd_ == "/" && opt_.restart) opt_.restart->firmware_received(path);
    if (closed_) return;
    reply(ok ? "226 Transfer complete." : "451 Transfer failed.");
  }

  FtpServer& srv_;
  const FtpServerOptions& opt_;
  int fd_;
  sockaddr_in peer_{};
  std::string inbuf_;
  std::string user_;
  std::string cwd_ = "/";
  bool logged_in_ = false;
  bool closed_ = false;
  bool have_port_ = false;
  sockaddr_in data_addr_{};
};

FtpServer::FtpServer(FtpServerOptions options) : opt_(std::move(options)) {}

FtpServer::~FtpServer() { stop(); }

uint16_t FtpServer::start() {
  // A second start returns the port already in use.
  if (thread_.joinable()) return port_;
  if (!opt_.usr_absent) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(opt_.dir) / "usr", ec);
  }
  // stop() writes to this eventfd to wake every poll.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stop_fd_ < 0 || listen_fd_ < 0) {
    stop();
    return 0;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Loopback only. Port 0 lets the kernel choose one, which getsockname reads back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(opt_.port);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    stop();
    return 0;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
  return port_;
}

void FtpServer::stop() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  // The thread is joined before the descriptors it polls are closed.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  // Resetting to -1 makes a second stop(), such as the one in the destructor, do nothing.
  listen_fd_ = stop_fd_ = -1;
}

std::vector<std::string> FtpServer::commands() const {
  std::lock_guard<std::mutex> l(mu_);
  return commands_;
}

void FtpServer::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    // Further clients wait in the listen backlog while a session is served on this thread.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The count includes connections closed at once during the Off phase.
    ++sessions_;
    // A device restarting after its new firmware is switched off for a while.
    if (opt_.restart) opt_.restart->pc_returned();
    if (opt_.restart && opt_.restart->phase() == Restart::Phase::Off) {
      ::close(fd);
      continue;
    }
    // The session runs to its end right here; its socket is closed afterwards by run, not by
    // Session.
    Session(*this, fd).serve();
    ::close(fd);
  }
}

}  // namespace lumo::sim
