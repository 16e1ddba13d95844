/*
 * Runs the device side of the block transfer. start() checks a transfer command and answers
 * CONNECT or BUSY. input() feeds the PC's bytes to the frame assembler and hands each closed frame
 * to the upload or download handler, while tick() drives download resends. Every answer is queued
 * byte by byte with the device time it may leave, and pending() and take() read that queue. Faults
 * from BlockFaults are consumed per block by take_fault as the handlers reach that block, and
 * LinePacer separately tracks when a line of a given speed is free again.
 */
#include "sim/block/block_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace lumo::sim {

using namespace lumo;

namespace {

// Flips one wire byte between the flags without creating a flag or an escape there.
void damage(std::vector<uint8_t>& wire) {
  // Takes the byte just before the closing flag, so the frame keeps its length and its end but its
  // content is corrupted.
  size_t i = wire.size() - 2;
  uint8_t b = wire[i] ^ 0x01;
  // Falls back to bit 1 when flipping bit 0 would yield a flag or escape, so the frame boundaries
  // and escaping stay intact.
  if (b == kFlag || b == kEscape) b = wire[i] ^ 0x02;
  wire[i] = b;
}

std::vector<uint8_t> reply_wire(uint8_t kind, uint8_t seq) {
  std::vector<uint8_t> f(kReplyFrameBuffer);
  // The buffer starts at the largest reply size and shrinks to the length build_reply_frame
  // reports.
  f.resize(build_reply_frame(f, kind, seq));
  return f;
}

// Noise that the stray_after fault appends behind a closing flag.
const uint8_t kStray[] = {0x55, 0x00, 0xAA};

}  // namespace

BlockEngine::BlockEngine(BlockOptions o) : o_(std::move(o)) {}

// Closes and deletes an unfinished partial upload file.
BlockEngine::~BlockEngine() { end_data_mode(); }

void BlockEngine::push_out(const uint8_t* p, size_t n, int64_t at_ms) {
  // Each byte carries its own release time, so take() can hand out the ready part of the output
  // while later bytes wait.
  for (size_t i = 0; i < n; ++i) out_.push_back({p[i], at_ms});
}

void BlockEngine::push_out(std::string_view s, int64_t at_ms) {
  push_out(reinterpret_cast<const uint8_t*>(s.data()), s.size(), at_ms);
}

void BlockEngine::note(const char* what, uint32_t v) {
  events_.push_back(std::string(what) + " " + std::to_string(v));
}

