/*
 * Runs one AT command and reply on an open serial port. run_exchange writes the command, then
 * repeats a round: wait for a first byte, wait until enough bytes are queued, read one block. The
 * block's size depends on Scanner::state, and each block goes to a recognition function until that
 * function returns a result. The Scanner's CollectedReply rebuilds the reply from the trigger
 * bytes the function stored and the block it appended. transfer_command sets up the exchange that
 * opens a block transfer and recognises its CONNECT or BUSY answer.
 */
#include "serial/at_exchange.h"

#include <algorithm>
#include <cstring>

#include "serial/port.h"

namespace lumo {

// Returns without storing once stored_ reaches 64, so stored_ (a uint8_t) never exceeds kCapacity.
void CollectedReply::store(uint8_t c) {
  if (size_t(stored_) >= kCapacity) return;
  bytes_[stored_] = c;
  ++stored_;
  // A trigger overwrites whatever an earlier block left at its position.
  size_ = stored_;
}

// Copies to the position after the stored triggers, not after size_, so each append replaces the
// previous block. Example: 'C' stored (stored_ 1), then a block "ONNECT\r\n" with at_most 8 gives
// bytes 1 to 8 and size_ 9, the length of "CONNECT\r\n".
void CollectedReply::append(const uint8_t* data, uint32_t n, uint32_t at_most) {
  const size_t room = kCapacity - stored_;
  const size_t count = std::min<size_t>({n, at_most, room});
  if (count > 0) std::memcpy(bytes_.data() + stored_, data, count);
  size_ = stored_ + count;
}

// Compares from position 0, so the stored trigger bytes count as the first characters of the
// reply.
bool CollectedReply::starts_with(std::string_view expected) const {
  if (expected.size() > size_) return false;
  return std::memcmp(bytes_.data(), expected.data(), expected.size()) == 0;
}

// Latin-1 maps each byte to one character, so no byte sequence can fail to convert.
QString CollectedReply::text() const {
  const auto* end = std::find(bytes_.begin(), bytes_.begin() + size_, uint8_t(0));
  return QString::fromLatin1(reinterpret_cast<const char*>(bytes_.data()), end - bytes_.begin());
}

// The stop outcome is built once and returned from every early exit below.
ExchangeOutcome run_exchange(Session& s, Window& w, const Exchange& x, const Recognise& recognise) {
  Clock& clock = *s.clock;
  const StopToken& stop = job_stop(s);
  // A stop ends the exchange as a failed read, with no text of the exchange's own: the job
  // reports the stop, and whoever reads the result sees `stopped`.
  const ExchangeOutcome stopped{ExchangeEnd::ReadFailed, 0, true};
  const auto* cmd = reinterpret_cast<const uint8_t*>(x.command.data());
  if (!port_write(s, cmd, uint32_t(x.command.size()), nullptr)) {
    // The stop is checked first, so a write that failed because of a stop logs nothing.
    if (stop.requested()) return stopped;
    w.log_line(QString::fromUtf8(x.texts.write_failed));
    return {ExchangeEnd::WriteFailed};
  }
  if (x.drain) port_drain(s);

  Scanner scan;
  // The largest read of any exchange is 27 bytes; the block is sized with room to spare.
  std::array<uint8_t, 64> block{};
  // Each pass is one round: data wait, read wait, one read. The loop ends only through a return.
  for (;;) {
    int counter = x.data_wait;
    // Checks run at counter values data_wait down to 0, with one pause after each check. Example:
    // data_wait 50 at 100 ms gives 51 checks and about 5.1 s before no data.
    do {
      if (port_queued(s) >= 1) break;
      if (!clock.pause(x.interval_ms, stop)) return stopped;
      counter -= 1;
    } while (counter >= 0);
    if (stop.requested()) return stopped;
    // A byte first seen at the check where counter is 0 still counts as no data, so it must appear
    // within the first data_wait checks.
    if (counter <= 0) {
      w.log_line(QString::fromUtf8(x.texts.no_data));
      return {ExchangeEnd::NoData};
    }

    // The read wait counts in the session's poll_count. Reaching read_wait_limit returns before
    // that check, so a limit of 50 allows 49 checks 100 ms apart.
    s.poll_count = 0;
    for (;;) {
      s.poll_count += 1;
      if (s.poll_count >= x.read_wait_limit) {
        w.log_line(QString::fromUtf8(x.texts.read_wait));
        return {ExchangeEnd::ReadWait};
      }
      if (port_queued(s) >= x.read_wait_bytes) break;
      if (!clock.pause(100, stop)) return stopped;
    }

    // A state outside 0 to 2 takes the nearest entry of read_size, and the read is cut to the
    // 64-byte block.
    const int state = std::clamp(scan.state, 0, 2);
    const uint32_t want = std::min<uint32_t>(x.read_size[size_t(state)], uint32_t(block.size()));
    uint32_t got = 0;
    if (!port_read(s, block.data(), want, &got)) {
      if (stop.requested()) return stopped;
      w.log_line(QString::fromUtf8(x.texts.read_failed));
      return {ExchangeEnd::ReadFailed};
    }
    // nullopt sends the exchange into another round, which starts again with the data wait.
    if (std::optional<int> r = recognise(scan, block.data(), got)) {
      return {ExchangeEnd::Completed, *r};
    }
  }
}

namespace {

// The four log texts, in the field order of ExchangeTexts: write failed, no data, read wait, read
// failed.
constexpr ExchangeTexts kConnectTexts = {"COMMに書込み失敗", "データこないタイムアウト(CONNECT)",
                                         "タイムアウト。", "読み込みに失敗しました。"};

Exchange transfer_exchange(TransferCommand cmd) {
  Exchange x;
  // State 0 reads one byte while hunting for 'C' or 'B'. State 1 reads the 8 bytes left of
  // "CONNECT\r\n", and state 2 the 5 left of "BUSY\r\n".
  x.read_size = {1, 8, 5};
  x.texts = kConnectTexts;
  // Both uploads allow 251 pauses of 200 ms, about 50 s, for the first byte; the download allows
  // 51 pauses of 100 ms.
  switch (cmd) {
    case TransferCommand::FirmwareUpload:
      x.command = "AT#!W0\r";
      x.data_wait = 250;
      x.interval_ms = 200;
      break;
    case TransferCommand::ConfigUpload:
      x.command = "AT#!W1\r";
      x.data_wait = 250;
      x.interval_ms = 200;
      break;
    case TransferCommand::ConfigDownload:
      x.command = "AT#!R1\r";
      x.data_wait = 50;
      x.interval_ms = 100;
      break;
  }
  return x;
}

}  // namespace

ConnectResult transfer_command(Session& s, Window& w, TransferCommand cmd) {
  static constexpr std::string_view kConnect = "CONNECT\r\n";
  static constexpr std::string_view kBusy = "BUSY\r\n";
  const ExchangeOutcome out = run_exchange(
      s, w, transfer_exchange(cmd),
      [&w](Scanner& sc, const uint8_t* d, uint32_t got) -> std::optional<int> {
        if (got == 0) return std::nullopt;
        const uint8_t c = d[0];
        // Each trigger byte is stored at the next free position. The collected text is therefore
        // every trigger seen so far, followed by the block.
        if (c == 'C') {
          sc.reply.store(c);
          sc.state = 1;
        } else if (c == 'O' && sc.state == 1) {
          sc.reply.append(d, got, 8);
          const bool ok = sc.reply.starts_with(kConnect);
          w.log_line(ok ? QStringLiteral("CONNECT受信") : QStringLiteral("CONNECT受信せず"));
          return int(ok ? ConnectResult::Connected : ConnectResult::Failed);
        } else if (c == 'B') {
          sc.reply.store(c);
          sc.state = 2;
        } else if (c == 'U' && sc.state == 2) {
          sc.reply.append(d, got, 5);
          const bool ok = sc.reply.starts_with(kBusy);
          w.log_line(ok ? QStringLiteral("BUSY受信") : QStringLiteral("BUSY受信せず"));
          return int(ok ? ConnectResult::Busy : ConnectResult::Failed);
        }
        return std::nullopt;
      });
  // Any end other than Completed, a stop included, maps to Failed. The port is left open either
  // way.
  return out.end == ExchangeEnd::Completed ? ConnectResult(out.result) : ConnectResult::Failed;
}

}  // namespace lumo
