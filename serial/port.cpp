/*
 * Opens and drives the serial port stored in Session::hComm. port_table maps COM1 to COM9 to
 * device paths: files named COMn in the current or given directory take precedence, and otherwise
 * the system's /dev/tty devices are used. open_port and reconfigure_port set queue sizes, line
 * settings and time-outs, and close the port on any failure. The port_* calls get the device
 * through io_device, which returns nothing once the job's stop is requested, so a stopped job does
 * no further I/O.
 */
#include "serial/port.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include "serial/termios_port.h"

namespace lumo {

namespace {

// Lists the families in the order ttyUSB, ttyACM, ttyS. Within a family, entries sort by their
// number, so ttyUSB2 comes before ttyUSB10.
QStringList system_ports() {
  QStringList found;
  QDir dev(QStringLiteral("/dev"));
  for (const char* family : {"ttyUSB", "ttyACM", "ttyS"}) {
    const QString prefix = QString::fromLatin1(family);
    const QRegularExpression pattern(QStringLiteral("^%1([0-9]+)$").arg(prefix));
    std::vector<std::pair<int, QString>> numbered;
    // QDir::System is needed for the listing to include device files.
    for (const QString& name : dev.entryList({prefix + QStringLiteral("*")}, QDir::System)) {
      const auto m = pattern.match(name);
      if (m.hasMatch()) numbered.emplace_back(m.captured(1).toInt(), dev.filePath(name));
    }
    std::sort(numbered.begin(), numbered.end());
    for (auto& [n, path] : numbered) found << path;
  }
  return found;
}

std::shared_ptr<PortDevice> device(Session& s) { return s.hComm.get(); }

bool stopped(const Session& s) { return s.stop && s.stop->requested(); }

// The port for one more operation of the job, which its waits end on a stop; none once the job
// has been asked to stop, so a stopped job does no further I/O.
std::shared_ptr<PortDevice> io_device(Session& s) {
  if (stopped(s)) return nullptr;
  std::shared_ptr<PortDevice> dev = s.hComm.get();
  if (dev) dev->watch_stop(s.stop);
  return dev;
}

// Only these fields are written; the rest of the DCB keeps what get_state read from the device.
void apply_line_settings(Dcb& dcb, uint32_t baud) {
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = 0;
  dcb.StopBits = 0;
  dcb.fParity = false;
  dcb.fRtsControl = 1;
}

// Settings and time-outs after the queue sizes; the steps both profiles share.
bool configure(Session& s, Window& w, PortDevice& dev, uint32_t baud, uint32_t interval_ms) {
  // The current state is read first, so apply_line_settings changes only its own fields.
  dev.get_state(s.dcb);
  apply_line_settings(s.dcb, baud);
  if (!dev.set_state(s.dcb)) {
    // Every failure closes the port, so a caller that sees false has no open port left to close.
    close_port(s);
    w.log_line(QStringLiteral("Speed Setup Error! ") + QString::number(s.port_index));
    return false;
  }
  w.log_line(QStringLiteral("BaudRate=") + QString::number(s.dcb.BaudRate));
  w.log_line(QStringLiteral("Speed Setup OK!"));

  dev.get_timeouts(s.timeouts);
  // The read interval comes from the caller (5000 ms at open, 3000 ms on reconfigure); the total
  // read and write limits are fixed at 3000 ms.
  s.timeouts.ReadIntervalTimeout = interval_ms;
  s.timeouts.ReadTotalTimeoutMultiplier = 0;
  s.timeouts.ReadTotalTimeoutConstant = 3000;
  s.timeouts.WriteTotalTimeoutMultiplier = 0;
  s.timeouts.WriteTotalTimeoutConstant = 3000;
  if (!dev.set_timeouts(s.timeouts)) {
    close_port(s);
    w.log_line(QStringLiteral("Timeout Setup Error!"));
    return false;
  }
  w.log_line(QStringLiteral("Timeout Setup OK!"));
  return true;
}

bool purge(Session& s, Window& w, PortDevice& dev) {
  if (!dev.purge()) {
    close_port(s);
    w.log_line(QStringLiteral("Interface Clear Error!"));
    return false;
  }
  return true;
}

}  // namespace

// Accepts exactly COM1 to COM9: "COM0", "COM10" and "com1" fail.
bool is_port_name(const QString& name) {
  return name.size() == 4 && name.startsWith(QLatin1String("COM")) && name[3] >= QLatin1Char('1') &&
         name[3] <= QLatin1Char('9');
}

// Returns 9 entries, in which an empty string means no port. Example: if only ./COM3 exists, entry
// 2 holds its path, the others are empty and the system is not scanned.
QStringList port_table(const QString& dir) {
  const QDir here(dir.isEmpty() ? QDir::currentPath() : dir);
  QStringList table;
  bool any = false;
  for (int n = 1; n <= 9; ++n) {
    const QString entry = here.filePath(QStringLiteral("COM%1").arg(n));
    // A dangling symlink still names a port (one that fails to open).
    const bool present = QFileInfo(entry).exists() || QFileInfo(entry).isSymLink();
    table << (present ? entry : QString());
    any = any || present;
  }
  if (any) return table;
  const QStringList system = system_ports();
  table.clear();
  // System paths are given to COM1, COM2 and on in order; paths after the ninth are left out.
  for (int n = 0; n < 9; ++n) table << (n < system.size() ? system[n] : QString());
  return table;
}

std::shared_ptr<PortDevice> open_tty(const QString& path, std::shared_ptr<Clock> clock) {
  if (path.isEmpty()) return nullptr;
  return TermiosPort::open(path, std::move(clock));
}

// A name that fails is_port_name opens nothing, and the opened value is checked as it stands.
bool open_port(Session& s, Window& w) {
  // A stopped job opens nothing; the job reports the stop.
  if (stopped(s)) return false;
  OpenedPort opened;
  if (is_port_name(s.port_name)) {
    if (s.port_opener) {
      opened = s.port_opener(s.port_name);
    } else {
      const QStringList table = port_table();
      // is_port_name limits the digit to 1 to 9, so the index stays within the table's 9 entries.
      opened = open_tty(table[s.port_name[3].digitValue() - 1], s.clock);
    }
  }
  if (opened.null) {
    w.log_line(QStringLiteral("Can't create rs232c"));
    return false;
  }
  if (!opened.device) {
    w.log_line(QStringLiteral("INVALID_HANDLE_VALUE"));
    return false;
  }
  std::shared_ptr<PortDevice> dev = opened.device;
  // The device is stored before configuring, so the close_port called on a failed setup step
  // closes this device.
  s.hComm.set(dev);
  dev->watch_stop(s.stop);

  dev->setup_queues(kQueueBytes, kQueueBytes);
  if (!configure(s, w, *dev, s.BaudRate, 5000)) return false;
  if (!purge(s, w, *dev)) return false;
  w.log_line(QStringLiteral("Interface Clear OK"));
  return true;
}

// Clears the port before and after the settings, now at kRecoveryBaudRate with a 3000 ms read
// interval.
bool reconfigure_port(Session& s, Window& w) {
  if (stopped(s)) return false;
  std::shared_ptr<PortDevice> dev = device(s);
  if (!dev) {
    // Nothing to reconfigure: the same report as a port that refuses to be cleared.
    w.log_line(QStringLiteral("Interface Clear Error!"));
    return false;
  }
  dev->setup_queues(kQueueBytes, kQueueBytes);
  if (!purge(s, w, *dev)) return false;
  if (!configure(s, w, *dev, kRecoveryBaudRate, 3000)) return false;
  if (!purge(s, w, *dev)) return false;
  w.log_line(QStringLiteral("Interface Clear OK"));
  return true;
}

void close_port(Session& s) { s.hComm.close(); }

bool port_write(Session& s, const uint8_t* buf, uint32_t n, uint32_t* written) {
  uint32_t count = 0;
  std::shared_ptr<PortDevice> dev = io_device(s);
  const bool ok = dev && dev->write(buf, n, count);
  if (written) *written = count;
  return ok;
}

// When there is no device, or reading its status fails, the reply is zero flags and an empty
// status, so callers see nothing queued.
uint32_t port_queued(Session& s, uint32_t* dwErrorFlags, ComStat* stat) {
  uint32_t flags = 0;
  ComStat st;
  std::shared_ptr<PortDevice> dev = io_device(s);
  if (!dev || !dev->clear_error(flags, st)) {
    flags = 0;
    st = ComStat{};
  }
  if (dwErrorFlags) *dwErrorFlags = flags;
  if (stat) *stat = st;
  return st.cbInQue;
}

bool port_read(Session& s, uint8_t* buf, uint32_t n, uint32_t* got) {
  uint32_t count = 0;
  std::shared_ptr<PortDevice> dev = io_device(s);
  const bool ok = dev && dev->read(buf, n, count);
  if (got) *got = count;
  return ok;
}

void port_drain(Session& s) {
  if (std::shared_ptr<PortDevice> dev = io_device(s)) dev->drain();
}

uint32_t port_input_waiting(Session& s) {
  std::shared_ptr<PortDevice> dev = io_device(s);
  return dev ? dev->input_waiting() : 0;
}

// The static token is for a session without a stop token; it is never requested.
const StopToken& job_stop(const Session& s) {
  static const StopToken never;
  return s.stop ? *s.stop : never;
}

// With no device, or after a stop, this falls back to a plain clock pause, which also ends early
// on a stop.
bool port_pause_for_input(Session& s, int ms) {
  const StopToken& stop = job_stop(s);
  if (std::shared_ptr<PortDevice> dev = io_device(s))
    return dev->pause_for_input(*s.clock, ms, stop);
  return s.clock->pause(ms, stop);
}

}  // namespace lumo
