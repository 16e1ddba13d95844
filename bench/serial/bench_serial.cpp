// The serial transfers as a user feels them, against the simulated device over a pseudo-terminal:
//  - rates of a firmware upload and a configuration backup at 115200, 57600 and 38400 bit/s, with
//    the reply poll interval wait_count 100 and 1, on two lines: the UART model (the PC's end of
//    the pseudo-terminal drains at the line speed, bench/uart) and the plain pseudo-terminal
//    (whose drain returns at once). The device paces its own side at the line speed on both.
//    Each case is a fresh process, real time throughout; the figure is the median of --runs.
//    Timed from the first data frame to the last reply: for the upload from just before the
//    first frame is written to the judging of the last Ack, for the backup from the device's
//    CONNECT (its first frame follows it on the line) to the last Ack handed to the line. The
//    connect and the hang-up are not timed.
//    ratio = the stop-and-wait bound over the measured time, where the bound is every wire byte
//    of every data frame and every reply (escaping included) at 10 bits a byte, no waiting.
//  - the peak resident memory of a process that uploads 1 MiB and of one that uploads 32 MiB on
//    an unpaced line (the file must be streamed, not held).
// Options: --runs N (3), --size KiB (64), --line uart|pty, --speed B, --wait-count N,
// --direction upload|backup (each narrows the matrix), --memory-only, --no-memory.
// Run it from a Release build without sanitizers (a sanitizer runtime refuses to come after the
// preloaded model), e.g. -DCMAKE_BUILD_TYPE=Release -DLUMO_TESTS=OFF. It is no CTest test.
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blockxfer/frame.h"
#include "blockxfer/serial_backup.h"
#include "blockxfer/serial_upload.h"
#include "serial/port.h"
#include "sim/block/block_engine.h"
#include "sim/serial_line.h"

extern char** environ;

namespace {

using namespace lumo;
using Steady = std::chrono::steady_clock;

// Notes the time of the log lines that open and close the timed part of a transfer.
class QuietWindow : public Window {
 public:
  QString first_line, last_line;  // prefixes of the lines that start and end the timing
  Steady::time_point t0{}, t1{};
  std::vector<Steady::time_point> progress;  // the sender moves the bar after each frame's drain

  void log_line(const QString& line) override {
    if (!first_line.isEmpty() && line.startsWith(first_line) && t0 == Steady::time_point{})
      t0 = Steady::now();
    if (!last_line.isEmpty() && line.startsWith(last_line)) t1 = Steady::now();
  }
  int message(const QString&, const QString&, uint16_t) override { return 1; }
  void set_text(const char*, const QString&) override {}
  void set_progress_max(int m) override { max_ = m; }
  void set_progress(int) override { progress.push_back(Steady::now()); }
  int progress_maximum() override { return max_; }
  void system_error_box(const QString&) override {}

 private:
  int max_ = 0;
};

uint8_t pattern_byte(uint64_t i) { return uint8_t((i * 2654435761u) >> 13); }

// Written in pieces, so that the parent does not hold the file either.
bool write_pattern(const QString& path, uint64_t size) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  std::vector<char> buf(1 << 16);
  for (uint64_t off = 0; off < size;) {
    const size_t n = size_t(std::min<uint64_t>(buf.size(), size - off));
    for (size_t i = 0; i < n; ++i) buf[i] = char(pattern_byte(off + i));
    if (f.write(buf.data(), qint64(n)) != qint64(n)) return false;
    off += n;
  }
  return true;
}

bool same_file(const QString& a, const QString& b) {
  QFile x(a), y(b);
  if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly) || x.size() != y.size())
    return false;
  while (!x.atEnd())
    if (x.read(1 << 16) != y.read(1 << 16)) return false;
  return true;
}

