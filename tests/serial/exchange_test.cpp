/*
 * Checks the command/reply exchanges of the serial layer at three levels. The WaitCount and
 * DataWait cases run each exchange against a ScriptedPort on a CountingClock, so the polls made
 * after a command, the number and total length of the pauses and the logged lines can be compared
 * exactly, without real time passing. The Recognition cases look at the read sizes the reply
 * parser asks for and at the bounds of CollectedReply. The Reply cases start a simulated device on
 * a pseudo-terminal through SimFolder and SimSession, then compare the result, the log and the
 * commands the device received.
 */
#include "helpers.h"
#include "serial/at_exchange.h"
#include "serial/detect.h"
#include "serial/line_control.h"
#include "serial/port.h"

namespace lumo::test {
namespace {

// ---- Wait counts, on the virtual clock against a scripted line ----

struct WaitCase {
  // Used by the name generator at the end of the instantiation as the test's suffix.
  const char* name;
  // Runs one exchange and checks the value it returns on failure; the test body only checks the
  // waiting.
  std::function<void(Session&, Window&)> run;
  // The exact bytes written; polls_after uses them to find the poll segment that follows that
  // write.
  std::string command;
  // Copied into the session before the run; in the escape cases it raises the wait from 51 polls
  // to 1001.
  uint8_t rom_mode;
  std::function<uint32_t(int)> queued;  // empty: nothing ever arrives
  // Expected polls after the command, then the pauses taken and their sum in virtual milliseconds.
  int polls;
  int pauses;
  int64_t paused_ms;
  // Every line the window records during the run, in order.
  QStringList logs;
};

class WaitCount : public ::testing::TestWithParam<WaitCase> {};

// With nothing, or too little, arriving, each exchange must end at its own limit. When nothing
// comes, a pause follows every poll, so polls equal pauses. When a byte shows at the first poll,
// one pause fewer is taken.
TEST_P(WaitCount, GivesUpAfterItsOwnNumberOfPolls) {
  const WaitCase& c = GetParam();
  ScriptedSession t;
  t.s.rom_mode = c.rom_mode;
  // An unset case gets a queue function that reports an empty queue at every poll, so every wait
  // runs to its end.
  t.port->queued = c.queued ? c.queued : [](int) { return 0u; };
  c.run(t.s, t.w);
  EXPECT_EQ(t.port->polls_after(c.command), c.polls);
  EXPECT_EQ(t.clock->pauses(), c.pauses);
  EXPECT_EQ(t.clock->paused_ms(), c.paused_ms);
  EXPECT_EQ(t.w.lines(), c.logs);
  // No read is ever issued, because the queue never holds the bytes a read needs; each time-out
  // comes from the waiting alone.
  EXPECT_TRUE(t.port->reads.empty());
}

// One byte queued at the first poll after a command and none after it, so the data wait ends at
// once and the exchange then runs out waiting for more.
auto once = [](int poll) { return poll == 1 ? 1u : 0u; };  // one byte seen, then gone
// One byte at every poll, which is fewer than the probe's read wait needs, so it takes 10 polls
// and 9 pauses and never reads.
auto one_byte = [](int) { return 1u; };

// Each runner pins the exchange's failure value: 0 from the int-returning exchanges and Failed
// from transfer_command. at_probe's result is not checked.
void run_default(Session& s, Window& w) { EXPECT_EQ(factory_default(s, w), 0); }
void run_hang_up(Session& s, Window& w) { EXPECT_EQ(hang_up(s, w), 0); }
void run_probe(Session& s, Window& w) { at_probe(s, w); }
void run_version(Session& s, Window& w) { EXPECT_EQ(query_version(s, w), 0); }
void run_upload(Session& s, Window& w) {
  EXPECT_EQ(transfer_command(s, w, TransferCommand::FirmwareUpload), ConnectResult::Failed);
}
void run_download(Session& s, Window& w) {
  EXPECT_EQ(transfer_command(s, w, TransferCommand::ConfigDownload), ConnectResult::Failed);
}

// Pause lengths follow from the totals: 5100 / 51 = 100 ms per pause for most exchanges, and 50200
// / 251 = 200 ms for the firmware upload's connect wait. rom_mode 1 stretches the escape to 1001
// polls, which is 100100 ms.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, WaitCount,
    ::testing::Values(
        WaitCase{"FactoryDefault",
                 run_default,
                 "AT&F\r",
                 0,
                 {},
                 51,
                 51,
                 5100,
                 {"データこないタイムアウト"}},
        WaitCase{"FactoryDefaultReadWait",
                 run_default,
                 "AT&F\r",
                 0,
                 once,
                 50,
                 49,
                 4900,
                 {"タイムアウト。"}},
        WaitCase{
            "Escape", run_hang_up, "+++", 0, {}, 51, 51, 5100, {"データこないタイムアウトATH"}},
        WaitCase{"EscapeInRomMode",
                 run_hang_up,
                 "+++",
                 1,
                 {},
                 1001,
                 1001,
                 100100,
                 {"データこないタイムアウトATH"}},
        WaitCase{"ProbeDataWait",
                 run_probe,
                 "AT\r",
                 0,
                 {},
                 11,
                 11,
                 1100,
                 {"タイムアウト。OK来ない(at)"}},
        WaitCase{"ProbeReadWaitWantsNineBytes",
                 run_probe,
                 "AT\r",
                 0,
                 one_byte,
                 10,
                 9,
                 900,
                 {"タイムアウト。end"}},
        WaitCase{"VersionQuery",
                 run_version,
                 "ATI1\r",
                 0,
                 {},
                 51,
                 51,
                 5100,
                 {"データこないタイムアウト"}},
        WaitCase{"UploadConnect",
                 run_upload,
                 "AT#!W0\r",
                 0,
                 {},
                 251,
                 251,
                 50200,
                 {"データこないタイムアウト(CONNECT)"}},
        WaitCase{"DownloadConnect",
                 run_download,
                 "AT#!R1\r",
                 0,
                 {},
                 51,
                 51,
                 5100,
                 {"データこないタイムアウト(CONNECT)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The data wait polls 51 times. A reply that becomes readable at poll 50 is still read and
// recognised, while one that becomes readable only at poll 51 gives the time-out.
TEST(DataWait, AByteFirstSeenAtTheLastPollIsATimeOut) {
  for (int seen : {50, 51}) {
    ScriptedSession t;
    // at_poll holds the reply back until that poll after the command.
    t.port->answers["AT&F\r"] = {"OK\r\n", seen};
    const int r = factory_default(t.s, t.w);
    if (seen == 50) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(t.w.lines(), QStringList{"AT&F OK"});
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(t.w.lines(), QStringList{"データこないタイムアウト"});
    }
  }
}

// A write failure on the escape, or a read failure while its reply is collected, makes hang_up
// return 0 with a single log line.
TEST(Exchange, AFailedWriteOrReadEndsAtOnce) {
  struct Case {
    bool write, read;
    QStringList logs;
  };
  for (const Case& c :
       {Case{true, false, {"COMMに書込み失敗"}}, Case{false, true, {"読み込みに失敗しました。"}}}) {
    ScriptedSession t;
    t.port->fail_write = c.write;
    t.port->fail_read = c.read;
    // Gives the read-failure case a queued reply, so its failure comes from the read itself and
    // not from a time-out.
    t.port->answers["+++"] = {"\r\nOK\r\n"};
    EXPECT_EQ(hang_up(t.s, t.w), 0);
    EXPECT_EQ(t.w.lines(), c.logs);
    EXPECT_EQ(t.port->polls_after("ATH\r"), -1);  // never sent
    EXPECT_FALSE(t.port->closed);
  }
}

TEST(Exchange, AStopEndsTheExchangeQuietlyAndSendsNothingMore) {
  // Asked to stop before the command: nothing is written.
  {
    ScriptedSession t;
    t.s.stop->request();
    EXPECT_EQ(factory_default(t.s, t.w), 0);
    // segments stays empty because no write was made at all.
    EXPECT_TRUE(t.port->segments.empty());
    EXPECT_TRUE(t.w.lines().isEmpty());
  }
  // Asked during the escape's data wait (third poll): the wait ends there, "ATH\r" is never
  // sent and no time-out is logged.
  {
    ScriptedSession t;
    // The stop is raised from inside the third poll, which shows where the wait checks for it.
    t.port->queued = [&t](int poll) {
      if (poll == 3) t.s.stop->request();
      return 0u;
    };
    EXPECT_EQ(hang_up(t.s, t.w), 0);
    EXPECT_EQ(t.port->polls_after("+++"), 3);
    EXPECT_EQ(t.port->polls_after("ATH\r"), -1);
    // Two pauses for three polls: the stop is noticed after the third poll and before its pause.
    EXPECT_EQ(t.clock->pauses(), 2);
    EXPECT_TRUE(t.w.lines().isEmpty());
  }
  // The outcome says so.
  {
    ScriptedSession t;
    t.s.stop->request();
    // run_exchange is driven directly, with a scanner that returns 1 for any data; the stop raised
    // beforehand must still show in the outcome.
    Exchange x;
    x.command = "AT&F\r";
    x.texts = {"w", "n", "r", "f"};
    const ExchangeOutcome out =
        run_exchange(t.s, t.w, x, [](Scanner&, const uint8_t*, uint32_t) { return 1; });
    EXPECT_TRUE(out.stopped);
    EXPECT_NE(out.end, ExchangeEnd::Completed);
  }
}

// ---- Recognition, on the scripted line: read sizes and collected text ----

TEST(Recognition, ReadsOneByteWhileHuntingThenTheBlockOfTheState) {
  // While hunting for the start of a reply, the parser reads one byte at a time. Once that first
  // character is seen, it reads the rest of that reply in one block.
  ScriptedSession t;
  t.port->answers["AT#!W1\r"] = {"\r\nBUSY\r\n"};
  EXPECT_EQ(transfer_command(t.s, t.w, TransferCommand::ConfigUpload), ConnectResult::Busy);
  EXPECT_EQ(t.w.lines(), QStringList{"BUSY受信"});
  // For "\r\nBUSY\r\n", three single-byte reads take '\r', '\n' and 'B', then one read of 5 takes
  // "USY\r\n".
  EXPECT_EQ(t.port->reads, (std::vector<uint32_t>{1, 1, 1, 5}));

  ScriptedSession v;
  v.port->answers["ATI1\r"] = {"\r\nV01.00  ROM V0.00.05\r\n\r\nOK\r\n"};
  EXPECT_EQ(query_version(v.s, v.w), 1);
  // Likewise '\r', '\n' and 'V' are read one at a time, then 27 bytes: "01.00  ROM
  // V0.00.05\r\n\r\nOK\r\n".
  EXPECT_EQ(v.port->reads, (std::vector<uint32_t>{1, 1, 1, 27}));
  // Only 21 bytes of the 27 are kept.
  EXPECT_EQ(v.w.lines(), (QStringList{"V01.00  ROM V0.00.05\r\n", "V01.00"}));
  // The version's first field is also written to the window's Label39 text.
  EXPECT_EQ(v.w.text("Label39"), "V01.00");
}

TEST(Recognition, FloodsOfTriggerBytesStayInsideTheCollectedReply) {
  // Every read in state 1 that starts with the trigger stores one more: far more than fit.
  ScriptedSession t;
  // The reply is 901 copies of the trigger 'O' followed by "K\r\n". The stored reply fills to its
  // capacity, no longer matches, and the result is 0 with the NG line.
  t.port->answers["AT&F\r"] = {std::string(1 + 3 * 300, 'O') + "K\r\n"};
  EXPECT_EQ(factory_default(t.s, t.w), 0);
  EXPECT_EQ(t.w.lines(), QStringList{"AT&F NG"});

  ScriptedSession v;
  std::string many_v;
  // 300 runs of 27 'V' come ahead of the version text. The query still succeeds, but its first
  // logged line is cut to exactly kCapacity characters.
  for (int i = 0; i < 300; ++i) many_v += "V" + std::string(26, 'V');
  v.port->answers["ATI1\r"] = {"V" + many_v + "01.00  ROM V0.00.05\r\n"};
  EXPECT_EQ(query_version(v.s, v.w), 1);
  ASSERT_EQ(v.w.lines().size(), 2);
  EXPECT_EQ(v.w.lines()[0].size(), int(CollectedReply::kCapacity));

  // Direct checks on the bound: 1000 stores and a further append leave both size and stored count
  // at kCapacity, and a prefix longer than the capacity never matches.
  CollectedReply r;
  for (int i = 0; i < 1000; ++i) r.store('R');
  const uint8_t block[] = {'O', 'M'};
  r.append(block, 2, 4);
  EXPECT_EQ(r.size(), CollectedReply::kCapacity);
  EXPECT_EQ(r.stored(), CollectedReply::kCapacity);
  EXPECT_FALSE(r.starts_with(std::string(CollectedReply::kCapacity + 1, 'R')));
}

// One byte stored plus three appended gives size 4, but text() ends at the NUL. starts_with
// compares the stored bytes, so "OK\r\n" fails against O, K, NUL, CR.
TEST(Recognition, CollectedTextStopsAtANul) {
  CollectedReply r;
  r.store('O');
  const uint8_t block[] = {'K', 0, '\r'};
  r.append(block, 3, 3);
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r.text(), "OK");
  EXPECT_FALSE(r.starts_with("OK\r\n"));
}

// ---- Replies over a real pseudo-terminal against the simulated device ----

struct ReplyCase {
  const char* name;
  // Adjusts the simulated device before it starts; left empty, the default configuration is kept.
  std::function<void(sim::DeviceConfig&)> device;
  // Returns the exchange's result as an int, with transfer_command's ConnectResult cast to one.
  std::function<int(Session&, Window&)> run;
  int result;
  QStringList logs;
  std::vector<std::string> commands;  // what the device received
};

class Reply : public ::testing::TestWithParam<ReplyCase> {};

// Each case starts a device on COM1 in a fresh SimFolder and opens it through a SimSession that
// shares the folder's paced clock.
TEST_P(Reply, IsRecognisedAsTheDeviceAnswers) {
  const ReplyCase& c = GetParam();
  SimFolder folder;
  sim::DeviceConfig cfg;
  if (c.device) c.device(cfg);
  sim::SerialLine& line = folder.add("COM1", cfg);
  SimSession t;
  t.s.port_name = "COM1";
  ASSERT_TRUE(open_port(t.s, t.w));
  // Drops the lines logged by the open, so only the exchange's lines are compared.
  t.w.clear();
  EXPECT_EQ(c.run(t.s, t.w), c.result);
  EXPECT_EQ(t.w.lines(), c.logs);
  // commands() lists what arrived without the '\r' the exchanges write, so "AT&F\r" shows as
  // "AT&F".
  EXPECT_EQ(line.commands(), c.commands);
  EXPECT_TRUE(t.s.hComm.is_open());  // exchanges never close the port
}

int run_factory_default(Session& s, Window& w) { return factory_default(s, w); }
int run_hang_up_result(Session& s, Window& w) { return hang_up(s, w); }
int run_query_version(Session& s, Window& w) { return query_version(s, w); }
int run_firmware_command(Session& s, Window& w) {
  return int(transfer_command(s, w, TransferCommand::FirmwareUpload));
}
int run_download_command(Session& s, Window& w) {
  return int(transfer_command(s, w, TransferCommand::ConfigDownload));
}
// Builds a device setter that replaces the reply to one command. cmd and text are captured by
// value, so the setter outlives this call.
auto reply_to = [](std::string cmd, std::string text) {
  return [=](sim::DeviceConfig& c) { c.faults.replies[cmd] = text; };
};

// Timing cases: the factory default waits 51 polls of 100 ms, which is 5100 ms of device time. A
// 2000 ms delay is answered in time; a 15000 ms delay is not.
INSTANTIATE_TEST_SUITE_P(
    Device, Reply,
    ::testing::Values(
        ReplyCase{"FactoryDefaultEchoIgnored", {}, run_factory_default, 1, {"AT&F OK"}, {"AT&F"}},
        ReplyCase{"FactoryDefaultWithoutEcho",
                  [](sim::DeviceConfig& c) { c.echo = false; },
                  run_factory_default,
                  1,
                  {"AT&F OK"},
                  {"AT&F"}},
        ReplyCase{"DoubledTriggerShiftsTheComparison",
                  reply_to("AT&F", "\r\nOO\r\nK\r\n"),
                  run_factory_default,
                  0,
                  {"AT&F NG"},
                  {"AT&F"}},
        ReplyCase{"FactoryDefaultUnanswered",
                  [](sim::DeviceConfig& c) { c.faults.silent = true; },
                  run_factory_default,
                  0,
                  {"データこないタイムアウト"},
                  {"AT&F"}},
        ReplyCase{"HangUp", {}, run_hang_up_result, 1, {"一致", "一致"}, {"+++", "ATH"}},
        ReplyCase{"EscapeErrorSendsNoAth",
                  [](sim::DeviceConfig& c) { c.faults.escape_error = true; },
                  run_hang_up_result,
                  0,
                  {"ERROR受信"},
                  {"+++"}},
        ReplyCase{"EscapeDoubledTrigger",
                  reply_to("+++", "\r\nOO\r\nK\r\n"),
                  run_hang_up_result,
                  0,
                  {"一致せず"},
                  {"+++"}},
        ReplyCase{"OkInsteadOfNoCarrierTimesOut",
                  [](sim::DeviceConfig& c) { c.faults.hangup_ok = true; },
                  run_hang_up_result,
                  0,
                  {"一致", "データこないタイムアウトATH"},
                  {"+++", "ATH"}},
        ReplyCase{"VersionQuery",
                  {},
                  run_query_version,
                  1,
                  {"V01.00  ROM V0.00.05\r\n", "V01.00"},
                  {"ATI1"}},
        ReplyCase{"VersionQueryUnanswered",
                  [](sim::DeviceConfig& c) { c.faults.silent = true; },
                  run_query_version,
                  0,
                  {"データこないタイムアウト"},
                  {"ATI1"}},
        ReplyCase{"UploadBusy",
                  [](sim::DeviceConfig& c) { c.faults.busy = true; },
                  run_firmware_command,
                  int(ConnectResult::Busy),
                  {"BUSY受信"},
                  {"AT#!W0"}},
        ReplyCase{"DownloadConnect",
                  reply_to("AT#!R1", "\r\nCONNECT\r\n"),
                  run_download_command,
                  int(ConnectResult::Connected),
                  {"CONNECT受信"},
                  {"AT#!R1"}},
        ReplyCase{"ConnectGarbled",
                  reply_to("AT#!R1", "\r\nCOnnect\r\n"),
                  run_download_command,
                  int(ConnectResult::Failed),
                  {"CONNECT受信せず"},
                  {"AT#!R1"}},
        ReplyCase{"AnswerAfterADelay",
                  [](sim::DeviceConfig& c) { c.faults.delay_ms = 2000; },
                  run_factory_default,
                  1,
                  {"AT&F OK"},
                  {"AT&F"}},
        ReplyCase{"AnswerTooLate",
                  [](sim::DeviceConfig& c) {
                    // With echo off, no byte at all arrives inside the wait, so the log shows the
                    // same data-wait time-out as a silent device.
                    c.echo = false;
                    c.faults.delay_ms = 15000;
                  },
                  run_factory_default,
                  0,
                  {"データこないタイムアウト"},
                  {"AT&F"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::test
