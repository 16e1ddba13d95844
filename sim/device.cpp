/*
 * Simulates the device's serial side: receive splits incoming bytes into commands at each CR, or
 * at a bare "+++", and passes them to dispatch. dispatch records each command and lets the shared
 * restart state silence the device while it is switched off. It then applies the silence, echo,
 * noise, truncation and delay faults around answer. answer picks the reply in a fixed order: an
 * exact reply from the faults, then a registered handler, then the built-in AT answers, adjusted
 * by the restart phase.
 */
#include "sim/device.h"

namespace lumo::sim {

Device::Device(DeviceConfig config) : config_(std::move(config)) {
  // The mismatch is written into config_ once, so config() also reports the replaced model.
  if (config_.faults.model_mismatch) config_.model = "ZNX28KQ";
}

void Device::on_command(const std::string& command, Handler h) {
  handlers_[command] = std::move(h);
}

std::string Device::line(const std::string& text) const {
  // Example: "OK" becomes "\r\nOK\r\n" with crlf set, and "OK\r\n" without it.
  return config_.crlf ? "\r\n" + text + "\r\n" : text + "\r\n";
}

void Device::firmware_received(const std::string& path) {
  if (config_.restart) config_.restart->firmware_received(path);
}

std::string Device::answer(const std::string& command) {
  const Faults& f = config_.faults;
  // Fault replies win over handlers, and handlers win over every built-in answer below.
  if (auto it = f.replies.find(command); it != f.replies.end()) return it->second;
  if (auto it = handlers_.find(command); it != handlers_.end()) return it->second(*this, command);

  const std::string ok = line("OK");
  BootMode mode = config_.mode;
  std::string version = config_.version;
  // The restart phase overrides the configured mode: Rom forces ROM answers, and New reports the
  // restart's version followed by rom_line.
  if (config_.restart) {
    const Restart::Phase phase = config_.restart->phase();
    if (phase == Restart::Phase::Rom) mode = BootMode::Rom;
    if (phase == Restart::Phase::New) {
      mode = BootMode::Normal;
      version = config_.restart->version() + " " + config_.rom_line;
    }
  }
  // RomAtVersion counts as ROM for "ATI1", while "ATI0" only gives the ROM line in plain Rom mode.
  const bool rom = mode != BootMode::Normal;
  if (command == "AT" || command == "AT&F") return ok;
  if (command == "ATI0") {
    return (mode == BootMode::Rom ? line(config_.rom_line) : line(config_.model)) + ok;
  }
  if (command == "ATI1") return (rom ? line(config_.rom_line) : line(version)) + ok;
  if (command == "+++") return f.escape_error ? line("ERROR") : ok;
  if (command == "ATH") return f.hangup_ok ? ok : line("NO CARRIER");
  // These transfer commands reach this point only when no handler is registered for them.
  if (command == "AT#!W0" || command == "AT#!W1" || command == "AT#!R1") {
    return f.busy ? line("BUSY") : line("ERROR");
  }
  return line("ERROR");
}

void Device::dispatch(const std::string& command, const std::string& raw,
                      std::vector<Output>& out) {
  commands_.push_back(command);
  if (Restart* r = config_.restart.get()) {
    // The escape, the hang-up and the configuration re-send still close the upgrade.
    if (command != "+++" && command != "ATH" && command != "AT#!W1") r->pc_returned();
    // In the Off phase the command is still recorded, but nothing is echoed or answered.
    if (r->phase() == Restart::Phase::Off) return;
  }
  const Faults& f = config_.faults;
  if (f.silent) return;
  // The echo carries no delay, so it goes out before the delayed answer.
  if (config_.echo) out.push_back({0, raw});
  std::string reply = f.noise ? std::string("\r\n#*#\r\n") : answer(command);
  // Example: truncate 3 turns "\r\nOK\r\n" into "\r\nO"; truncate 0 leaves nothing, so nothing is
  // sent.
  if (f.truncate >= 0 && size_t(f.truncate) < reply.size()) reply.resize(size_t(f.truncate));
  if (!reply.empty()) out.push_back({f.delay_ms, reply});
}

std::vector<Device::Output> Device::receive(const uint8_t* data, size_t n) {
  std::vector<Output> out;
  for (size_t i = 0; i < n; ++i) {
    const char c = char(data[i]);
    // A line feed after a command's CR, or stray ones, start nothing.
    if (pending_.empty() && c == '\n') continue;
    pending_.push_back(c);
    if (c == '\r') {
      // command drops the CR for matching, while raw keeps it for the echo.
      std::string command = pending_.substr(0, pending_.size() - 1);
      std::string raw = pending_;
      pending_.clear();
      dispatch(command, raw, out);
    } else if (pending_ == "+++") {
      std::string raw = pending_;
      pending_.clear();
      dispatch("+++", raw, out);
    } else if (pending_.size() > 256) {
      pending_.clear();  // not a command line; drop it rather than grow
    }
  }
  return out;
}

}  // namespace lumo::sim
