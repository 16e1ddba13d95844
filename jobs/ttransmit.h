#pragma once
#include <QThread>

#include "filecheck/filecheck.h"
#include "jobs/job_host.h"
#include "session/session.h"
#include "session/stop_token.h"

namespace lumo {

// A job's thread with the job's own stop token. stop() asks the job to end; every wait of the
// job ends early then, and the job ends Stopped, reporting nothing.
class JobThread : public QThread {
  Q_OBJECT
 public:
  JobThread() : stop_(std::make_shared<StopToken>()) {}
  // Any thread; idempotent.
  void stop() { stop_->request(); }
  const StopRef& stop_token() const { return stop_; }

 protected:
  const StopRef stop_;
};

// The transfer worker: runs the one job named by `job_mode` when it starts, then ends.
//   1 network upload progress monitor, 2 serial firmware upload and configuration re-send,
//   3 serial configuration upload, 4 serial configuration download, 5 serial detection.
// It does the job's device work, then hands the job's typed result to the host on the host's
// thread; the host decides what the user sees. The owner keeps the object until the thread has
// finished, so no reference to it dangles.
class Ttransmit : public JobThread {
  Q_OBJECT
 public:
  // Made on the starter's thread before start(). A serial job's token becomes Session::stop, so
  // the waits of the port and the block transfer honour it; the monitor's token stays its own,
  // as the upload it watches runs on the starter's thread under Session::stop. `approved` is
  // the firmware as checked on page 3 (job 2).
  Ttransmit(Session& s, JobHost& host, FirmwareCheck approved = {});

  // The thread body.
  void Execute();
  // The configuration download and the hand-over of its result; on the host's thread.
  void SyncReceiveConfig();

  // The job this worker was started for.
  int job() const { return job_; }

 protected:
  void run() override { Execute(); }

 private:
  void detection();
  void end_transfer(TransferResult r);

  Session& s_;
  JobHost& h_;
  const int job_;
  const FirmwareCheck approved_;
};

// The port-scan watchdog: after 51 s of scanning it has the host report that no device was
// found; the scan goes on. It ends as soon as `scan_running` is 0 or it is asked to stop.
class Tcomport : public JobThread {
  Q_OBJECT
 public:
  Tcomport(Session& s, JobHost& host) : s_(s), h_(host) {}
  void Execute();

 protected:
  void run() override { Execute(); }

 private:
  Session& s_;
  JobHost& h_;
};

}  // namespace lumo
