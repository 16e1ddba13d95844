/*
 * Builds the fixtures shared by the serial tests. SimFolder makes a temporary folder the working
 * directory for its lifetime and registers itself as the current folder. SimSession, when that
 * folder holds a device, takes the folder's paced clock and opens ports through it; otherwise it
 * gets its own ScaledClock.
 */
#include "helpers.h"

#include <QDir>

namespace lumo::test {

namespace {
// The live SimFolder, if any; it is cleared only by the folder that set it.
SimFolder* g_current = nullptr;
}

SimFolder::SimFolder() : old_cwd_(QDir::currentPath()) {
  EXPECT_TRUE(dir_.isValid());
  QDir::setCurrent(dir_.path());
  g_current = this;
}

SimFolder::~SimFolder() {
  if (g_current == this) g_current = nullptr;
  // Stops the devices before the old working directory is restored.
  lines_.stop();
  QDir::setCurrent(old_cwd_);
}

SimFolder* SimFolder::current() { return g_current; }

sim::SerialLine& SimFolder::add(const QString& port, sim::DeviceConfig cfg) {
  QString error;
  sim::SerialLine& line = lines_.add(dir_.path(), port, std::move(cfg), &error);
  EXPECT_TRUE(line.running()) << error.toStdString();
  return line;
}

SimSession::SimSession() {
  s.BaudRate = 115200;
  SimFolder* folder = SimFolder::current();
  // Without a device in the folder, no opener is set, and the session uses a clock scaled by the
  // same kSpeedup.
  if (folder && folder->has_devices()) {
    clock = folder->clock();
    s.port_opener = [folder](const QString& name) { return folder->open(name); };
  } else {
    clock = std::make_shared<ScaledClock>(SimFolder::kSpeedup);
  }
  s.clock = clock;
}

// The four lines a successful open logs, with the baud rate in the first.
QStringList open_lines(uint32_t baud) {
  return {QStringLiteral("BaudRate=%1").arg(baud), "Speed Setup OK!", "Timeout Setup OK!",
          "Interface Clear OK"};
}

}  // namespace lumo::test