// Wire bytes of every data frame and every Ack of a transfer of `path` that needs no resend;
// the same in both directions.
uint64_t stop_and_wait_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const uint32_t total = uint32_t(f.size());
  std::vector<uint8_t> frame(kDataFrameBuffer), reply(kReplyFrameBuffer);
  uint64_t bytes = 0;
  uint8_t seq = 0;
  for (;;) {
    const QByteArray block = f.read(kMaxBlock);
    if (block.isEmpty()) break;
    ++seq;
    bytes += build_data_frame(frame, seq, total, reinterpret_cast<const uint8_t*>(block.data()),
                              uint16_t(block.size()));
    bytes += build_reply_frame(reply, kFrameAck, seq);
  }
  return bytes;
}

void open_session(Session& s, const QString& link, std::shared_ptr<Clock> clock, int wait_count) {
  s.clock = clock;
  s.BaudRate = 115200;
  s.wait_count = wait_count;
  s.port_name = QStringLiteral("COM1");
  s.port_opener = [link, clock](const QString&) -> OpenedPort { return open_tty(link, clock); };
}

// One upload through the session's port to the device behind `link`. Result of serial_upload.
uint8_t upload(const QString& link, const QString& file, std::shared_ptr<Clock> clock,
               int wait_count, QuietWindow& w) {
  Session s;
  open_session(s, link, clock, wait_count);
  s.xfer_page = 7;
  if (!open_port(s, w)) return 0;
  s.firmware_path = file;
  const uint8_t r = serial_upload(s, w);
  close_port(s);
  return r;
}

uint8_t backup(const QString& link, const QString& target, int wait_count, QuietWindow& w) {
  Session s;
  open_session(s, link, std::make_shared<RealClock>(), wait_count);
  if (!open_port(s, w)) return 0;
  s.config_path = target;
  const uint8_t r = serial_backup(s, w);
  close_port(s);
  return r;
}

constexpr int kFastSpeedup = 100;

// Peak resident set of this process image in KiB. Not getrusage's ru_maxrss: Linux carries the
// spawning parent's peak across exec into it.
long peak_rss_kib() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (QByteArray line; !(line = f.readLine()).isEmpty();)
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

// The child of the memory figures: uploads and prints its peak resident set in KiB.
int upload_child(const char* link, const char* file) {
  QuietWindow w;
  const uint8_t r = upload(QString::fromLocal8Bit(link), QString::fromLocal8Bit(file),
                           std::make_shared<ScaledClock>(kFastSpeedup), 1, w);
  std::printf("%ld\n", peak_rss_kib());
  return r == 1 ? 0 : 1;
}

// The simulated device is a thread of this process that paces its line with timed wake-ups; on
// a machine shared with builds each late wake-up costs it line time that a UART's hardware never
// loses. So its thread (started while this policy holds) runs with a 1 us timer slack and, where
// permitted, real-time priority; the PC's side, this main thread, keeps the normal policy.
class DevicePolicy {
 public:
  DevicePolicy() {
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    slack_ = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ::prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0);
    sched_param rt{};
    rt.sched_priority = 1;
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  }
  ~DevicePolicy() {
    pthread_setschedparam(pthread_self(), policy_, &param_);
    if (slack_ > 0) ::prctl(PR_SET_TIMERSLACK, slack_, 0, 0, 0);
  }
  bool realtime() const { return realtime_; }

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  long slack_ = 0;
  bool realtime_ = false;
};

struct Device {
  QTemporaryDir dir;
  std::unique_ptr<sim::SerialLine> line;
  bool realtime = false;
  explicit Device(uint32_t line_speed, int speedup) {
    sim::DeviceConfig cfg;
    cfg.line_speed = line_speed;
    line = std::make_unique<sim::SerialLine>(cfg, speedup);
    QString error;
    DevicePolicy policy;
    realtime = policy.realtime();
    if (!line->start(dir.path(), QStringLiteral("COM1"), &error)) {
      std::fprintf(stderr, "bench-serial: %s\n", qPrintable(error));
      std::exit(1);
    }
  }
  QString link() const { return dir.filePath(QStringLiteral("COM1")); }
  QString file(const char* name) const { return dir.filePath(QLatin1String(name)); }
};

