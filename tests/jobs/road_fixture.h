#pragma once
#include <QFileInfo>

#include <memory>
#include <vector>

#include "serial/port.h"
#include "sim/serial_line.h"
#include "tests/common/paced_lines.h"
#include "tests/common/wizard_driver.h"

namespace lumo::test {

// The window with its ports in a folder of the test's own, where the simulated devices publish
// theirs; both sides' waits sped up by the same factor. Sped up, the window and the devices share
// one PacedClock: device time moves only in the window's pauses, so a loaded machine that runs
// either side late changes no wait.
class Road : public WizardDriver {
 protected:
  static constexpr int kSpeedup = 50;
  // Device time per real time, of the window and the devices alike.
  virtual int speedup() const { return kSpeedup; }

  void SetUp() override {
    make_form(speedup());
    const QString d = dir.path();
    if (speedup() > 1) {
      paced = std::make_unique<PacedLines>(speedup());
      form->clock = paced->clock;
      PacedLines* p = paced.get();
      form->port_opener = [d, p](const QString& name) { return p->open(d, name); };
      return;
    }
    std::shared_ptr<Clock> clock = form->clock;
    form->port_opener = [d, clock](const QString& name) -> OpenedPort {
      const QString path = d + QLatin1Char('/') + name;
      if (!QFileInfo(path).exists()) return nullptr;
      return open_tty(path, clock);
    };
  }

  void TearDown() override {
    // The window first, so no job is left using a line that goes away.
    form.reset();
    if (paced) paced->stop();
    lines.clear();
    owned_.clear();
    paced.reset();
  }

  sim::SerialLine& device(const char* port, sim::DeviceConfig cfg = {}) {
    QString error;
    sim::SerialLine* line = nullptr;
    if (paced) {
      line = &paced->add(dir.path(), QString::fromLatin1(port), std::move(cfg), &error);
    } else {
      owned_.push_back(std::make_unique<sim::SerialLine>(std::move(cfg), speedup()));
      line = owned_.back().get();
      line->start(dir.path(), QString::fromLatin1(port), &error);
    }
    EXPECT_TRUE(line->running()) << error.toStdString();
    lines.push_back(line);
    return *line;
  }

  // Page 1 -> 11 -> detection -> 12.
  void detect() {
    form->RadioGroup3->setItemIndex(1);
    next();
    ASSERT_TRUE(on_page(11));
    next();
    ASSERT_TRUE(wait_for([&] { return on_page(12) && jobs_done(); })) << "page " << page();
  }
  // Page 12 -> 15 -> chosen item.
  void menu(int item) {
    next();
    ASSERT_TRUE(on_page(15));
    form->RadioGroup1->setItemIndex(item);
    next();
  }

  QTemporaryDir dir;                  // the ports and the simulated device's files
  std::unique_ptr<PacedLines> paced;  // sped up: the devices and the window's clock
  std::vector<sim::SerialLine*> lines;

 private:
  std::vector<std::unique_ptr<sim::SerialLine>> owned_;  // in real time
};

}  // namespace lumo::test
