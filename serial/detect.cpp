/*
 * Looks for the device on COM1 to COM9. Each port that opens gets an AT probe, a model query
 * (ATI0) and a version query (ATI1); a port fully identified this way then gets the factory
 * default. The recognition functions below decide each reply from its first bytes, using
 * characters taken from kModel and kVersionTemplate by index. try_port turns each outcome into a
 * verdict, and detect_device uses it to go on, stop with success or stop with failure. When a list
 * is given, both also fill one record per port. query_version reads the version line again on a
 * port that is already open.
 */
#include "serial/detect.h"

#include <cstring>

#include "serial/at_exchange.h"
#include "serial/line_control.h"
#include "serial/port.h"

namespace lumo {

namespace {

// The scanners use single characters of these templates as triggers, chosen by index, and compare
// parts of them with the collected reply.
constexpr std::string_view kModel = "ZNX27KQ\r\n";
constexpr std::string_view kVersionTemplate = "V01.00  ROM V0.00.05\r\n";
constexpr std::string_view kRom = "ROM";
const QString kDeviceName = QStringLiteral("ZORVEL 2700KQ");

constexpr ExchangeTexts kProbeTexts = {"COMMに書込み失敗", "タイムアウト。OK来ない(at)",
                                       "タイムアウト。end", "読み込みに失敗しました。"};
constexpr ExchangeTexts kModelTexts = {"COMMに書込み失敗(ATI0)", "データこないタイムアウト(ATI0)",
                                       "タイムアウト。(ATI0)", "読み込みに失敗しました。"};
constexpr ExchangeTexts kScanVersionTexts = {"COMMに書込み失敗(ATI1)",
                                             "データこないタイムアウト(ATI1)", "タイムアウト(ATI1)",
                                             "読み込みに失敗しました。"};
constexpr ExchangeTexts kVersionTexts = {"COMMに書込み失敗", "データこないタイムアウト",
                                         "タイムアウト。", "読み込みに失敗しました。"};

// Results that the recognition functions return through ExchangeOutcome::result.
enum Identified { kMismatch = 0, kModelOk = 1, kVersionOk = 2, kRomMode = 3 };

// Every exchange built here pauses 100 ms between data-wait polls; at_probe changes the read-wait
// fields afterwards.
Exchange exchange(std::string_view command, bool drain, int data_wait,
                  std::array<uint32_t, 3> sizes, const ExchangeTexts& texts) {
  Exchange x;
  x.command = command;
  x.drain = drain;
  x.data_wait = data_wait;
  x.interval_ms = 100;
  x.read_size = sizes;
  x.texts = texts;
  return x;
}

// The boot loader's branch shared by both scanners: "R" stored, then a block starting "O".
std::optional<int> rom_branch(Window& w, Scanner& sc, const uint8_t* d, uint32_t got) {
  // At most 4 bytes are appended after the stored 'R'. Only the first 3 collected characters are
  // compared with "ROM".
  sc.reply.append(d, got, 4);
  w.log_line(sc.reply.text());
  if (!sc.reply.starts_with(kRom)) {
    w.log_line(QStringLiteral("ROM一致せず"));
    return kMismatch;
  }
  return kRomMode;
}

// The returned function holds a reference to w, so it must not be called after w is gone.
Recognise model_scanner(Window& w) {
  return [&w](Scanner& sc, const uint8_t* d, uint32_t got) -> std::optional<int> {
    if (got == 0) return std::nullopt;
    const uint8_t c = d[0];
    // The model trigger counts only while hunting (state 0). An 'R' switches to the boot-loader
    // branch from any state.
    if (c == uint8_t(kModel[1]) && sc.state == 0) {
      sc.reply.store(c);
      sc.state = 1;
      w.log_line(QStringLiteral("P受信"));
    } else if (c == uint8_t(kModel[2]) && sc.state == 1) {
      w.log_line(QStringLiteral("I0fLen=") + QString::number(got));
      // Of the 14-byte block, at most 13 are appended. Only the five template characters from
      // index 1 decide the match, compared from the stored trigger onward.
      sc.reply.append(d, got, 13);
      w.log_line(sc.reply.text());
      if (sc.reply.starts_with(kModel.substr(1, 5))) return kModelOk;
      w.log_line(QStringLiteral("ZORVEL一致せず"));
      return kMismatch;
    } else if (c == 'R') {
      sc.reply.store(c);
      sc.state = 2;
    } else if (c == 'O' && sc.state == 2) {
      return rom_branch(w, sc, d, got);
    }
    return std::nullopt;
  };
}

// The version trigger is taken in any state. The block is accepted when its third byte equals
// template character 3: with one trigger stored, that byte lands at collected position 3.
Recognise scan_version_scanner(Window& w) {
  return [&w](Scanner& sc, const uint8_t* d, uint32_t got) -> std::optional<int> {
    if (got == 0) return std::nullopt;
    const uint8_t c = d[0];
    if (c == uint8_t(kVersionTemplate[0])) {
      sc.reply.store(c);
      sc.state = 1;
    } else if (got >= 3 && d[2] == uint8_t(kVersionTemplate[3]) && sc.state == 1) {
      // At most 25 bytes are appended. The first 6 characters of the collected text are logged as
      // the version part.
      sc.reply.append(d, got, 25);
      const QString text = sc.reply.text();
      w.log_line(text);
      w.log_line(text.left(6));
      if (sc.reply.at(0) == uint8_t(kVersionTemplate[0]) &&
          sc.reply.at(3) == uint8_t(kVersionTemplate[3]))
        return kVersionOk;
      w.log_line(QStringLiteral("一致せず"));
      return kMismatch;
    } else if (c == 'R') {
      sc.reply.store(c);
      sc.state = 2;
    } else if (c == 'O' && sc.state == 2) {
      return rom_branch(w, sc, d, got);
    }
    return std::nullopt;
  };
}

// Shows the port name in Label20 and the fixed device name in Label27, and logs the port name.
void show_found(Session& s, Window& w) {
  w.log_line(s.port_name);
  w.set_text("Label20", s.port_name);
  w.set_text("Label27", kDeviceName);
}

// The boot loader answered: no factory default, the port stays open.
void rom_found(Session& s, Window& w) {
  show_found(s, w);
  s.rom_mode = 1;
}

enum class PortVerdict { NextPort, Found, NotFound };

// What a port's verdict tells the user.
void note(PortRecord* r, PortState state, const char* detail) {
  // A null record, which means no list was asked for, is skipped.
  if (!r) return;
  r->state = state;
  r->detail = QString::fromUtf8(detail);
}

// Only a write failure or silence on ATI0 moves the scan to the next port. Any other failed
// identification ends the whole scan with NotFound.
PortVerdict try_port(Session& s, Window& w, PortRecord* rec) {
  w.log_line(s.port_name);
  // A stopped scan goes no further: after the stop the port does no I/O and every wait ends.
  s.clock->pause(1000, *s.stop);
  at_probe(s, w);

  // Bytes that no reply wait looks for still end the exchange as "no data"; the user is told
  // that something answered (a wrong speed, another device), not that the line was silent.
  uint32_t heard = 0;
  // The wrapper adds up the bytes of every read before the scanner sees them. The init-capture
  // moves the scanner into the wrapper, so it lives as long as the call.
  const ExchangeOutcome model =
      run_exchange(s, w, exchange("ATI0\r", true, 30, {1, 14, 10}, kModelTexts),
                   [&heard, scan = model_scanner(w)](Scanner& sc, const uint8_t* d, uint32_t got) {
                     heard += got;
                     return scan(sc, d, got);
                   });
  switch (model.end) {
    case ExchangeEnd::WriteFailed:
    case ExchangeEnd::NoData:
      close_port(s);
      if (heard > 0)
        note(rec, PortState::NotZorvel, "its answer to ATI0 was nothing a ZORVEL says");
      else
        note(rec, PortState::NoAnswer, "nothing answered ATI0");
      return PortVerdict::NextPort;
    case ExchangeEnd::ReadWait:
    case ExchangeEnd::ReadFailed:
      close_port(s);
      note(rec, PortState::NotZorvel, "its answer to ATI0 broke off");
      return PortVerdict::NotFound;
    case ExchangeEnd::Completed:
      break;
  }
  // A boot-loader answer leaves the port open and skips ATI1 and the factory default.
  if (model.result == kRomMode) {
    rom_found(s, w);
    note(rec, PortState::Found, "ZORVEL 2700KQ in ROM mode");
    return PortVerdict::Found;
  }
  // kMismatch lands here and closes the port.
  if (model.result != kModelOk) {
    close_port(s);
    note(rec, PortState::NotZorvel, "its answer to ATI0 is not the ZORVEL model");
    return PortVerdict::NotFound;
  }

  // The 25-byte block size here matches the 25 bytes the version scanner appends.
  const ExchangeOutcome version = run_exchange(
      s, w, exchange("ATI1\r", true, 30, {1, 25, 10}, kScanVersionTexts), scan_version_scanner(w));
  if (version.end == ExchangeEnd::Completed && version.result == kRomMode) {
    rom_found(s, w);
    note(rec, PortState::Found, "ZORVEL 2700KQ in ROM mode");
    return PortVerdict::Found;
  }
  // Any failed end and a kMismatch share this branch and this record text.
  if (version.end != ExchangeEnd::Completed || version.result != kVersionOk) {
    close_port(s);
    note(rec, PortState::NotZorvel, "it gave the ZORVEL model but no version line to ATI1");
    return PortVerdict::NotFound;
  }
  show_found(s, w);
  // A failed factory default leaves the port open; the worker closes it.
  if (factory_default(s, w) == 1) {
    note(rec, PortState::Found, "ZORVEL 2700KQ");
    return PortVerdict::Found;
  }
  // The record says Found, but the verdict makes detect_device return 0 with the port still open.
  note(rec, PortState::Found, "ZORVEL 2700KQ, but it refused the factory default (AT&F)");
  return PortVerdict::NotFound;
}

}  // namespace

// No drain and no result are used here. The reply is read only after all 9 bytes are queued, with
// at most 9 checks of the read wait.
void at_probe(Session& s, Window& w) {
  Exchange x = exchange("AT\r", false, 10, {9, 9, 9}, kProbeTexts);
  x.read_wait_limit = 10;
  x.read_wait_bytes = 9;
  run_exchange(s, w, x, [&w](Scanner& sc, const uint8_t* d, uint32_t got) -> std::optional<int> {
    w.log_line(QString::number(got));
    sc.reply.append(d, got, 9);
    w.log_line(sc.reply.text());
    constexpr std::string_view kOk = "\r\nOK\r\n";
    // The first 3 of the 9 bytes are skipped as the echo, and the remaining 6 must equal
    // "\r\nOK\r\n". The function always returns a value, so the probe does exactly one read.
    const bool ok = got >= 9 && std::memcmp(d + 3, kOk.data(), kOk.size()) == 0;
    w.log_line(ok ? QStringLiteral("OK") : QStringLiteral("OKではない"));
    return ok ? 1 : 0;
  });
}

// port_index runs from 1 to 9 and stays at the found port on success. port_name is always "COM"
// followed by that digit.
int detect_device(Session& s, Window& w, PortRecords* tried) {
  s.port_index = 0;
  // With a port opener of the caller's the paths are the caller's: recorded as unknown.
  const QStringList table = tried && !s.port_opener ? port_table() : QStringList();
  for (;;) {
    // A stopped scan tries no further port.
    if (s.stop->requested()) return 0;
    s.port_index += 1;
    if (s.port_index > 9) return 0;
    s.port_name = QStringLiteral("COM") + QString::number(s.port_index);
    PortRecord* rec = nullptr;
    if (tried) {
      // The record is added before the open, so a port that fails still has one. rec is used only
      // during this pass.
      tried->push_back(
          {s.port_name, table.value(s.port_index - 1), PortState::NoAnswer, {}, {}, {}});
      rec = &tried->back();
    }
    if (!open_port(s, w)) {
      // Only the reason is looked for here; the scan goes on as before.
      if (rec) *rec = probe_port(rec->name, rec->path);
      continue;
    }
    switch (try_port(s, w, rec)) {
      case PortVerdict::NextPort:
        continue;
      case PortVerdict::Found:
        return 1;
      case PortVerdict::NotFound:
        return 0;
    }
  }
}

// Unlike the scan, this exchange does not drain and allows 50 polls for the first byte.
int query_version(Session& s, Window& w, QString* version) {
  const ExchangeOutcome out =
      run_exchange(s, w, exchange("ATI1\r", false, 50, {1, 27, 1}, kVersionTexts),
                   [&w, version](Scanner& sc, const uint8_t* d, uint32_t got) -> std::optional<int> {
                     if (got == 0) return std::nullopt;
                     if (d[0] == uint8_t(kVersionTemplate[0])) {
                       sc.reply.store(d[0]);
                       sc.state = 1;
                     } else if (got >= 3 && d[2] == uint8_t(kVersionTemplate[3]) && sc.state == 1) {
                       sc.reply.append(d, got, 21);
                       const QString text = sc.reply.text();
                       w.log_line(text);
                       w.log_line(text.left(6));
                       w.set_text("Label39", text.left(6));
                       if (version) *version = text.left(6);
                       return 1;
                     }
                     return std::nullopt;
                   });
  // A failed or stopped exchange gives 0, and version is left unchanged then.
  return out.end == ExchangeEnd::Completed ? out.result : 0;
}

}  // namespace lumo