bool BlockEngine::take_fault(BlockFaults::PerBlock& m, uint32_t block) {
  auto it = m.find(block);
  // A fault set to 2 for a block hits the first two times that block reaches it; each hit
  // decrements the count.
  if (it == m.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

bool BlockEngine::start(std::string_view command, int64_t now_ms) {
  // W0 uploads the firmware, W1 the configuration, and R1 downloads the configuration.
  const bool upload = command == "AT#!W0\r" || command == "AT#!W1\r";
  const bool download = command == "AT#!R1\r";
  if (!upload && !download) return false;
  escaped_ = false;
  // Resetting the assembler and the '+' run keeps bytes of an earlier transfer from completing a
  // frame or an escape here.
  frames_.reset();
  plus_run_ = 0;
  if (download) {
    // The configuration is read afresh for every download; a missing file leaves config_ empty,
    // which answers BUSY below.
    config_.clear();
    if (std::FILE* f = std::fopen((o_.folder + "/" + kConfigFile).c_str(), "rb")) {
      uint8_t buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        config_.insert(config_.end(), buf, buf + n);
      std::fclose(f);
    }
  }
  // No configuration to give is what the device reports as busy, too.
  if (o_.faults.busy || (download && config_.empty())) {
    events_.push_back("busy");
    push_out("BUSY\r\n", now_ms);
    // BUSY keeps command mode, so the PC's next command comes back through start().
    mode_ = Mode::Idle;
    return true;
  }
  push_out("CONNECT\r\n", now_ms);
  events_.push_back("connect");
  if (upload) {
    mode_ = Mode::Upload;
    name_ = command == "AT#!W0\r" ? kFirmwareFile : kConfigFile;
    expected_block_ = 1;
    // announced_ 0 means no total is known yet, so the first frame's total is not compared.
    announced_ = 0;
    stored_ = 0;
    stored_path_.clear();
  } else {
    mode_ = Mode::Download;
    block_ = 1;
    in_flight_ = 0;
    acked_ = 0;
    // The first data frame is queued with the same time stamp as CONNECT and so leaves right
    // behind it.
    download_send(now_ms);
  }
  return true;
}

void BlockEngine::end_data_mode() {
  // Only an unfinished upload still has part_ set; a completed one was already closed and renamed.
  if (part_) {
    std::fclose(part_);
    part_ = nullptr;
    ::unlink(part_path_.c_str());
  }
  mode_ = Mode::Idle;
}

void BlockEngine::leave_data_mode() {
  if (!active()) return;
  events_.push_back("idle");
  // Answers not yet sent are thrown away because the PC is gone.
  out_.clear();
  end_data_mode();
}

size_t BlockEngine::input(const uint8_t* p, size_t n, int64_t now_ms) {
  size_t i = 0;
  // After a line drop, the whole input is reported taken (n), so none of it reaches command mode.
  while (i < n && active() && !dropped_) {
    const uint8_t b = p[i++];
    // The escape is only recognised between frames.
    if (!frames_.in_frame() && b == '+') {
      // Any other byte, or a '+' inside a frame, resets the run, so "+x++" is no escape. The first
      // two '+' are still fed to the assembler.
      if (++plus_run_ == 3) {
        events_.push_back("escape");
        escaped_ = true;
        end_data_mode();
        // Breaking here returns i just past the third '+', leaving the following bytes to command
        // mode.
        break;
      }
    } else {
      plus_run_ = 0;
    }
    auto closing = frames_.feed(b);
    if (!closing) continue;
    if (mode_ == Mode::Upload)
      upload_frame(*closing, now_ms);
    else if (mode_ == Mode::Download)
      download_reply(*closing, now_ms);
  }
  return dropped_ ? n : i;
}

void BlockEngine::tick(int64_t now_ms) {
  if (mode_ != Mode::Download || dropped_) return;
  // With the defaults 3000 and 10, a silent block is sent at 0, 3000, …, 27000 ms and given up at
  // 30000; the download is then Finished without all blocks acknowledged.
  if (in_flight_ && now_ms - sent_at_ >= o_.resend_after_ms) {
    if (sends_ >= o_.max_sends) {
      events_.push_back("give up");
      in_flight_ = 0;
      mode_ = Mode::Finished;
      return;
    }
    note("timeout", in_flight_);
    download_send(now_ms);
  }
}

size_t BlockEngine::pending(int64_t now_ms) const {
  size_t n = 0;
  for (const Out& o : out_) {
    // Counting stops at the first byte not yet due, so a held reply also holds everything queued
    // behind it and the answers keep their order.
    if (o.at_ms > now_ms) break;
    ++n;
  }
  return n;
}

size_t BlockEngine::take(uint8_t* buf, size_t max, int64_t now_ms) {
  size_t n = 0;
  while (n < max && !out_.empty() && out_.front().at_ms <= now_ms) {
    buf[n++] = out_.front().byte;
    out_.pop_front();
  }
  return n;
}

// ---- upload: the PC sends, the device checks and answers ----

void BlockEngine::upload_frame(size_t closing, int64_t now_ms) {
  const uint16_t count = frame_unescape(frames_.buffer(), closing);
  const uint8_t* f = frames_.buffer().data();
  // Sequence numbers are block numbers modulo 256: block 257 carries 1.
  const uint8_t expected_seq = uint8_t(expected_block_);
  // Any bad frame is answered with a Nak carrying the expected sequence number, which asks for the
  // due block again.
  if (!data_fcs_ok(f, count) || !data_header_ok(f) || !data_length_fits(f, count) ||
      (announced_ && data_total(f) != announced_)) {
    note("bad", expected_block_);
    upload_reply(kFrameNak, expected_seq, expected_block_, now_ms);
    return;
  }
  const uint8_t seq = data_seq(f);
  if (seq == expected_seq) {
    const uint32_t block = expected_block_;
    // Line drop, silence and nak faults apply only to the due block, never to a duplicate.
    if (o_.faults.drop_line_at == block) {
      events_.push_back("drop " + std::to_string(block));
      dropped_ = true;
      end_data_mode();
      return;
    }
    if (take_fault(o_.faults.silence, block)) {
      note("lost", block);
      return;
    }
    if (take_fault(o_.faults.nak, block)) {
      note("refuse", block);
      upload_reply(kFrameNak, seq, block, now_ms);
      return;
    }
    note("rx", block);
    upload_store(f + kDataHeaderEnd, data_length(f), data_total(f));
    ++expected_block_;
    upload_reply(kFrameAck, seq, block, now_ms);
  } else if (expected_block_ > 1 && seq == uint8_t(expected_seq - 1)) {
    // The PC did not get the last Ack: acknowledge again, store nothing.
    note("dup", expected_block_ - 1);
    // The reply uses the stored block's number, so its faults hit repeats too. Example: lose_ack 2
    // on block 5 loses the Ack of the first send and of one repeat; the third send is
    // acknowledged.
    upload_reply(kFrameAck, seq, expected_block_ - 1, now_ms);
  } else {
    note("wrong seq", seq);
    upload_reply(kFrameNak, expected_seq, expected_block_, now_ms);
  }
}

void BlockEngine::upload_reply(uint8_t kind, uint8_t seq, uint32_t block, int64_t now_ms) {
  BlockFaults& fl = o_.faults;
  if (kind == kFrameAck) {
    if (take_fault(fl.lose_ack, block)) {
      note("ack lost", block);
      return;
    }
    // wrong_ack answers block 5 with sequence 6.
    if (take_fault(fl.wrong_ack, block)) seq = uint8_t(seq + 1);
  }
  std::vector<uint8_t> w = reply_wire(kind, seq);
  if (kind == kFrameAck && take_fault(fl.damage_reply, block)) damage(w);
  // stray_after applies to Acks and Naks alike, unlike damage_reply.
  if (take_fault(fl.stray_after, block)) w.insert(w.end(), std::begin(kStray), std::end(kStray));
  auto delay = fl.reply_delay_ms.find(block);
  const int64_t at = now_ms + (delay == fl.reply_delay_ms.end() ? 0 : delay->second);
  push_out(w.data(), w.size(), at);
  note(kind == kFrameAck ? "ack" : "nak", seq);
}

void BlockEngine::upload_store(const uint8_t* data, uint16_t n, uint32_t total) {
  // The first block opens the partial file and fixes the total that later frames must match. If
  // the open fails, blocks are still acknowledged but nothing is stored.
  if (expected_block_ == 1) {
    announced_ = total;
    part_path_ = o_.folder + "/" + name_ + ".part";
    part_ = std::fopen(part_path_.c_str(), "wb");
  }
  if (!part_) return;
  std::fwrite(data, 1, n, part_);
  stored_ += n;
  // Completion is by byte count, not by block. Later blocks of the same transfer find part_ null
  // and are acknowledged but not written.
  if (stored_ >= announced_) {
    std::fclose(part_);
    part_ = nullptr;
    stored_path_ = o_.folder + "/" + name_;
    std::rename(part_path_.c_str(), stored_path_.c_str());
    events_.push_back("stored " + std::to_string(stored_));
  }
}

// ---- download: the device sends its configuration, the PC answers ----

void BlockEngine::download_send(int64_t now_ms) {
  BlockFaults& fl = o_.faults;
  if (!in_flight_) {
    // Block b starts at byte (b-1)*kMaxBlock. Example: a file of exactly 2*kMaxBlock bytes
    // finishes when block_ reaches 3.
    if (uint64_t(block_ - 1) * kMaxBlock >= config_.size()) {
      mode_ = Mode::Finished;  // everything acknowledged; the PC escapes next
      return;
    }
    in_flight_ = block_;
    sends_ = 0;
    // block_ stays put. After the repeated block's Ack, in_flight_ differs from block_, so block_
    // does not advance and the due block goes out next.
    if (block_ > 1 && take_fault(fl.repeat_previous, block_)) in_flight_ = block_ - 1;
  }
  const uint32_t b = in_flight_;
  sent_at_ = now_ms;
  ++sends_;
  // Unlike the upload's drop, the mode stays Download; dropped_ alone stops tick() and input().
  if (fl.drop_line_at == b) {
    events_.push_back("drop " + std::to_string(b));
    dropped_ = true;
    return;
  }
  // A silent send still counts: sent_at_ and sends_ have advanced, so tick() resends after
  // resend_after_ms.
  if (take_fault(fl.silence, b)) {
    note("silent", b);
    return;
  }
  const size_t off = size_t(b - 1) * kMaxBlock;
  // The last block carries the remainder. Example: a size of 2*kMaxBlock+10 gives block 3 ten
  // bytes.
  const uint16_t n = uint16_t(std::min<size_t>(kMaxBlock, config_.size() - off));
  std::vector<uint8_t> w(kDataFrameBuffer);
  uint8_t seq = uint8_t(b);
  // Example: block 3 goes out as sequence 0x83.
  if (take_fault(fl.bad_seq, b)) seq = uint8_t(seq ^ 0x80);
  const uint32_t total = uint32_t(config_.size()) - (take_fault(fl.short_total, b) ? 1 : 0);
  w.resize(build_data_frame(w, seq, total, config_.data() + off, n));
  const bool bad_header = take_fault(fl.bad_header, b);
  const bool bad_length = take_fault(fl.bad_length, b);
  if (bad_header || bad_length) {
    // A wrong frame type or length field under a correct FCS.
    frame_unescape(w, w.size() - 1);
    w.resize(kDataFrameBuffer);
    if (bad_header) w[9] = 0x02;
    if (bad_length) w[16] = uint8_t(w[16] + 1);
    const uint16_t fcs = fcs16_update(kFcsInit, w.data() + 1, int(16 + n)) ^ 0xFFFF;
    w[17 + n] = uint8_t(fcs);
    w[18 + n] = uint8_t(fcs >> 8);
    w.resize(frame_escape(w, 18 + n));
  }
  // Because || short-circuits, a resend with both faults set uses damage_frame and does not
  // consume damage_repeat.
  if (take_fault(fl.damage_frame, b) || (sends_ > 1 && take_fault(fl.damage_repeat, b))) damage(w);
  if (take_fault(fl.stray_after, b)) w.insert(w.end(), std::begin(kStray), std::end(kStray));
  push_out(w.data(), w.size(), now_ms);
  note(sends_ > 1 ? "resend" : "tx", b);
}

void BlockEngine::download_reply(size_t closing, int64_t now_ms) {
  if (mode_ != Mode::Download) return;
  frame_unescape(frames_.buffer(), closing);
  const uint8_t* r = frames_.buffer().data();
  if (!in_flight_) return;
  if (!reply_fcs_ok(r)) {
    note("bad reply", in_flight_);
    return;  // the resend after silence covers it
  }
  const uint8_t seq = uint8_t(in_flight_);
  // An Ack counts only when it carries the in-flight block's sequence number. A lost Ack leaves
  // the block in flight, so tick() resends it and damage_repeat can hit that repeat.
  if (reply_is_ack(r, seq)) {
    if (take_fault(o_.faults.lose_ack, in_flight_)) {
      note("ack lost", in_flight_);
      return;
    }
    note("acked", in_flight_);
    // Only the due block's Ack advances block_; the Ack of a repeat_previous block only clears
    // in_flight_.
    if (in_flight_ == block_) {
      ++block_;
      ++acked_;
    }
    in_flight_ = 0;
    download_send(now_ms);
  } else if (reply_is_nak(r)) {
    note("naked", in_flight_);
    // A Nak resends at once and counts against the same max_sends as time-outs.
    if (sends_ >= o_.max_sends) {
      events_.push_back("give up");
      in_flight_ = 0;
      mode_ = Mode::Finished;
      return;
    }
    download_send(now_ms);
  } else {
    note("other reply", r[10]);
  }
}

// ---- pacing ----

LinePacer::LinePacer(uint32_t bit_per_s, int speedup)
    : us_per_byte_(10.0 * 1e6 / double(bit_per_s ? bit_per_s : 115200) /
                   double(speedup < 1 ? 1 : speedup)) {}

size_t LinePacer::allowance(int64_t real_us) const {
  // A byte is 10 bits, and a rate of 0 counts as 115200 bit/s. At 115200 bit/s and speedup 1, a
  // byte takes about 86.8 µs, so the burst is 1 + 2000/86.8 = 24 bytes.
  if (double(real_us) < free_at_us_) return 0;
  // A small burst, so that a fast line is not held to one write per byte.
  return 1 + size_t(2000.0 / us_per_byte_);
}

void LinePacer::sent(size_t n, int64_t real_us, int64_t ready_us) {
  // The line starts on these bytes when it was free and they were ready, but not further back
  // than a FIFO's depth before now.
  const double ready = double(std::min(ready_us, real_us));
  // Example at 86.8 µs a byte, with the line free at 1000, bytes ready since 500 and now 20000:
  // earliest is about 14444. The line therefore restarts there, and 10 bytes make it free at about
  // 15312. The default ready_us makes ready equal to now.
  const double earliest = double(real_us) - kCatchUpBytes * us_per_byte_;
  free_at_us_ = std::max({free_at_us_, ready, earliest}) + double(n) * us_per_byte_;
}

int64_t LinePacer::wait_us(int64_t real_us) const {
  double d = free_at_us_ - double(real_us);
  // The extra 1 µs puts a sleep of wait_us() strictly past free_at_us_, so allowance() then grants
  // a burst.
  return d > 0 ? int64_t(d) + 1 : 0;
}

}  // namespace lumo::sim
