#pragma once
// The frame every operation of FtpClient runs in; internal to ftp/.
#include <mutex>
#include <utility>
#include <vector>

#include "ftp/ftp_client.h"

namespace lumo {

// An operation runs: the descriptors are its own until it ends.
inline bool ftp_busy(FtpState s) { return s != FtpState::Closed && s != FtpState::Ready; }

// Logged in and not known to be closed.
inline bool ftp_logged_in(FtpState s) {
  return s == FtpState::Ready || s == FtpState::Command || s == FtpState::Receiving ||
         s == FtpState::Sending || s == FtpState::Aborting;
}

// The client's lock; the changes of state made under it are reported once it is released, so a
// trace that logs through the window never runs under the lock.
class FtpClient::Locked {
 public:
  explicit Locked(const FtpClient& c) : c_(const_cast<FtpClient&>(c)), lock_(c.mu_) {}
  ~Locked() {
    lock_.unlock();
    if (c_.on_state)
      for (const auto& [from, to] : changes_) c_.on_state(from, to);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  friend class FtpClient;
  FtpClient& c_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::pair<FtpState, FtpState>> changes_;
};

// Marks the client busy for one operation; the descriptors are closed by it alone meanwhile.
struct FtpClient::Op {
  Op(FtpClient& c, FtpState to, bool need_login) : client(c), ok(c.begin_op(to, need_login)) {}
  ~Op() {
    if (ok) client.end_op();
  }
  FtpClient& client;
  bool ok;
};

// A best-effort exchange after a failure: its own socket errors are not reported again.
struct FtpClient::Quiet {
  explicit Quiet(FtpClient& c) : client(c) { ++client.quiet_; }
  ~Quiet() { --client.quiet_; }
  FtpClient& client;
};

}  // namespace lumo
