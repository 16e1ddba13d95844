#pragma once
#include <QString>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/arguments.h"
#include "cli/cli_host.h"
#include "cli/report.h"
#include "cli/verify.h"
#include "filecheck/filecheck.h"
#include "serial/port_probe.h"
#include "session/session.h"

namespace lumo {
class FtpClient;
}

namespace lumo::cli {

// One command against the device. exec() runs on a thread of its own and calls the protocol
// procedures directly, mapping their result codes to the report and the exit code; the other
// public calls come from the supervising thread while it runs.
class Run {
 public:
  enum class StopReason { None, User, TimeLimit };

  Run(const Arguments& a, Console& console, std::FILE* results);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The whole command; fills the report.
  void exec();
  const Report& report() const { return report_; }

  // Supervisor side, any thread.
  // A firmware or configuration is being sent to the device.
  bool sending() const { return sending_.load(); }
  // Device time the serial port scan started at; -1 while none runs.
  int64_t scan_started_ms() const { return scan_started_ms_.load(); }
  // The scan passed its limit: it ends as not found.
  void end_scan();
  // Stops the command: its stop token is requested and its port or connection closed. The
  // first reason given is the one reported.
  void stop(StopReason why);
  // Repeats the closing while a stopped or ended scan still runs (a port may have been opening
  // while it was closed).
  void nudge();
  Clock& clock() { return *s_.clock; }

 private:
  friend class SerialCommand;
  friend class FtpCommand;

  // Plain result lines (not with --json).
  void say(QString line);
  // A line that is no catalogue message: a usage or local-file problem.
  void complain(const QString& line);
  // Ends the command with `code`: the result name, and the message that tells the user why
  // (shown here when `m` is given, else the last one shown by a procedure).
  int fail(int code, const char* result, const Message* m = nullptr);
  int fail_local(int code, const char* result, const QString& text);
  // The job was asked to stop (user or time limit): exit 7.
  bool stopping() const { return s_.stop->requested() && stop_reason_.load() != StopReason::None; }
  int stopped();

  bool start_session();
  int check_firmware(const QString& path);
  int recheck_firmware();
  // A firmware check's verdict on `path`: kDone when good, else its own message and exit code.
  int check_failed(const QString& path, const FirmwareCheck& check);
  int check_backup_target(const QString& path);
  int check_config(const QString& path);
  // Upgrade: whether the device's version makes the send unnecessary (or, with --dry-run, what
  // the send would do). kDone with `finished` set when nothing is to be sent.
  int decide_upgrade(bool& finished);
  int ports();
  // A scan found no device: the reason of each port, printed and reported.
  void not_found_ports(const PortRecords& tried);
  // --verify after a successful upgrade: waits for the restarted device, compares versions.
  int verify(VerifyTarget t);

  void set_sending(bool on) { sending_ = on; }
  void scan_begins();
  // True when the scan had already been ended by its limit.
  bool scan_ends();

  const Arguments& a_;
  std::FILE* results_;
  Session s_;
  CliHost h_;
  Report report_;
  FirmwareCheck approved_;
  std::atomic<bool> sending_{false};
  std::atomic<int64_t> scan_started_ms_{-1};
  std::atomic<bool> scan_limit_hit_{false};
  std::atomic<StopReason> stop_reason_{StopReason::None};
  std::atomic<bool> refuse_ports_{false};
  std::mutex ftp_mu_;
  FtpClient* ftp_live_ = nullptr;  // the client while it exists, for stop()
};

// The serial and network halves of exec().
int run_serial(Run& r);
int run_ftp(Run& r);

}  // namespace lumo::cli
