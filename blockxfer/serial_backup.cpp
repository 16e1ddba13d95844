#include "blockxfer/serial_backup.h"

#include <algorithm>

#include "blockxfer/frame.h"
#include "blockxfer/link_wait.h"
#include "serial/at_exchange.h"
#include "serial/line_control.h"
#include "serial/port.h"
#include "session/backup_file.h"

namespace lumo {

namespace {

void log(Window& w, const char* text) { w.log_line(QString::fromUtf8(text)); }
void log(Window& w, const char* text, qlonglong v) {
  w.log_line(QString::fromUtf8(text) + QString::number(v));
}

// Lets the device finish the frame it is sending and drops what arrived, so that the hang-up's
// replies are not looked for among data bytes: returns once no byte has come for 300 ms, or after
// 100 polls of a line that never goes quiet. Stops at once when the job is asked to stop.
void settle_line(Session& s) {
  uint8_t junk[256];
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 100; ++rounds) {
    const uint32_t waiting = port_queued(s);
    if (waiting == 0) {
      ++quiet;
      if (!s.clock->pause(100, *s.stop)) return;
      continue;
    }
    quiet = 0;
    uint32_t got = 0;
    if (!port_read(s, junk, std::min<uint32_t>(waiting, sizeof junk), &got)) return;
  }
}

}  // namespace

uint8_t serial_backup(Session& s, Window& w) {
  w.set_progress(0);

  // Made before the command, so a folder that refuses files does not leave the device connected.
  // Whatever way this returns, a backup not committed leaves no partial file behind.
  BackupFile file(s.config_path);
  if (!file.created()) {
    log(w, "ファイルを作成できません。");
    return 0;
  }
  switch (transfer_command(s, w, TransferCommand::ConfigDownload)) {
    case ConnectResult::Failed:
      return 0;
    case ConnectResult::Busy:
      return 2;
    case ConnectResult::Connected:
      break;
  }

  // Counted in 64 bits, so blocks past a 4 GiB total cannot wrap round to "not yet complete".
  uint64_t total_data = 0;
  uint8_t Nack_flag = 0;
  // The number of the block expected next. It moves on only when that block is accepted: a
  // repeat of the previous block (its Ack was lost) never moves it, whatever came in between.
  uint8_t seq_ban = 1;
  bool have_previous = false;  // a block was accepted, so a repeat of it can be recognised
  s.wire_bytes = 0;
  // A size left from an earlier transfer must not end this one: completion is only judged once
  // block 1 has announced the size.
  s.F_size = 0;
  bool size_known = false;
  int64_t cycle_count = 0;
  int64_t cycle_limit = 100;
  frame_assembler frames(kDataFrameBuffer);
  uint8_t reply[kReplyFrameBuffer];

  // A refused frame: answered with a Nak, or, as the fourth refusal since the last accepted
  // block, the end of the backup with `box` (false then).
  const auto refuse = [&](const Message& box, bool log_count) {
    if (Nack_flag > 2) {
      file.discard();
      w.message(box);
      return false;
    }
    if (log_count) log(w, "Nack_flag=", Nack_flag);
    ++Nack_flag;
    return true;
  };

  for (;;) {
    // Asked to stop: no further device I/O; the partial file goes with `file`.
    if (s.stop->requested()) return 0;
    if (cycle_count >= cycle_limit) {
      // Still short of the announced size: what was received is no backup. The device is left
      // in command mode all the same.
      w.log_line(QStringLiteral("cycle_count=%1 上限のため中止 total_data=%2")
                     .arg(cycle_count)
                     .arg(total_data));
      file.discard();
      settle_line(s);
      if (!s.stop->requested()) hang_up(s, w);
      return 0;
    }
    ++cycle_count;

    std::optional<size_t> closing;
    while (!closing) {
      if (!wait_for_input(s, w, 50, 100, WaitRule::Strict, false)) {
        if (job_stop(s).requested()) return 0;
        log(w, "タイムアウト。");
        return 0;
      }
      uint8_t b = 0;
      switch (read_when_ready(s, &b, 1)) {
        case ReadResult::TimedOut:
          log(w, "1Bタイムアウト。");
          return 0;
        case ReadResult::Failed:
          log(w, "読み込みに失敗しました。");
          return 0;
        case ReadResult::Read:
          break;
      }
      closing = frames.feed(b);
    }
    const uint16_t count = frame_unescape(frames.buffer(), *closing);
    const uint8_t* f = frames.buffer().data();

    bool accepted = false;
    bool repeat = false;
    if (!data_fcs_ok(f, count)) {
      log(w, "CRCチェックNG");
      if (!refuse(msg::transfer_error_7, false)) return 0;
    } else if (!data_header_ok(f) || !data_length_fits(f, count)) {
      // A length that disagrees with the content is as untrustworthy as a bad header.
      log(w, "ヘッダチェックNG");
      if (!refuse(msg::transfer_error_8, true)) return 0;
    } else if (data_seq(f) == seq_ban) {
      if (seq_ban == 1) {
        s.F_size = data_total(f);
        log(w, "F_size", s.F_size);
        if (!size_known) {
          size_known = true;
          // Each block may be refused three times and repeated; a large file must get through.
          const int64_t blocks = (int64_t(s.F_size) + kMaxBlock - 1) / kMaxBlock;
          cycle_limit = std::max<int64_t>(100, 4 * blocks + 100);
        }
      }
      const uint16_t rec_segsize = data_length(f);
      total_data += rec_segsize;
      if (!file.write(f + kDataHeaderEnd, rec_segsize)) {
        log(w, "ファイルに書き込めません。");
        return 0;
      }
      Nack_flag = 0;
      accepted = true;
    } else if (have_previous && data_seq(f) == uint8_t(seq_ban - 1)) {
      // Also after the wrap: while 0 is expected, this is a repeat of block 255.
      log(w, "以前に受信したデータが送られてきた", data_seq(f));
      repeat = true;
      log(w, "rec_segsize=", data_length(f));
    } else {
      log(w, "シーケンス番号エラー");
      if (!refuse(msg::transfer_error_8, true)) return 0;
    }

    // A repeat is acknowledged with its own number, so the device moves on to the block
    // expected; it neither raises nor clears the refusals of that block.
    const uint8_t kind = repeat || Nack_flag == 0 ? kFrameAck : kFrameNak;
    const uint8_t number = repeat ? data_seq(f) : seq_ban;
    const size_t len = build_reply_frame(reply, kind, number);
    uint32_t written = 0;
    if (!port_write(s, reply, uint32_t(len), &written)) {
      log(w, "COMMに書込み失敗");
      return 0;
    }
    log(w, "send seq_ban=", number);
    s.wire_bytes += written;
    if (accepted) {
      ++seq_ban;
      have_previous = true;
    }

    if (size_known && total_data >= s.F_size) break;
  }

  log(w, "p=", s.wire_bytes);
  log(w, "total_data=", qlonglong(total_data));
  if (total_data != s.F_size) {
    // More than announced: the blocks cannot be trusted to make up the file.
    w.log_line(QStringLiteral("total_dataがF_sizeを超えました。(F_size=%1)").arg(s.F_size));
    file.discard();
    hang_up(s, w);
    return 0;
  }
  if (hang_up(s, w) != 1) return 0;
  if (!file.commit()) {
    log(w, "ファイルを保存できません。");
    return 0;
  }
  w.set_progress(w.progress_maximum());
  w.message(msg::serial_backup_saved);
  return 1;
}

}  // namespace lumo
