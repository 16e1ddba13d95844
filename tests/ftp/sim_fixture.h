#pragma once
// The client against the simulated device's FTP server on 127.0.0.1: one server and one client
// per test, the device's and the PC's files in folders of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "session/clock.h"
#include "sim/ftp/ftp_server.h"
#include "sim/ftp/peers.h"
#include "support.h"

namespace lumo::test {

inline constexpr const char* kPassword = "Zq7-secret!";

inline int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

class SimFtp : public ::testing::Test {
 protected:
  void start(sim::FtpServerOptions o = {}) {
    o.dir = dev_.path();
    o.password = password_;
    server_ = std::make_unique<sim::FtpServer>(o);
    port_ = server_->start();
    ASSERT_NE(port_, 0);
    client_.Host = q("127.0.0.1:" + std::to_string(port_));
    client_.UserID = "admin";
    client_.Password = QString::fromStdString(password_);
    client_.TimeOut = 10000;
    rec_.install(client_);
  }
  void login() {
    ASSERT_TRUE(client_.connect()) << client_.last_error().text.toStdString();
    rec_.take();
  }
  std::vector<std::string> sent() const { return server_->commands(); }
  bool sent_verb(const std::string& verb) const {
    for (const std::string& c : sent()) {
      if (c.rfind(verb, 0) == 0) return true;
    }
    return false;
  }
  std::string local(const std::string& name) const { return pc_.path() + "/" + name; }

  std::string password_ = kPassword;  // the device's, and the one the client logs in with
  sim::TempDir dev_;                  // the device's files
  sim::TempDir pc_;                   // the PC's files
  RealClock clock_;
  FtpClient client_{clock_};
  Recorder rec_;
  std::unique_ptr<sim::FtpServer> server_;
  uint16_t port_ = 0;
};

}  // namespace lumo::test
