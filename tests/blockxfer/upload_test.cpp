/*
 * Tests serial_upload end to end against a ScriptedDevice on a virtual clock, with the PC's file
 * in pc/ and the device's stored copy in dev/. Each test writes a file, runs the upload through a
 * Link, and checks the returned code (1 for success, 0 for failure, 2 for busy), the exact window
 * log, the command list, the bytes the device received and the file it stored. Faults are injected
 * per block through sim::BlockFaults. The helpers rebuild the expected frame stream and the fixed
 * log lines, so a test can compare whole logs.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "blockxfer/frame.h"
#include "blockxfer/serial_upload.h"
#include "transfer_fixture.h"

namespace lumo {
namespace {

using test::Bytes;
using test::Link;

// Adds up the lengths of the data frames the uploader should send: one frame per kMaxBlock chunk,
// the last one short, each carrying the whole file size as its total. An empty file gives 0.
uint32_t wire_length(const Bytes& file) {
  uint32_t total = 0;
  Bytes f(kDataFrameBuffer);
  for (size_t off = 0; off < file.size(); off += kMaxBlock) {
    uint16_t n = uint16_t(std::min<size_t>(kMaxBlock, file.size() - off));
    // Sequence numbers start at 1 and are cut to uint8_t, so the 256th block is numbered 0. This
    // matches the device's "ack 0" event in the wrap test.
    total += uint32_t(build_data_frame(f, uint8_t(off / kMaxBlock + 1), uint32_t(file.size()),
                                       file.data() + off, n));
  }
  return total;
}

// Log lines before any retry lines. froop=50 follows from Link's default wait_count of 100.
QStringList head(size_t size) {
  return {QString("ファイルサイズ%1").arg(size), "CONNECT受信", "froop=50"};
}

// Closing log lines of a successful upload: the file size, the wire byte count, and the two
// matches logged by the hang-up.
QStringList tail(size_t size, uint32_t wire) {
  return {QString("total=%1").arg(size), QString("p=%1").arg(wire), "一致", "一致"};
}

// Returns serial_upload's result code unchanged, so callers compare it with 0, 1 or 2.
uint8_t upload(Link& l, const Bytes& file, const char* name = "fw.bin") {
  test::write_file(l.pc(name), file);
  l.s.firmware_path = l.pc(name);
  return serial_upload(l.s, l.w);
}

TEST(SerialUpload, SendsFilesOfEverySizeByteForByte) {
  Bytes every_byte(256 * 5);
  for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = uint8_t(i);
  // The sizes sit on both sides of a block boundary and include a partial last block (3000).
  // every_byte holds each byte value five times; the 0x7E run repeats one value across two blocks.
  const Bytes files[] = {test::pattern(1),        test::pattern(1023), test::pattern(1024),
                         test::pattern(3 * 1024), test::pattern(3000), every_byte,
                         Bytes(2048, 0x7E)};
  for (const Bytes& file : files) {
    Link l;
    ASSERT_EQ(upload(l, file), 1) << file.size();
    EXPECT_EQ(test::read_file(l.device("znx27kq.bin")), file) << file.size();
    const uint32_t wire = wire_length(file);
    EXPECT_EQ(l.w.lines(), head(file.size()) + tail(file.size(), wire));
    EXPECT_EQ(l.s.wire_bytes, wire);
    EXPECT_EQ(l.s.F_size, file.size());
    EXPECT_EQ(l.w.progress_maximum(), int(file.size()));
    EXPECT_EQ(l.w.progress(), int(file.size()));
    // One progress move per started 1024-byte block: 1 byte gives 1, 3000 gives 3, 3072 gives 3.
    EXPECT_EQ(l.w.progress_moves(), int((file.size() + 1023) / 1024));
    EXPECT_FALSE(l.s.hFile.is_open());
    EXPECT_EQ(l.dev->commands, (std::vector<std::string>{"AT#!W0\r", "+++", "ATH\r"}));
    EXPECT_EQ(l.clock->paused_ms(), 500) << "only the pause after CONNECT";
  }
}

// With no data, the device logs only the connect and the escape, and the progress bar never moves.
TEST(SerialUpload, EmptyFileSendsNoFrameAndHangsUp) {
  Link l;
  ASSERT_EQ(upload(l, {}), 1);
  EXPECT_EQ(l.w.lines(), head(0) + tail(0, 0));
  EXPECT_EQ(l.dev->engine.events(), (std::vector<std::string>{"connect", "escape"}));
  EXPECT_EQ(l.dev->commands, (std::vector<std::string>{"AT#!W0\r", "+++", "ATH\r"}));
  EXPECT_EQ(l.w.progress_moves(), 0);
}

// 257 × 1024 bytes is 257 full blocks. The last sequence numbers wrap to 0 and then 1.
TEST(SerialUpload, FullBlocksOnlyAndTheSequenceNumberWraps) {
  Link l;
  const Bytes file = test::pattern(257 * 1024);
  ASSERT_EQ(upload(l, file), 1);
  EXPECT_EQ(test::read_file(l.device("znx27kq.bin")), file);
  const auto& ev = l.dev->engine.events();
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  // Block 256 goes out as sequence number 0, block 257 as 1; there is no 258th frame.
  EXPECT_LT(at("ack 255"), at("ack 0"));
  EXPECT_LT(at("rx 256"), at("ack 0"));
  EXPECT_LT(at("ack 0"), at("rx 257"));
  // The events end with the store (257 × 1024 = 263168 bytes), the Ack for sequence 1, and one
  // last event after them.
  EXPECT_EQ(ev[ev.size() - 3], "stored 263168");
  EXPECT_EQ(ev[ev.size() - 2], "ack 1");
  EXPECT_EQ(l.w.lines().last(4), tail(file.size(), wire_length(file)));
}

// With xfer_page 14 and config_resend set, the upload sends the W1 command, the device keeps
// cfg27kq.bin, and the progress bar is never moved.
TEST(SerialUpload, ConfigurationUploadUsesItsCommandAndLeavesTheBarDuringTheResend) {
  Link l;
  l.s.xfer_page = 14;
  l.s.config_resend = 1;
  const Bytes file = test::pattern(2500);
  ASSERT_EQ(upload(l, file, "cfg.bin"), 1);
  EXPECT_EQ(l.dev->commands.front(), "AT#!W1\r");
  EXPECT_EQ(test::read_file(l.device("cfg27kq.bin")), file);
  EXPECT_EQ(l.w.progress_moves(), 0);
}

struct ResendCase {
  const char* name;
  sim::BlockFaults faults;
  uint8_t result;
  // Expected on success: the log lines between "froop=50" and tail(). Expected on failure: the
  // lines from "froop=50" to the end of the log.
  QStringList middle;  // lines between "froop=50" and the ending (or the last line on failure)
};

// Sets one per-block fault counter through a pointer to member. For example, on_block(&F::silence,
// 1, 4) keeps the device silent for the first four sends of block 1.
sim::BlockFaults on_block(sim::BlockFaults::PerBlock sim::BlockFaults::*which, uint32_t block,
                          int times) {
  sim::BlockFaults f;
  (f.*which)[block] = times;
  return f;
}

// Three resends of a block are tolerated and the fourth failure ends the upload with 0. Silence,
// Nak, a wrong Ack and a damaged reply all count against the same limit: mixed has three failures
// and succeeds, while mixed4's second Nak is a fourth failure. A Nak logs two lines, one for the
// Nak and one for the resend.
TEST(SerialUpload, ResendsUpToTheFourthFailure) {
  using F = sim::BlockFaults;
  F mixed;
  mixed.silence[1] = 1;
  mixed.nak[1] = 1;
  mixed.damage_reply[1] = 1;
  F mixed4 = mixed;
  mixed4.nak[1] = 2;
  const ResendCase cases[] = {
      {"one silence", on_block(&F::silence, 1, 1), 1, {"saisou / no data1"}},
      {"lost Ack",
       on_block(&F::lose_ack, 1, 3),
       1,
       {"saisou / no data1", "saisou / no data1", "saisou / no data1"}},
      {"no reply four times",
       on_block(&F::silence, 1, 4),
       0,
       {"saisou / no data1", "saisou / no data1", "saisou / no data1",
        "タイムアウト。Ack来ない(LC=3)"}},
      {"one Nak", on_block(&F::nak, 1, 1), 1, {"Nakが返ってきた！1", "Ackでないため再送します！1"}},
      {"four Naks",
       on_block(&F::nak, 1, 4),
       0,
       {"Nakが返ってきた！1", "Ackでないため再送します！1", "Nakが返ってきた！1",
        "Ackでないため再送します！1", "Nakが返ってきた！1", "Ackでないため再送します！1",
        "Nakが返ってきた！1", "再送3回したが、Ack以外のものが返ってくる。", "(1)"}},
      {"Ack for another block", on_block(&F::wrong_ack, 1, 1), 1, {"Ackでないため再送します！1"}},
      {"damaged reply",
       on_block(&F::damage_reply, 1, 3),
       1,
       {"CRCチェックNGのため再送します！", "CRCチェックNGのため再送します！",
        "CRCチェックNGのため再送します！"}},
      {"four damaged replies",
       on_block(&F::damage_reply, 1, 4),
       0,
       {"CRCチェックNGのため再送します！", "CRCチェックNGのため再送します！",
        "CRCチェックNGのため再送します！", "CRCチェック４回NG！1"}},
      {"three kinds share one count",
       mixed,
       1,
       {"saisou / no data1", "Nakが返ってきた！1", "Ackでないため再送します！1",
        "CRCチェックNGのため再送します！"}},
      {"a fourth kind ends it",
       mixed4,
       0,
       {"saisou / no data1", "Nakが返ってきた！1", "Ackでないため再送します！1",
        "Nakが返ってきた！1", "Ackでないため再送します！1", "CRCチェック４回NG！1"}},
  };
  for (const auto& c : cases) {
    Link l(c.faults);
    const Bytes file = test::pattern(100);
    ASSERT_EQ(upload(l, file), c.result) << c.name;
    QStringList expected = head(100) + c.middle;
    if (c.result == 1) {
      expected += tail(100, wire_length(file));
      EXPECT_EQ(test::read_file(l.device("znx27kq.bin")), file) << c.name;
    } else {
      EXPECT_TRUE(l.s.hFile.is_open()) << "left for the caller to close";
      EXPECT_EQ(l.dev->commands, std::vector<std::string>{"AT#!W0\r"}) << "no hang-up";
    }
    EXPECT_EQ(l.w.lines(), expected) << c.name;
    // Every resend is the very frame sent first.
    Bytes frame(kDataFrameBuffer);
    frame.resize(build_data_frame(frame, 1, 100, file.data(), 100));
    // Each line naming saisou or 再送します marks one resend; the +1 counts the first send.
    const size_t sends = std::count_if(c.middle.begin(), c.middle.end(),
                                       [](const QString& s) {
                                         return s.contains("saisou") || s.contains("再送します");
                                       }) +
                         1;
    // The first 7 received bytes are the "AT#!W0\r" command. Only that prefix and the frames are
    // compared, because the escape and hang-up bytes follow them.
    Bytes expected_wire(l.dev->received.begin(), l.dev->received.begin() + 7);
    for (size_t i = 0; i < sends; ++i)
      expected_wire.insert(expected_wire.end(), frame.begin(), frame.end());
    EXPECT_EQ(
        Bytes(l.dev->received.begin(),
              l.dev->received.begin() + std::min(l.dev->received.size(), expected_wire.size())),
        expected_wire)
        << c.name;
  }
}

TEST(SerialUpload, NoReplyIsDeclaredAfterFroopPlusOnePolls) {
  struct {
    int wait_count;
    int froop;
  } cases[] = {{100, 50}, {300, 16}, {0, 5000}, {-5, 5000}};
  for (const auto& c : cases) {
    Link l(on_block(&sim::BlockFaults::silence, 1, 4));
    l.s.wait_count = c.wait_count;
    ASSERT_EQ(upload(l, test::pattern(10)), 0);
    EXPECT_EQ(l.w.lines()[2], QString("froop=%1").arg(c.froop));
    // For example, wait_count 100 gives 500 + 4 × 51 × 100 = 20900 ms of pauses in total.
    const int ms = std::max(c.wait_count, 1);
    // Four reply waits of froop + 1 pauses each, after the 500 ms pause.
    EXPECT_EQ(l.clock->paused_ms(), 500 + 4 * int64_t(c.froop + 1) * ms) << c.wait_count;
  }
}

TEST(SerialUpload, ReplyFirstSeenAtTheLastPollIsAccepted) {
  // 50 pauses of 100 ms put the last poll at 5000 ms. A reply delayed exactly that long is still
  // read; at 5001 ms it is missed and block 1 is resent.
  for (int delay : {5000, 5001}) {
    sim::BlockFaults f;
    f.reply_delay_ms[1] = delay;
    Link l(f);
    const uint8_t r = upload(l, test::pattern(10));
    const bool resent = l.w.lines().contains("saisou / no data1");
    EXPECT_EQ(resent, delay == 5001) << delay;
    if (delay == 5000) {
      EXPECT_EQ(r, 1);
    }
  }
}

// Bytes left on the line after block 1's Ack are read ahead of block 2's reply, fail its CRC once,
// and cost exactly one resend.
TEST(SerialUpload, StrayBytesAfterAReplyCostTheNextBlockOneResend) {
  Link l(on_block(&sim::BlockFaults::stray_after, 1, 1));
  const Bytes file = test::pattern(2000);
  ASSERT_EQ(upload(l, file), 1);
  EXPECT_EQ(l.w.lines(), head(2000) + QStringList{"CRCチェックNGのため再送します！"} +
                             tail(2000, wire_length(file)));
  EXPECT_EQ(test::read_file(l.device("znx27kq.bin")), file);
}

// A failed write of the first frame triggers recovery: the line is reconfigured to 57600 baud and
// the frame is written again. That uses up one of the allowed resends, so two later silences still
// succeed and three end with LC=3. opt_bytes[0] = '1' turns on diagnostic mode, which shows the
// GetLastError box.
TEST(SerialUpload, WriteRecoveryReconfiguresAndLeavesTwoResends) {
  const Bytes file = test::pattern(100);
  Bytes frame(kDataFrameBuffer);
  const QString len = QString::number(build_data_frame(frame, 1, 100, file.data(), 100));
  for (int silences : {2, 3}) {
    Link l(on_block(&sim::BlockFaults::silence, 1, silences));
    l.dev->fail_writes = {1};  // the first frame; write 0 is the command
    l.s.opt_bytes[0] = '1';
    const uint8_t r = upload(l, file);
    QStringList expected = head(100) + QStringList{"saisou(正)", "fLen=0"};
    const QStringList got = l.w.lines();
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(got.mid(0, expected.size()), expected);
    // The port layer's own lines, then the bare count of the recovery write.
    const int count_at = int(got.indexOf(len));
    ASSERT_GT(count_at, expected.size()) << got.join("|").toStdString();
    EXPECT_TRUE(got.mid(expected.size(), count_at - expected.size()).contains("BaudRate=57600"));
    EXPECT_EQ(l.dev->dcb.BaudRate, 57600u);
    QStringList after = got.mid(count_at + 1);
    if (silences == 2) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(after, QStringList({"saisou / no data1", "saisou / no data1"}) +
                           tail(100, uint32_t(len.toUInt())));
      EXPECT_EQ(test::read_file(l.device("znx27kq.bin")), file);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(after.last(), "タイムアウト。Ack来ない(LC=3)");
      EXPECT_EQ(after.count("saisou / no data1"), 2);
    }
    ASSERT_EQ(l.w.boxes().size(), 1u) << "diagnostic mode shows the system error";
    EXPECT_EQ(l.w.boxes()[0].caption, "GetLastError");
  }
}

// If reconfiguring fails, the port is closed and the upload returns 0. Without diagnostic mode no
// box is shown.
TEST(SerialUpload, WriteRecoveryFailingToReconfigureClosesThePort) {
  Link l;
  l.dev->fail_writes = {1};
  l.dev->fail_set_state = true;
  EXPECT_EQ(upload(l, test::pattern(100)), 0);
  EXPECT_FALSE(l.s.hComm.is_open());
  EXPECT_TRUE(l.w.boxes().empty()) << "no box outside diagnostic mode";
}

// Both the first write and the recovery write fail. The failure and a count of 0 are logged, then
// the reply wait times out, and write 3, the resend after silence, gets through.
TEST(SerialUpload, FailedRecoveryWriteIsLoggedAndTheReplyWaitGoesOn) {
  Link l;
  l.dev->fail_writes = {1, 2};
  ASSERT_EQ(upload(l, test::pattern(100)), 1) << "the resend after silence gets through";
  const QStringList got = l.w.lines();
  const int at = int(got.indexOf("(正)COMMに書込み失敗"));
  ASSERT_GE(at, 0);
  EXPECT_EQ(got[at + 1], "0");
  EXPECT_EQ(got[at + 2], "saisou / no data1");
}

// BUSY after the command returns 2. The device received only the command, and the local file is
// left open.
TEST(SerialUpload, BusyGivesTwoBeforeAnyFrame) {
  sim::BlockFaults f;
  f.busy = true;
  Link l(f);
  EXPECT_EQ(upload(l, test::pattern(5000)), 2);
  EXPECT_EQ(l.dev->received, test::ascii("AT#!W0\r"));
  EXPECT_EQ(l.w.lines(), (QStringList{"ファイルサイズ5000", "BUSY受信"}));
  EXPECT_TRUE(l.s.hFile.is_open());
  EXPECT_FALSE(QFile::exists(l.device("znx27kq.bin")));
}

TEST(SerialUpload, LocalFileProblemsEndTheUpload) {
  {
    Link l;
    l.s.firmware_path = l.pc("missing.bin");
    EXPECT_EQ(serial_upload(l.s, l.w), 0);
    EXPECT_EQ(l.w.lines(), QStringList{"ファイルをオープンできません。(cre)"});
    EXPECT_TRUE(l.dev->received.empty());
  }
  {
    // A folder opens and has a size, but cannot be read.
    Link l;
    l.s.firmware_path = l.pc_dir();
    EXPECT_EQ(serial_upload(l.s, l.w), 0);
    EXPECT_EQ(l.w.lines().last(), "ファイルを読み込めません。");
    EXPECT_EQ(l.dev->commands, std::vector<std::string>{"AT#!W0\r"});
  }
}

// The total of every frame is 32 bits: a file of 4 GiB or more is refused before any byte goes
// to the device. Sparse files, so nothing of that size is written.
TEST(SerialUpload, FileTheTotalCannotDescribeIsRefusedBeforeAnyByte) {
  // Sizes of exactly 4 GiB, just over it, and 5 GiB.
  for (qint64 size : {qint64(1) << 32, (qint64(1) << 32) + 40, qint64(5) << 30}) {
    Link l;
    l.s.firmware_path = l.pc("huge.bin");
    QFile f(l.s.firmware_path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(size));
    f.close();
    EXPECT_EQ(serial_upload(l.s, l.w), 0) << size;
    EXPECT_EQ(l.w.lines(), (QStringList{QString("ファイルサイズ%1").arg(size),
                                        "ファイルサイズが4GiB以上のため送信できません。"}))
        << size;
    EXPECT_TRUE(l.dev->received.empty()) << size;
    EXPECT_FALSE(l.s.hFile.is_open());
  }
}

TEST(SerialUpload, FileThatShrinksWhileSentIsAFailure) {
  Link l;
  const Bytes file = test::pattern(3000);
  test::write_file(l.pc("fw.bin"), file);
  l.s.firmware_path = l.pc("fw.bin");
  // The callback truncates the file to 1500 bytes as soon as the froop line is logged, which is
  // after CONNECT and before any block is read. The upload still escapes and hangs up, but returns
  // 0.
  l.w.on_line([&](const QString& line) {
    if (line == "froop=50") QFile::resize(l.s.firmware_path, 1500);
  });
  EXPECT_EQ(serial_upload(l.s, l.w), 0);
  const QStringList lines = l.w.lines();
  EXPECT_EQ(lines.mid(lines.size() - 3),
            (QStringList{"ファイルが送信中に短くなりました。(total=1500)", "一致", "一致"}));
  EXPECT_EQ(l.dev->commands, (std::vector<std::string>{"AT#!W0\r", "+++", "ATH\r"}));
  EXPECT_FALSE(QFile::exists(l.device("znx27kq.bin"))) << "the device stored nothing";
}

TEST(SerialUpload, LineDroppedMidTransferFails) {
  sim::BlockFaults f;
  // The device drops the line during the transfer (drop_line_at = 2). The upload returns 0 and the
  // device stores no file.
  f.drop_line_at = 2;
  Link l(f);
  EXPECT_EQ(upload(l, test::pattern(5000)), 0);
  EXPECT_FALSE(QFile::exists(l.device("znx27kq.bin")));
}

TEST(SerialUpload, FailedHangUpIsAFailure) {
  Link l;
  // The device answers the escape with ERROR. The upload returns 0, and that reply is the last log
  // line.
  l.dev->escape = test::ScriptedDevice::Escape::Error;
  EXPECT_EQ(upload(l, test::pattern(10)), 0);
  EXPECT_EQ(l.w.lines().last(), "ERROR受信");
}

}  // namespace
}  // namespace lumo