// Runs one timed transfer in this process and prints "secs=<s> wire=<bytes>".
int case_child(const char* direction, uint32_t speed, int wait_count, uint64_t size) {
  QTemporaryDir pc;
  Device dev(speed, 1);
  QuietWindow w;
  QString sent, got;
  uint8_t r = 0;
  if (std::strcmp(direction, "upload") == 0) {
    sent = pc.filePath(QStringLiteral("firmware.bin"));
    got = dev.file(sim::kFirmwareFile);
    if (!write_pattern(sent, size)) return 1;
    w.first_line = QStringLiteral("froop=");
    w.last_line = QStringLiteral("total=");
    r = upload(dev.link(), sent, std::make_shared<RealClock>(), wait_count, w);
  } else {
    sent = dev.file(sim::kConfigFile);
    got = pc.filePath(QStringLiteral("backup.bin"));
    if (!write_pattern(sent, size)) return 1;
    w.first_line = QStringLiteral("CONNECT受信");
    w.last_line = QStringLiteral("send seq_ban=");
    r = backup(dev.link(), got, wait_count, w);
  }
  if (r != 1 || !same_file(sent, got) || w.t1 <= w.t0) {
    std::fprintf(stderr, "bench-serial: %s at %u bit/s failed\n", direction, speed);
    return 1;
  }
  // With LUMO_BENCH_FRAMES set, the spread of the upload's frame cycles goes to stderr.
  if (std::getenv("LUMO_BENCH_FRAMES") && w.progress.size() > 2) {
    std::vector<double> ms;
    for (size_t i = 1; i < w.progress.size(); ++i)
      ms.push_back(
          std::chrono::duration<double, std::milli>(w.progress[i] - w.progress[i - 1]).count());
    // LUMO_BENCH_FRAMES=all also lists every cycle in order, to see where the slow ones fall.
    if (std::strcmp(std::getenv("LUMO_BENCH_FRAMES"), "all") == 0) {
      for (size_t i = 0; i < ms.size(); ++i)
        std::fprintf(stderr, "%.1f%c", ms[i], i + 1 == ms.size() ? '\n' : ' ');
    }
    std::sort(ms.begin(), ms.end());
    std::fprintf(stderr, "frame cycle ms: min=%.1f median=%.1f p90=%.1f max=%.1f\n", ms.front(),
                 ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  }
  std::printf("secs=%.6f wire=%llu rt=%d\n", std::chrono::duration<double>(w.t1 - w.t0).count(),
              static_cast<unsigned long long>(stop_and_wait_bytes(sent)), dev.realtime ? 1 : 0);
  return 0;
}

// Runs `args` as a child of this executable, with `preload` as LD_PRELOAD when not empty;
// its standard output, or nullopt-like empty text with ok=false on failure.
bool run_child(const QString& self, const std::vector<std::string>& args, const char* preload,
               std::string& out_text) {
  const QByteArray exe = QFile::encodeName(self);
  std::vector<char*> argv{const_cast<char*>(exe.constData())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env_text.emplace_back(*e);
  if (preload && *preload) env_text.push_back(std::string("LD_PRELOAD=") + preload);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.constData(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return false;
  }
  out_text.clear();
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) out_text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Peak RSS in KiB of a child process uploading `size` bytes; -1 on failure.
long peak_rss(const QString& self, const QString& dir, uint64_t size) {
  const QString file = QDir(dir).filePath(QStringLiteral("big-%1.bin").arg(size));
  if (!write_pattern(file, size)) return -1;
  Device dev(0, kFastSpeedup);
  std::string text;
  const bool ok = run_child(self,
                            {"--upload-child", QFile::encodeName(dev.link()).toStdString(),
                             QFile::encodeName(file).toStdString()},
                            nullptr, text) &&
                  same_file(file, dev.file(sim::kFirmwareFile));
  QFile::remove(file);
  return ok ? std::atol(text.c_str()) : -1;
}

#ifdef LUMO_UART_MODEL
const char* const kUartModel = LUMO_UART_MODEL;
#else
const char* const kUartModel = nullptr;
#endif

struct Options {
  int runs = 3;
  uint64_t size = 64 * 1024;
  std::vector<std::string> lines{"uart", "pty"};
  std::vector<uint32_t> speeds{115200, 57600, 38400};
  std::vector<int> wait_counts{100, 1};
  std::vector<std::string> directions{"upload", "backup"};
  bool rates = true, memory = true;
};

bool parse(const QStringList& a, Options& o) {
  for (int i = 1; i < a.size(); ++i) {
    const QString& k = a[i];
    const bool has_value = i + 1 < a.size();
    if (k == "--memory-only") {
      o.rates = false;
    } else if (k == "--no-memory") {
      o.memory = false;
    } else if (k == "--runs" && has_value) {
      o.runs = std::max(1, a[++i].toInt());
    } else if (k == "--size" && has_value) {
      o.size = a[++i].toULongLong() * 1024;
    } else if (k == "--line" && has_value) {
      o.lines = {a[++i].toStdString()};
    } else if (k == "--speed" && has_value) {
      o.speeds = {a[++i].toUInt()};
    } else if (k == "--wait-count" && has_value) {
      o.wait_counts = {a[++i].toInt()};
    } else if (k == "--direction" && has_value) {
      o.directions = {a[++i].toStdString()};
    } else {
      std::fprintf(stderr, "bench-serial: unknown option %s\n", qPrintable(k));
      return false;
    }
  }
  return true;
}

bool rate_case(const QString& self, const Options& o, const std::string& direction,
               const std::string& line, uint32_t speed, int wait_count) {
  const char* preload = line == "uart" ? kUartModel : nullptr;
  if (line == "uart" && !preload) {
    std::fprintf(stderr, "bench-serial: built without the UART model\n");
    return false;
  }
  std::vector<double> secs;
  unsigned long long wire = 0;
  int realtime = 1;
  for (int run = 0; run < o.runs; ++run) {
    std::string text;
    if (!run_child(self,
                   {"--case", direction, std::to_string(speed), std::to_string(wait_count),
                    std::to_string(o.size)},
                   preload, text)) {
      std::fprintf(stderr, "bench-serial: %s on %s at %u failed\n", direction.c_str(), line.c_str(),
                   speed);
      return false;
    }
    double s = 0;
    int rt = 0;
    if (std::sscanf(text.c_str(), "secs=%lf wire=%llu rt=%d", &s, &wire, &rt) != 3) return false;
    secs.push_back(s);
    realtime &= rt;
  }
  std::sort(secs.begin(), secs.end());
  const double median = secs[secs.size() / 2];
  const double bound = double(wire) * 10.0 / speed;
  std::printf(
      "%-6s line=%-4s speed=%-6u wait_count=%-3d rate=%.0f ratio=%.3f (median of %d, "
      "%.2f..%.2f s%s)\n",
      direction.c_str(), line.c_str(), speed, wait_count, double(o.size) / median, bound / median,
      o.runs, secs.front(), secs.back(), realtime ? "" : ", device thread not real-time");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--upload-child") == 0)
    return upload_child(argv[2], argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "--case") == 0) {
    QCoreApplication app(argc, argv);
    return case_child(argv[2], uint32_t(std::atol(argv[3])), std::atoi(argv[4]),
                      uint64_t(std::atoll(argv[5])));
  }
  QCoreApplication app(argc, argv);
  Options o;
  if (!parse(app.arguments(), o)) return 2;
  const QString self = QCoreApplication::applicationFilePath();

  if (o.rates) {
    std::printf("# %llu KiB, timed from the first data frame to the last reply; median of %d\n",
                static_cast<unsigned long long>(o.size / 1024), o.runs);
    for (const std::string& direction : o.directions)
      for (const std::string& line : o.lines)
        for (uint32_t speed : o.speeds)
          for (int wait_count : o.wait_counts)
            if (!rate_case(self, o, direction, line, speed, wait_count)) return 1;
  }
  if (o.memory) {
    QTemporaryDir work;
    const long small = peak_rss(self, work.path(), 1u << 20);
    const long big = peak_rss(self, work.path(), 32u << 20);
    if (small < 0 || big < 0) {
      std::fprintf(stderr, "bench-serial: a memory upload failed\n");
      return 1;
    }
    std::printf("peak_rss_1MiB=%ld peak_rss_32MiB=%ld (KiB)\n", small, big);
  }
  return 0;
}
