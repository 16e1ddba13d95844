// The sender and the receiver against the simulated device over real pseudo-terminals: the
// device's side paced at its line speed, both sides' waits sped up by the same factor, and the
// device's timers on the PC's clock, so exact transcripts hold however loaded the machine is.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "blockxfer/frame.h"
#include "blockxfer/serial_backup.h"
#include "blockxfer/serial_upload.h"
#include "messages/catalogue.h"
#include "tests/common/recording_window.h"
#include "serial/line_control.h"
#include "serial/port.h"
#include "sim/serial_line.h"
#include "tests/common/paced_clock.h"
#include "tests/common/paced_port.h"
#include "transfer_fixture.h"

namespace lumo {
namespace {

using test::Bytes;
using test::ending;
using test::sends;
using F = sim::BlockFaults;

// The PC's waits and the device's delays both run 50 times faster than device time.
constexpr int kSpeedup = 50;

// A device config whose `which` fault fires `times` times on block `block`; e.g.
// fault(&F::silence, 2, 4) keeps the device silent on block 2 four times.
sim::DeviceConfig fault(F::PerBlock F::*which, uint32_t block, int times) {
  sim::DeviceConfig c;
  (c.block.faults.*which)[block] = times;
  return c;
}

// A PC cabled to a simulated device: the device's folder dev/ holds its COM1 link and files.
struct Cable {
  QTemporaryDir tmp;
  // One clock for the PC and the device's transfer timers, so the device's resend and idle timers
  // advance only in the PC's own pauses.
  std::shared_ptr<test::PacedClock> clock = std::make_shared<test::PacedClock>(kSpeedup);
  Session s;
  RecordingWindow w;
  std::unique_ptr<sim::SerialLine> line;
  std::shared_ptr<test::PacedPort> port;  // the PC's end, once open

