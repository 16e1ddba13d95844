#include <QThread>

#include <algorithm>

#include "ftp/ftp_client.h"
#include "jobs/progress_monitor.h"
#include "jobs/ttransmit.h"
#include "wizard/tform1.h"

namespace lumo {

void TForm1::prune_threads() {
  std::erase_if(threads_, [this](const std::unique_ptr<JobThread>& t) {
    if (!t->isFinished()) return false;
    if (t.get() == transmit_thread) transmit_thread = nullptr;
    if (t.get() == comport_thread) comport_thread = nullptr;
    return true;
  });
}

void TForm1::start_worker(int job) {
  prune_threads();
  job_mode = uint8_t(job);
  // A serial job's fresh token becomes Session::stop here, before its thread starts.
  auto worker = std::make_unique<Ttransmit>(*this, *this, firmware_check);
  transmit_thread = worker.get();
  if (job == 5) {
    connect(worker.get(), &QThread::finished, this, [this] { scan_ended(); }, Qt::QueuedConnection);
  }
  worker->start();
  threads_.push_back(std::move(worker));
}

void TForm1::start_watchdog() {
  auto watchdog = std::make_unique<Tcomport>(*this, *this);
  comport_thread = watchdog.get();
  watchdog->start();
  threads_.push_back(std::move(watchdog));
}

void TForm1::start_scan() {
  scan_running = 1;
  start_worker(5);
  start_watchdog();
}

void TForm1::scan_ended() {
  if (!rescan_pending_ || closing_) return;
  // The stopped scan's body has returned; its thread is done in a moment. Only then may the
  // fresh scan open a port, so the two never share a port session.
  for (auto& t : threads_) {
    auto* w = qobject_cast<Ttransmit*>(t.get());
    if (w && w->job() == 5) w->wait();
  }
  rescan_pending_ = false;
  start_scan();
}

void TForm1::stop_worker() {
  if (transmit_thread) transmit_thread->stop();
}

bool TForm1::jobs_running() const {
  return std::any_of(threads_.begin(), threads_.end(),
                     [](const std::unique_ptr<JobThread>& t) { return !t->isFinished(); });
}

bool TForm1::detection_running() const {
  return std::any_of(threads_.begin(), threads_.end(), [](const std::unique_ptr<JobThread>& t) {
    auto* w = qobject_cast<Ttransmit*>(t.get());
    return w && w->job() == 5 && !w->isFinished();
  });
}

TForm1::~TForm1() {
  // Every job is asked to stop before any hand-over is refused, so a job whose step is not
  // run knows it was stopped and reports nothing.
  for (auto& t : threads_) t->stop();
  stop->request();
  {
    std::lock_guard<std::mutex> g(handover_mu_);
    closing_ = true;
    handover_cv_.notify_all();
  }
  // A port or FTP call already waiting fails at once.
  hComm.close();
  if (NMFTP) NMFTP->close_at_once();
  for (auto& t : threads_) t->wait();
}

}  // namespace lumo
