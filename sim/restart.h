#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

// What the device does after it has received new firmware, shared by its serial line and its FTP
// server (one device, two doors). It keeps running the old firmware until the PC comes back to
// it: on the serial line any command but the hang-up and the configuration re-send that close
// the upgrade, on the network a new login. From then on it is switched off for `after_ms`
// device milliseconds (silent; FTP connections closed at once), then it runs the firmware it
// received, reporting that file's version text, or only its boot loader (the `stay_rom` fault,
// or a received file without a version text). Header-only: the FTP server has no Qt.

namespace lumo::sim {

struct RestartOptions {
  int after_ms = 0;       // device milliseconds off, from the PC's return
  bool stay_rom = false;  // fault: the new firmware does not start; the boot loader answers
};

class Restart {
 public:
  enum class Phase { Old, Off, New, Rom };

  Restart(RestartOptions o, int speedup) : o_(o), speedup_(speedup < 1 ? 1 : speedup) {}

  // A firmware file has been stored at `path`: its version text (offsets 17 to 23, up to a zero
  // byte, "V" first and "." fourth) is what the device reports after the restart.
  void firmware_received(const std::string& path) {
    std::string v = read_version(path);
    std::lock_guard<std::mutex> l(mu_);
    version_ = v;
    pending_ = true;
    off_until_ = {};
  }

  // The PC speaks to the device again: a received firmware starts its restart now.
  void pc_returned() {
    std::lock_guard<std::mutex> l(mu_);
    if (!pending_) return;
    pending_ = false;
    restarted_ = true;
    off_until_ = Clock::now() + std::chrono::microseconds(int64_t(o_.after_ms) * 1000 / speedup_);
  }

  bool pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return pending_;
  }

  Phase phase() const {
    std::lock_guard<std::mutex> l(mu_);
    if (!restarted_) return Phase::Old;
    if (Clock::now() < off_until_) return Phase::Off;
    return o_.stay_rom || version_.empty() ? Phase::Rom : Phase::New;
  }

  // The received file's version text, padded with blanks to 7 characters.
  std::string version() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string v = version_;
    if (v.size() < 7) v.resize(7, ' ');
    return v;
  }

  static std::string read_version(const std::string& path) {
    char head[24] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (n < sizeof head || head[17] != 'V' || head[20] != '.') return {};
    std::string v(head + 17, 7);
    const size_t zero = v.find('\0');
    if (zero != std::string::npos) v.resize(zero);
    return v;
  }

 private:
  using Clock = std::chrono::steady_clock;
  RestartOptions o_;
  int speedup_;
  mutable std::mutex mu_;
  std::string version_;
  bool pending_ = false;
  bool restarted_ = false;
  Clock::time_point off_until_{};
};

}  // namespace lumo::sim
