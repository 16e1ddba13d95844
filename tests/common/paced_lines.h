#pragma once
#include <QFileInfo>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "serial/port.h"
#include "sim/serial_line.h"
#include "tests/common/paced_clock.h"
#include "tests/common/paced_port.h"

namespace lumo::test {

// Simulated devices in one folder and the PC on one PacedClock: device time moves only in the
// PC's pauses, and each pause first lets every line catch up with what the PC did. A device
// starved of CPU time on a loaded machine is then never taken for a silent one, and a PC starved
// of it never makes the device resend.
class PacedLines {
 public:
  explicit PacedLines(int speedup)
      : clock(std::make_shared<PacedClock>(speedup)), speedup_(speedup) {
    clock->before_pause = [this] { catch_up(); };
  }
  ~PacedLines() { stop(); }
  PacedLines(const PacedLines&) = delete;
  PacedLines& operator=(const PacedLines&) = delete;

  // Starts a device whose link is dir/port. False with `error`.
  sim::SerialLine& add(const QString& dir, const QString& port, sim::DeviceConfig cfg,
                       QString* error) {
    auto line = std::make_unique<sim::SerialLine>(std::move(cfg), speedup_, clock);
    line->start(dir, port, error);
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back({port, std::move(line), {}});
    return *lines_.back().line;
  }

  // The PC's opener for ports in `dir`: a device's port is paced, any other opens as it is.
  OpenedPort open(const QString& dir, const QString& name) {
    const QString path = dir + QLatin1Char('/') + name;
    if (!QFileInfo(path).exists()) return nullptr;
    std::shared_ptr<PortDevice> tty = open_tty(path, clock);
    if (!tty) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    for (Entry& e : lines_) {
      if (e.port != name || !e.line->running()) continue;
      auto port = std::make_shared<PacedPort>(std::move(tty), *e.line);
      e.open = port;
      return port;
    }
    return tty;
  }

  // Also run at the start of every pause, after the lines caught up (nullptr: nothing). For a
  // far end that is no simulated device.
  void also_before_pause(std::function<void()> f) {
    std::lock_guard<std::mutex> g(mu_);
    also_ = std::move(f);
  }

  bool empty() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.empty();
  }

  // Stops every device; pauses after this no longer wait for them. The lines themselves stay
  // until the end, as a port still open refers to its line.
  void stop() {
    std::vector<sim::SerialLine*> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (Entry& e : lines_) all.push_back(e.line.get());
    }
    for (sim::SerialLine* l : all) l->stop();
  }

  std::shared_ptr<PacedClock> clock;

 private:
  struct Entry {
    QString port;
    std::unique_ptr<sim::SerialLine> line;
    std::weak_ptr<PacedPort> open;  // the PC's end, while open
  };

  void catch_up() {
    std::lock_guard<std::mutex> g(mu_);
    for (Entry& e : lines_) {
      if (auto port = e.open.lock())
        port->catch_up();
      else
        e.line->wait_turn();
    }
    if (also_) also_();
  }

  int speedup_;
  std::mutex mu_;
  std::vector<Entry> lines_;
  std::function<void()> also_;
};

}  // namespace lumo::test