  explicit Cable(sim::DeviceConfig cfg = {}, const Bytes& device_config = {}) {
    // pc/ holds the PC's files; dev/ holds the device's files and its COM1 link.
    QDir(tmp.path()).mkdir("pc");
    QDir(tmp.path()).mkdir("dev");
    if (!device_config.empty()) test::write_file(device("cfg27kq.bin"), device_config);
    // The line gets the shared clock and the same speed-up as the PC's waits.
    line = std::make_unique<sim::SerialLine>(std::move(cfg), kSpeedup, clock);
    QString error;
    EXPECT_TRUE(line->start(dev_dir(), "COM1", &error)) << error.toStdString();
    // Before each of the PC's pauses the device side is brought up to date: through the paced port
    // once it is open, otherwise directly through wait_turn.
    clock->before_pause = [this] {
      if (port)
        port->catch_up();
      else
        line->wait_turn();
    };
    s.clock = clock;
    s.BaudRate = 115200;
    s.wait_count = 100;
    s.xfer_page = 7;
    s.port_name = "COM1";
    // Opens the tty behind dev/COM1 on the shared clock and keeps the paced wrapper in `port`,
    // where before_pause finds it.
    s.port_opener = [this](const QString& name) -> OpenedPort {
      std::shared_ptr<PortDevice> tty = open_tty(dev_dir() + "/" + name, clock);
      if (!tty) return nullptr;
      port = std::make_shared<test::PacedPort>(std::move(tty), *line);
      return port;
    };
    EXPECT_TRUE(open_port(s, w));
    // Drops the lines logged while opening the port, so each transcript starts with the transfer.
    w.clear();
  }
  ~Cable() {
    // Closes the PC's end and detaches the callback, which reaches into `port` and `line`, before
    // the line stops and the members are destroyed.
    close_port(s);
    clock->before_pause = nullptr;
    line->stop();
  }
  QString dev_dir() const { return tmp.path() + "/dev"; }
  QString pc(const char* name) const { return tmp.path() + "/pc/" + name; }
  QString device(const char* name) const { return dev_dir() + "/" + name; }
  // The device's files, without its COM1 link.
  QStringList device_files() const {
    // NoSymLinks hides the COM1 link, leaving only the files that transfers stored.
    return QDir(dev_dir()).entryList(QDir::Files | QDir::NoSymLinks);
  }
  QStringList pc_files() const { return QDir(tmp.path() + "/pc").entryList(QDir::Files); }
  std::vector<std::string> commands() const { return line->commands(); }
  std::vector<std::string> events() const { return line->transfer_events(); }
};

// ---- upload ----

uint32_t wire_length(const Bytes& file) {
  // Bytes on the wire for every data frame the PC sends for `file`, measured with the same frame
  // builder so any escaping is counted; an empty file gives 0.
  uint32_t total = 0;
  Bytes f(kDataFrameBuffer);
  for (size_t off = 0; off < file.size(); off += kMaxBlock) {
    const uint16_t n = uint16_t(std::min<size_t>(kMaxBlock, file.size() - off));
    // uint8_t cuts the block number, so the 256th block carries 0, as on the line.
    total += uint32_t(build_data_frame(f, uint8_t(off / kMaxBlock + 1), uint32_t(file.size()),
                                       file.data() + off, n));
  }
  return total;
}

QStringList head(size_t size) {
  // The lines the sender logs before its first frame.
  return {QString("ファイルサイズ%1").arg(size), "CONNECT受信", "froop=50"};
}

QStringList tail(const Bytes& file) {
  // The lines the sender logs after the last Ack: the byte count, the bytes it put on the wire,
  // and the two 一致 lines.
  return {QString("total=%1").arg(file.size()), QString("p=%1").arg(wire_length(file)), "一致",
          "一致"};
}

uint8_t upload(Cable& c, const Bytes& file, const char* name = "fw.bin") {
  test::write_file(c.pc(name), file);
  c.s.firmware_path = c.pc(name);
  return serial_upload(c.s, c.w);
}

// As the device's record shows them, without the carriage return the PC sends.
const std::vector<std::string> kUploadCommands = {"AT#!W0", "+++", "ATH"};

TEST(EndToEndUpload, FilesArriveByteForByte) {
  // Empty, one byte, exactly three full blocks, and three blocks with a short last one.
  for (size_t size : {size_t(0), size_t(1), size_t(3 * 1024), size_t(3000)}) {
    Cable c;
    const Bytes file = test::pattern(size);
    ASSERT_EQ(upload(c, file), 1) << size;
    EXPECT_EQ(c.w.lines(), head(size) + tail(file)) << size;
    EXPECT_EQ(c.commands(), kUploadCommands) << size;
    if (size == 0) {
      // Nothing announced, nothing stored.
      EXPECT_EQ(c.events(), (std::vector<std::string>{"connect", "escape"}));
      EXPECT_EQ(c.device_files(), QStringList{});
    } else {
      EXPECT_EQ(test::read_file(c.device("znx27kq.bin")), file) << size;
      EXPECT_EQ(c.device_files(), QStringList{"znx27kq.bin"}) << size;
    }
  }
}

TEST(EndToEndUpload, TheTwoHundredFiftySixthBlockCarriesZero) {
  Cable c;
  // 263168 bytes are 257 full blocks; the 256th carries sequence number 0 and the 257th number 1.
  const Bytes file = test::pattern(257 * 1024);
  ASSERT_EQ(upload(c, file), 1);
  EXPECT_EQ(test::read_file(c.device("znx27kq.bin")), file);
  EXPECT_EQ(c.w.lines(), head(file.size()) + tail(file));
  const auto ev = c.events();
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  // The 256th block is received after Ack 255 and acknowledged as 0 before the 257th arrives.
  EXPECT_LT(at("ack 255"), at("rx 256"));
  EXPECT_LT(at("rx 256"), at("ack 0"));
  EXPECT_LT(at("ack 0"), at("rx 257"));
  // The file is stored before the last Ack goes out.
  EXPECT_EQ(std::vector<std::string>(ev.end() - 4, ev.end()),
            (std::vector<std::string>{"rx 257", "stored 263168", "ack 1", "escape"}));
}

TEST(EndToEndUpload, ResendsUpToTheFourthFailure) {
  // Block 2 of three; what the sender logs for each failure, and for the last one.
  struct Case {
    const char* name;
    F::PerBlock F::*fault;
    QStringList per_failure;
    QStringList fourth;
  };
  const Case cases[] = {
      {"no reply", &F::silence, {"saisou / no data2"}, {"タイムアウト。Ack来ない(LC=4)"}},
      {"lost Ack", &F::lose_ack, {"saisou / no data2"}, {"タイムアウト。Ack来ない(LC=4)"}},
      {"Nak",
       &F::nak,
       {"Nakが返ってきた！2", "Ackでないため再送します！2"},
       {"Nakが返ってきた！2", "再送3回したが、Ack以外のものが返ってくる。", "(2)"}},
      {"Ack for another block",
       &F::wrong_ack,
       {"Ackでないため再送します！2"},
       {"再送3回したが、Ack以外のものが返ってくる。", "(3)"}},
      {"damaged Ack",
       &F::damage_reply,
       {"CRCチェックNGのため再送します！"},
       {"CRCチェック４回NG！2"}},
  };
  // 2500 bytes give three blocks, so block 2 is the middle one.
  const Bytes file = test::pattern(2500);
  for (const Case& k : cases) {
    for (int failures : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << k.name << " x" << failures);
      QStringList expected = head(file.size());
      // One to three failures each add the per-failure lines; a fourth failure logs `fourth`
      // instead and ends the upload.
      for (int i = 0; i < std::min(failures, 3); ++i) expected += k.per_failure;
      Cable c(fault(k.fault, 2, failures));
      const uint8_t r = upload(c, file);
      if (failures < 4) {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(c.w.lines(), expected + tail(file));
        EXPECT_EQ(test::read_file(c.device("znx27kq.bin")), file);
        EXPECT_EQ(c.commands(), kUploadCommands);
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(c.w.lines(), expected + k.fourth);
        // After the fourth failure the PC gives up without escape or hang-up.
        EXPECT_EQ(c.commands(), std::vector<std::string>{"AT#!W0"}) << "no hang-up";
      }
    }
  }
}

TEST(EndToEndUpload, FailedUploadLeavesNoFileAndTheDeviceAnswersCommandsAgain) {
  Cable c(fault(&F::silence, 2, 4));
  ASSERT_EQ(upload(c, test::pattern(2500)), 0);
  // The PC gave up without its escape; the device waits out the silence in data mode.
  c.clock->pause(int(sim::SerialLine::kDataIdleMs) + 2000);
  EXPECT_EQ(factory_default(c.s, c.w), 1);
  // The device answers a command again, and its last event is the idle give-up.
  EXPECT_EQ(c.events().back(), "idle");
  EXPECT_EQ(c.device_files(), QStringList{});
}

TEST(EndToEndUpload, StrayBytesAfterAReplyCostTheNextBlockOneResend) {
  Cable c(fault(&F::stray_after, 1, 1));
  const Bytes file = test::pattern(2500);
  ASSERT_EQ(upload(c, file), 1);
  // The bytes the device sends after its reply to block 1 spoil the PC's reading of the next
  // reply, which costs block 2 one resend.
  EXPECT_EQ(c.w.lines(),
            head(file.size()) + QStringList{"CRCチェックNGのため再送します！"} + tail(file));
  EXPECT_EQ(test::read_file(c.device("znx27kq.bin")), file);
}

TEST(EndToEndUpload, LineDroppedMidTransferFails) {
  sim::DeviceConfig cfg;
  cfg.block.faults.drop_line_at = 2;
  Cable c(cfg);
  EXPECT_EQ(upload(c, test::pattern(5000)), 0);
  EXPECT_TRUE(c.line->line_dropped());
  // An upload broken off at block 2 stores nothing on the device.
  EXPECT_EQ(c.device_files(), QStringList{});
}

TEST(EndToEndUpload, BusyGivesTwoBeforeAnyFrame) {
  sim::DeviceConfig cfg;
  cfg.faults.busy = true;
  Cable c(cfg);
  // Firmware already on the device must survive a BUSY answer.
  test::write_file(c.device("znx27kq.bin"), test::ascii("old firmware"));
  EXPECT_EQ(upload(c, test::pattern(5000)), 2);
  EXPECT_EQ(c.w.lines(), (QStringList{"ファイルサイズ5000", "BUSY受信"}));
  // The device received the command alone and no frame.
  EXPECT_EQ(c.line->received(), "AT#!W0\r");
  EXPECT_EQ(test::read_file(c.device("znx27kq.bin")), test::ascii("old firmware"));
}

TEST(EndToEndUpload, ConfigurationUploadAtEachLineSpeedTakesAtLeastItsLineTime) {
  const Bytes file = test::pattern(6000);
  // Every frame and every 14-byte Ack at 10 bits a byte, in real time.
  const double bytes = wire_length(file) + 6 * 14;
  for (uint32_t speed : {38400u, 57600u, 115200u}) {
    sim::DeviceConfig cfg;
    cfg.line_speed = speed;
    Cable c(cfg);
    c.s.xfer_page = 14;
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(upload(c, file, "cfg.bin"), 1) << speed;
    // Line time scaled down by the speed-up; e.g. 10000 bytes at 38400 baud are 100000 bits, about
    // 2604 ms, or 52 ms at 50 times.
    const double line_ms = bytes * 10 * 1000 / speed / kSpeedup;
    EXPECT_GE(double(t.elapsed()), line_ms) << speed;
    // The configuration upload uses AT#!W1 and lands as cfg27kq.bin.
    EXPECT_EQ(c.commands().front(), "AT#!W1");
    EXPECT_EQ(test::read_file(c.device("cfg27kq.bin")), file) << speed;
  }
}

// ---- backup ----

const Bytes kOld = test::ascii("<ZNX27KQ> the backup taken last week");

// A device holding `config`; the PC's chosen backup path already holds an older backup.
struct Backup : Cable {
  // The bytes the device holds, kept to compare with what the PC saved.
  Bytes config;
  explicit Backup(sim::DeviceConfig cfg = {}, Bytes cfg_file = test::pattern(3000))
      : Cable(std::move(cfg), cfg_file), config(std::move(cfg_file)) {
    s.config_path = pc("cfg27kq.bin");
    test::write_file(s.config_path, kOld);
  }
  uint8_t run() { return serial_backup(s, w); }
  Bytes saved() const { return test::read_file(s.config_path); }
  void expect_old_untouched() {
    EXPECT_EQ(saved(), kOld);
    EXPECT_EQ(pc_files(), QStringList{"cfg27kq.bin"});
    EXPECT_FALSE(s.hSaveFile.is_open());
  }
};

const QStringList kStart = {"CONNECT受信", "F_size3000"};
// Without carriage returns, as the device recorded them.
const std::vector<std::string> kBackupCommands = {"AT#!R1", "+++", "ATH"};

TEST(EndToEndBackup, AcceptedPaths) {
  struct Case {
    const char* name;
    sim::DeviceConfig device;
    QStringList lines;
  };
  // The lost Ack and the plain repeat leave the same transcript: in both the PC sees block 1 again
  // after acknowledging it.
  const Case cases[] = {
      {"three frames", {}, kStart + sends({1, 2, 3}) + ending(3, 3000)},
      {"a Nak, then the good frame", fault(&F::damage_frame, 2, 1),
       kStart + sends({1}) + QStringList{"CRCチェックNG"} + sends({2, 2, 3}) + ending(4, 3000)},
      {"the previous block again", fault(&F::repeat_previous, 2, 1),
       kStart + sends({1}) +
           QStringList{"以前に受信したデータが送られてきた1", "rec_segsize=1024"} +
           sends({1, 2, 3}) + ending(4, 3000)},
      {"an Ack lost, the device sends again after its time-out", fault(&F::lose_ack, 1, 1),
       kStart + sends({1}) +
           QStringList{"以前に受信したデータが送られてきた1", "rec_segsize=1024"} +
           sends({1, 2, 3}) + ending(4, 3000)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Backup b(k.device);
    // A whole backup is expected to leave the bar at this maximum.
    b.w.set_progress_max(777);
    ASSERT_EQ(b.run(), 1);
    EXPECT_EQ(b.saved(), b.config) << "each block written once";
    EXPECT_EQ(b.w.lines(), k.lines);
    ASSERT_EQ(b.w.boxes().size(), 1u);
    EXPECT_EQ(b.w.boxes()[0].text, msg::serial_backup_saved.body());
    EXPECT_EQ(b.w.progress(), 777);
    EXPECT_EQ(b.pc_files(), QStringList{"cfg27kq.bin"});
    EXPECT_EQ(b.commands(), kBackupCommands);
  }
}

TEST(EndToEndBackup, SequenceNumberWrapsFrom255ToZero) {
  // 263178 bytes make 258 blocks, numbered up to 255, then 0, 1 and 2.
  const Bytes config = test::pattern(257 * 1024 + 10);
  Backup b({}, config);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), config);
  // The Acks for 0x7D and 0x7E carry an escaped sequence number.
  size_t acks = 0;
  Bytes f(kReplyFrameBuffer);
  // Sums the 258 Acks the PC sends; uint8_t(n) gives the 256th to 258th the numbers 0, 1 and 2,
  // and each Ack is sized by the real builder.
  for (uint32_t n = 1; n <= 258; ++n) acks += build_reply_frame(f, kFrameAck, uint8_t(n));
  const QStringList l = b.w.lines();
  const int s255 = int(l.indexOf("send seq_ban=255"));
  ASSERT_GE(s255, 0);
  EXPECT_EQ(l.mid(s255, 4),
            (QStringList{"send seq_ban=255", "send seq_ban=0", "F_size263178", "send seq_ban=1"}));
  EXPECT_EQ(l.last(4),
            (QStringList{QString("p=%1").arg(acks), "total_data=263178", "一致", "一致"}));
}

