/*
 * Tests serial_backup, the PC's download of the device's cfg27kq.bin, against the device of
 * transfer_fixture.h, whose sim::BlockFaults spoil, repeat, withhold or cut chosen blocks. Each
 * Backup places the device's file and an older backup at s.config_path, runs serial_backup once
 * and checks its code (1 saved, 0 failed, 2 busy), the logged lines and boxes, the device's
 * commands and the saved file. Expected logs are built from sends(), one "send seq_ban=N" line per
 * number the PC answered with, and ending(), whose first argument matches the frames received in
 * each case. Every failure must leave the older backup byte for byte.
 */
#include <gtest/gtest.h>

#include "blockxfer/serial_backup.h"
#include "messages/catalogue.h"
#include "transfer_fixture.h"

namespace lumo {
namespace {

using test::Bytes;
using test::ending;
using test::Link;
using test::sends;

// The earlier backup's contents; a failing run must leave exactly these bytes at the PC's path.
const Bytes kOld = test::ascii("<ZNX27KQ> the backup taken last week");

// A device holding `config`, a PC whose chosen backup path already holds an older backup.
struct Backup : Link {
  // The device gets `config` to send, while the PC's target already holds kOld, so a test can tell
  // a replaced file from one left alone.
  explicit Backup(const Bytes& config, sim::BlockFaults f = {}) : Link(std::move(f)) {
    test::write_file(device("cfg27kq.bin"), config);
    s.config_path = pc("cfg27kq.bin");
    test::write_file(s.config_path, kOld);
    // A successful run is expected to leave the progress bar at this maximum.
    w.set_progress_max(777);
  }
  // serial_backup's code: 1 when saved, 0 on failure, 2 when the device answered BUSY, as the
  // tests below expect.
  uint8_t run() { return serial_backup(s, w); }
  Bytes saved() const { return test::read_file(s.config_path); }
  // The old backup is there exactly as it was, and nothing else is.
  void expect_old_untouched() {
    EXPECT_EQ(saved(), kOld);
    EXPECT_EQ(pc_files(), QStringList{"cfg27kq.bin"});
    // The save handle must be closed as well, so a failure leaves no file held open.
    EXPECT_FALSE(s.hSaveFile.is_open());
  }
};

TEST(SerialBackup, ThreeThousandBytesInThreeFrames) {
  // 3000 bytes make blocks of 1024, 1024 and 952, one frame each.
  const Bytes config = test::pattern(3000);
  Backup b(config);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  EXPECT_EQ(b.w.lines(),
            QStringList({"CONNECT受信", "F_size3000"}) + sends({1, 2, 3}) + ending(3, 3000));
  ASSERT_EQ(b.w.boxes().size(), 1u);
  EXPECT_EQ(b.w.boxes()[0].text, msg::serial_backup_saved.body());
  EXPECT_EQ(b.w.boxes()[0].flags, kStyleInfo);
  EXPECT_EQ(b.w.progress(), 777);
  EXPECT_EQ(b.pc_files(), QStringList{"cfg27kq.bin"});
  // The backup command, then the escape and hang-up after the last frame.
  EXPECT_EQ(b.dev->commands, (std::vector<std::string>{"AT#!R1\r", "+++", "ATH\r"}));
  // The three 14-byte replies the PC sent, 42 bytes in all; the same 42 shows as p=42 in the log
  // of a failed backup below.
  EXPECT_EQ(b.s.wire_bytes, 3u * 14);
}

TEST(SerialBackup, RefusedFramesAreAnsweredWithANakForTheExpectedBlock) {
  using F = sim::BlockFaults;
  struct {
    const char* name;
    F::PerBlock F::*fault;
    QStringList refusal;
  } cases[] = {
      {"damaged", &F::damage_frame, {"CRCチェックNG"}},
      {"wrong number", &F::bad_seq, {"シーケンス番号エラー", "Nack_flag=0"}},
      {"bad header", &F::bad_header, {"ヘッダチェックNG", "Nack_flag=0"}},
      {"length field does not fit", &F::bad_length, {"ヘッダチェックNG", "Nack_flag=0"}},
  };
  for (const auto& c : cases) {
    const Bytes config = test::pattern(3000);
    F f;
    (f.*c.fault)[2] = 1;
    Backup b(config, f);
    ASSERT_EQ(b.run(), 1) << c.name;
    EXPECT_EQ(b.saved(), config) << c.name;
    EXPECT_EQ(b.w.lines(), QStringList({"CONNECT受信", "F_size3000"}) + sends({1}) + c.refusal +
                               sends({2, 2, 3}) + ending(4, 3000))
        << c.name;
    const auto& ev = b.dev->engine.events();
    // The device's engine must have logged exactly one Nak for block 2.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "naked 2"), 1) << c.name;
  }
}

TEST(SerialBackup, FourthRefusalEndsWithItsError) {
  using F = sim::BlockFaults;
  struct {
    const char* name;
    F::PerBlock F::*fault;
    const Message* box;
    QString last;
  } cases[] = {
      {"damaged", &F::damage_frame, &msg::transfer_error_7, "CRCチェックNG"},
      {"wrong number", &F::bad_seq, &msg::transfer_error_8, "シーケンス番号エラー"},
      {"bad header", &F::bad_header, &msg::transfer_error_8, "ヘッダチェックNG"},
  };
  for (const auto& c : cases) {
    F f;
    (f.*c.fault)[2] = 4;
    Backup b(test::pattern(3000), f);
    EXPECT_EQ(b.run(), 0) << c.name;
    ASSERT_EQ(b.w.boxes().size(), 1u) << c.name;
    EXPECT_EQ(b.w.boxes()[0].caption, c.box->caption_text());
    EXPECT_EQ(b.w.boxes()[0].text, c.box->body());
    EXPECT_EQ(b.w.lines().last(), c.last) << c.name;
    EXPECT_EQ(b.w.lines().count("send seq_ban=2"), 3) << "three Naks before the end";
    b.expect_old_untouched();
  }
}

TEST(SerialBackup, RepeatedBlockIsAcknowledgedAndWrittenOnce) {
  sim::BlockFaults f;
  // The device sends block 1 again in place of block 2 once; the PC acknowledges it with 1, does
  // not write it again, and still expects 2.
  f.repeat_previous[2] = 1;
  const Bytes config = test::pattern(3000);
  Backup b(config, f);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  EXPECT_EQ(b.w.lines(), QStringList({"CONNECT受信", "F_size3000", "send seq_ban=1",
                                      "以前に受信したデータが送られてきた1", "rec_segsize=1024"}) +
                             sends({1, 2, 3}) + ending(4, 3000));
}

TEST(SerialBackup, LostAckMakesTheDeviceRepeatAfterItsTimeout) {
  sim::BlockFaults f;
  // The PC's Ack of block 1 never reaches the device, which repeats block 1 when its own timer
  // runs out.
  f.lose_ack[1] = 1;
  const Bytes config = test::pattern(2048);
  Backup b(config, f);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  EXPECT_TRUE(b.w.lines().contains("以前に受信したデータが送られてきた1"));
}

TEST(SerialBackup, StrayBytesCostTheNextFrameOneNak) {
  sim::BlockFaults f;
  // Junk sent after frame 1 spoils the PC's reading of the next frame, which costs one CRC refusal
  // and one resend.
  f.stray_after[1] = 1;
  const Bytes config = test::pattern(2048);
  Backup b(config, f);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  EXPECT_EQ(b.w.lines().count("CRCチェックNG"), 1);
}

TEST(SerialBackup, LargeFileWrapsFrom255ToZeroAndPassesTheOldCycleLimit) {
  sim::BlockFaults f;
  // 257*1024+10 = 263178 bytes make 258 blocks, numbered 1..255, 0, 1, 2. Block 100 is refused
  // three times and passes on the fourth try; block 200 is twice replaced by a repeat of 199.
  f.damage_frame[100] = 3;
  f.repeat_previous[200] = 2;
  const Bytes config = test::pattern(257 * 1024 + 10);
  Backup b(config, f);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  const QStringList l = b.w.lines();
  const int s255 = int(l.indexOf("send seq_ban=255"));
  ASSERT_GE(s255, 0);
  // After 255 comes 0, and the next block numbered 1 logs the announced size again.
  EXPECT_EQ(l[s255 + 1], "send seq_ban=0");
  EXPECT_EQ(l[s255 + 2], "F_size263178");
  EXPECT_EQ(l[s255 + 3], "send seq_ban=1");
  EXPECT_EQ(l.count("F_size263178"), 2) << "sequence number 1 comes round again";
  // The total comes just before the two closing 一致 lines.
  EXPECT_EQ(l[l.size() - 3], "total_data=263178");
  EXPECT_EQ(l.count("CRCチェックNG"), 3);
  EXPECT_EQ(l.count("以前に受信したデータが送られてきた199"), 2);
}

TEST(SerialBackup, CycleLimitShortOfTheSizeIsAFailureAfterTheHangUp) {
  sim::BlockFaults f;
  // Block 3 is replaced by a repeat of block 2 up to 200 times, so the PC stops at its cycle limit
  // with only two blocks (2048 bytes) received, yet still escapes and hangs up.
  f.repeat_previous[3] = 200;  // repeats neither raise nor reset the refusals
  Backup b(test::pattern(3000), f);
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.w.lines().mid(b.w.lines().size() - 3),
            (QStringList{"cycle_count=112 上限のため中止 total_data=2048", "一致", "一致"}));
  EXPECT_EQ(b.dev->commands, (std::vector<std::string>{"AT#!R1\r", "+++", "ATH\r"}))
      << "the device is back in command mode";
  EXPECT_TRUE(b.w.boxes().empty());
  b.expect_old_untouched();
}

// The device's Ack for block 1 is lost, so it sends block 1 again; what the PC makes of the
// repeats that follow. A repeat is acknowledged with its own number and never written, however
// many refusals came before it, and the number expected stays 2.
TEST(SerialBackup, RepeatOfTheAcceptedBlockIsNeverWrittenTwice) {
  const QStringList crc = {"CRCチェックNG"};
  const QStringList repeat = {"以前に受信したデータが送られてきた1", "rec_segsize=1024"};
  const QStringList start = {"CONNECT受信", "F_size3000", "send seq_ban=1"};
  struct {
    const char* name;
    int damaged_repeats;
    QStringList lines;
  } cases[] = {
      {"an intact repeat", 0, start + repeat + sends({1, 2, 3}) + ending(4, 3000)},
      {"a damaged repeat, then an intact one", 1,
       start + crc + sends({2}) + repeat + sends({1, 2, 3}) + ending(5, 3000)},
      {"three damaged repeats, then an intact one", 3,
       start + crc + sends({2}) + crc + sends({2}) + crc + sends({2}) + repeat + sends({1, 2, 3}) +
           ending(7, 3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BlockFaults f;
    f.lose_ack[1] = 1;
    // Each damaged repeat is refused with a Nak for 2; ending counts the frames: 4 with no damaged
    // repeat (1, repeat, 2, 3), 5 with one, 7 with three.
    f.damage_repeat[1] = c.damaged_repeats;
    const Bytes config = test::pattern(3000);
    Backup b(config, f);
    EXPECT_EQ(b.run(), 1);
    EXPECT_EQ(b.saved().size(), config.size());
    EXPECT_EQ(b.saved(), config) << "block 1 once, and the tail";
    EXPECT_EQ(b.w.lines(), c.lines);
    EXPECT_EQ(b.pc_files(), QStringList{"cfg27kq.bin"});
  }
}

TEST(SerialBackup, RepeatBetweenRefusalsDoesNotResetTheirCount) {
  sim::BlockFaults f;
  f.lose_ack[1] = 1;
  f.damage_repeat[1] = 3;  // three refusals of the frame standing for block 2
  f.damage_frame[2] = 1;   // block 2 itself is the fourth
  Backup b(test::pattern(3000), f);
  EXPECT_EQ(b.run(), 0);
  ASSERT_EQ(b.w.boxes().size(), 1u);
  EXPECT_EQ(b.w.boxes()[0].text, msg::transfer_error_7.body());
  // Three Naks, one per damaged repeat; the damaged block 2 that follows is the fourth refusal and
  // gets none.
  EXPECT_EQ(b.w.lines().count("send seq_ban=2"), 3);
  b.expect_old_untouched();
}

TEST(SerialBackup, RepeatOfBlock255WhileZeroIsExpectedIsAcknowledged) {
  sim::BlockFaults f;
  // 257*1024 bytes end with blocks 255, 0 and 1. The Ack of 255 is lost and its first repeat
  // arrives damaged, so the PC, expecting 0, must still take 255 as the block just before 0.
  f.lose_ack[255] = 1;
  f.damage_repeat[255] = 1;
  const Bytes config = test::pattern(257 * 1024);
  Backup b(config, f);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  const QStringList l = b.w.lines();
  const int s255 = int(l.indexOf("send seq_ban=255"));
  ASSERT_GE(s255, 0);
  // Ack 255 (lost), a Nak for 0 after the damaged repeat, the intact repeat of 255 acknowledged
  // with 255, then block 0's Ack.
  EXPECT_EQ(l.mid(s255, 7),
            (QStringList{"send seq_ban=255", "CRCチェックNG", "send seq_ban=0",
                         "以前に受信したデータが送られてきた255", "rec_segsize=1024",
                         "send seq_ban=255", "send seq_ban=0"}));
}

TEST(SerialBackup, MoreDataThanAnnouncedIsAFailureAfterTheHangUp) {
  sim::BlockFaults f;
  f.short_total[1] = 1;  // block 1 announces 2999 bytes; the three blocks carry 3000
  Backup b(test::pattern(3000), f);
  EXPECT_EQ(b.run(), 0);
  // The overflow shows only once all three blocks are in (total_data=3000 against the announced
  // 2999), and the escape and hang-up still follow before the failure.
  EXPECT_EQ(b.w.lines().mid(b.w.lines().size() - 5),
            (QStringList{"p=42", "total_data=3000", "total_dataがF_sizeを超えました。(F_size=2999)",
                         "一致", "一致"}));
  EXPECT_EQ(b.dev->commands, (std::vector<std::string>{"AT#!R1\r", "+++", "ATH\r"}));
  EXPECT_TRUE(b.w.boxes().empty());
  b.expect_old_untouched();
}

TEST(SerialBackup, StopEndsWithoutFurtherDeviceIoAndLeavesNoPartialFile) {
  Backup b(test::pattern(5000));
  b.w.on_line([&](const QString& line) {
    // Requests the stop from inside the log callback, right as the PC logs its reply for block 2;
    // no further line and no further command may follow.
    if (line == "send seq_ban=2") b.s.stop->request();
  });
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.w.lines().last(), "send seq_ban=2");
  EXPECT_EQ(b.dev->commands, std::vector<std::string>{"AT#!R1\r"}) << "no hang-up after a stop";
  EXPECT_TRUE(b.w.boxes().empty());
  b.expect_old_untouched();
}

TEST(SerialBackup, SizeFromAnEarlierTransferIsNotTrusted) {
  // Stale sizes below and above the real 3000; with block 1 refused first, the PC still has to end
  // with the 3000 announced in this transfer.
  for (uint32_t stale : {0u, 1u, 4000u}) {
    sim::BlockFaults f;
    f.damage_frame[1] = 1;
    const Bytes config = test::pattern(3000);
    Backup b(config, f);
    b.s.F_size = stale;
    ASSERT_EQ(b.run(), 1) << stale;
    EXPECT_EQ(b.saved(), config) << stale;
    EXPECT_EQ(b.s.F_size, 3000u);
  }
}

TEST(SerialBackup, BusyLeavesTheOldFileUntouched) {
  sim::BlockFaults f;
  f.busy = true;
  Backup b(test::pattern(3000), f);
  EXPECT_EQ(b.run(), 2);
  EXPECT_EQ(b.w.lines(), QStringList{"BUSY受信"});
  b.expect_old_untouched();
}

TEST(SerialBackup, FailuresLeaveTheOldFileUntouched) {
  struct {
    const char* name;
    sim::BlockFaults faults;
    test::ScriptedDevice::Escape escape;
    QString last;
  } cases[] = {
      {"silence", {}, test::ScriptedDevice::Escape::Ok, "タイムアウト。"},
      {"line dropped", {}, test::ScriptedDevice::Escape::Ok, "タイムアウト。"},
      {"hang-up refused", {}, test::ScriptedDevice::Escape::Error, "ERROR受信"},
  };
  // The device withholds block 2 far more often than the PC waits for it; the second case cuts the
  // line at block 2. The third case runs a clean transfer whose hang-up is answered with ERROR,
  // which fails the whole backup.
  cases[0].faults.silence[2] = 1000;
  cases[1].faults.drop_line_at = 2;
  for (auto& c : cases) {
    Backup b(test::pattern(3000), c.faults);
    b.dev->escape = c.escape;
    EXPECT_EQ(b.run(), 0) << c.name;
    EXPECT_EQ(b.w.lines().last(), c.last) << c.name;
    EXPECT_TRUE(b.w.boxes().empty()) << c.name;
    b.expect_old_untouched();
  }
}

TEST(SerialBackup, ReplyThatCannotBeWrittenFails) {
  Backup b(test::pattern(3000));
  // Writes are counted from 0, so the PC's reply to block 2 is the one that fails.
  b.dev->fail_writes = {2};  // the command, the first Ack, then the second
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.w.lines().last(), "COMMに書込み失敗");
  b.expect_old_untouched();
}

TEST(SerialBackup, NewBackupWhereNoneWas) {
  const Bytes config = test::pattern(10);
  Backup b(config);
  // With no earlier backup the file is simply created.
  QFile::remove(b.s.config_path);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  EXPECT_EQ(b.pc_files(), QStringList{"cfg27kq.bin"});
}

TEST(SerialBackup, FolderThatRefusesFilesFailsBeforeTheCommand) {
  Backup b(test::pattern(10));
  // The parent folder does not exist, so the file cannot be created and the PC must not send the
  // command at all: the device receives nothing.
  b.s.config_path = b.pc("no-such-folder/cfg27kq.bin");
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.w.lines(), QStringList{"ファイルを作成できません。"});
  EXPECT_TRUE(b.dev->received.empty());
}

}  // namespace
}  // namespace lumo