TEST(EndToEndBackup, FourRefusalsEndWithTheirErrorAndLeaveTheOldFile) {
  const QStringList crc = {"CRCチェックNG"};
  // A wrong-number refusal is followed by a Nack_flag line counting 0, 1, 2 over the three Naks;
  // the fourth refusal logs no flag.
  auto seq = [](int n) {
    return QStringList{"シーケンス番号エラー", QString("Nack_flag=%1").arg(n)};
  };
  struct Case {
    const char* name;
    F::PerBlock F::*fault;
    const Message* box;
    QStringList lines;
  };
  const Case cases[] = {
      {"damaged", &F::damage_frame, &msg::transfer_error_7,
       kStart + sends({1}) + crc + sends({2}) + crc + sends({2}) + crc + sends({2}) + crc},
      {"wrong number", &F::bad_seq, &msg::transfer_error_8,
       kStart + sends({1}) + seq(0) + sends({2}) + seq(1) + sends({2}) + seq(2) + sends({2}) +
           QStringList{"シーケンス番号エラー"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Four refusals of block 2 end the backup.
    Backup b(fault(k.fault, 2, 4));
    EXPECT_EQ(b.run(), 0);
    EXPECT_EQ(b.w.lines(), k.lines);
    ASSERT_EQ(b.w.boxes().size(), 1u);
    EXPECT_EQ(b.w.boxes()[0].text, k.box->body());
    b.expect_old_untouched();
  }
}

TEST(EndToEndBackup, BusyLeavesTheOldFileUntouched) {
  sim::DeviceConfig cfg;
  cfg.faults.busy = true;
  Backup b(cfg);
  EXPECT_EQ(b.run(), 2);
  EXPECT_EQ(b.w.lines(), QStringList{"BUSY受信"});
  EXPECT_EQ(b.commands(), std::vector<std::string>{"AT#!R1"});
  b.expect_old_untouched();
}

TEST(EndToEndBackup, LineDroppedMidTransferLeavesTheOldFileUntouched) {
  sim::DeviceConfig cfg;
  cfg.block.faults.drop_line_at = 2;
  Backup b(cfg);
  EXPECT_EQ(b.run(), 0);
  EXPECT_TRUE(b.line->line_dropped());
  // The line drops at block 2, so after Ack 1 the PC hears nothing until its time-out.
  EXPECT_EQ(b.w.lines(), kStart + sends({1}) + QStringList{"タイムアウト。"});
  EXPECT_TRUE(b.w.boxes().empty());
  b.expect_old_untouched();
}

// The device's Ack for block 1 is lost; its repeat of block 1 arrives damaged, the next repeat
// intact. Block 1 is written once and the file is whole.
TEST(EndToEndBackup, LostAckThenDamagedRepeatIsWrittenOnce) {
  sim::DeviceConfig cfg;
  cfg.block.faults.lose_ack[1] = 1;
  cfg.block.faults.damage_repeat[1] = 1;
  Backup b(cfg);
  ASSERT_EQ(b.run(), 1);
  EXPECT_EQ(b.saved(), b.config);
  const QStringList repeat = {"以前に受信したデータが送られてきた1", "rec_segsize=1024"};
  const QStringList crc = {"CRCチェックNG"};
  EXPECT_EQ(b.w.lines(),
            kStart + sends({1}) + crc + sends({2}) + repeat + sends({1, 2, 3}) + ending(5, 3000));
  EXPECT_EQ(b.commands(), kBackupCommands);
}

TEST(EndToEndBackup, CycleLimitHangsUpSoTheDeviceAnswersCommandsAtOnce) {
  // Block 3 keeps being replaced by block 2 until the PC's cycle limit stops the backup.
  Backup b(fault(&F::repeat_previous, 3, 200));
  EXPECT_EQ(b.run(), 0);
  EXPECT_EQ(b.commands(), kBackupCommands);
  // AT&F gets its answer only once the PC's hang-up has put the device back in command mode.
  EXPECT_EQ(factory_default(b.s, b.w), 1) << "the device is in command mode, not data mode";
  EXPECT_EQ(b.commands().back(), "AT&F");
  b.expect_old_untouched();
}

TEST(EndToEndBackup, TargetThatIsALinkIsWrittenThroughItAndKeepsItsPermissions) {
  Backup b;
  // keep/ holds the real file with owner-only rights 0600; the PC's target becomes a relative link
  // to it from pc/.
  QDir(b.tmp.path()).mkdir("keep");
  const QString real = b.tmp.path() + "/keep/znx-config.bin";
  test::write_file(real, kOld);
  ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0600), 0);
  QFile::remove(b.s.config_path);
  ASSERT_TRUE(QFile::link("../keep/znx-config.bin", b.s.config_path));

  ASSERT_EQ(b.run(), 1);
  // The backup must replace the link's target, not the link itself.
  EXPECT_TRUE(QFileInfo(b.s.config_path).isSymLink()) << "the link stays a link";
  EXPECT_EQ(test::read_file(real), b.config);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
  // The mask keeps the permission bits plus the set-id and sticky bits; all must still read 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Hidden is included so that a leftover dot-named temporary file would show up.
  EXPECT_EQ(QDir(b.tmp.path() + "/keep").entryList(QDir::Files | QDir::Hidden),
            QStringList{"znx-config.bin"})
      << "no partial file left beside the file replaced";
}

}  // namespace
}  // namespace lumo
