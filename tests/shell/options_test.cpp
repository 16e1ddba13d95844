/*
 * Checks how parse_options turns the options file's presence and bytes into settings and log
 * lines, and how read_options_file treats whatever lies at the file's path. The first suite runs a
 * table of byte strings through parse_options. The second suite puts a FIFO, a folder, nothing or
 * a plain file at the path and reads it in a forked child, so a read that blocks ends as a failure
 * instead of hanging the run.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/options.h"

namespace lumo {
namespace {

struct OptionsCase {
  const char* name;
  bool present;
  QByteArray bytes;
  bool ok;
  bool diagnostic;
  uint32_t baud;
  int32_t wait_count;
  QStringList log;
};

class OptionsFile : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsFile, GivesTheSettingsAndLogLines) {
  const OptionsCase& c = GetParam();
  const StartOptions o = parse_options(c.present, c.bytes);
  EXPECT_EQ(o.ok, c.ok);
  EXPECT_EQ(o.log_lines, c.log);
  // When ok is false only the log lines and a non-empty error are compared, so the zero baud and
  // wait count of failing rows are never checked.
  if (!c.ok) {
    EXPECT_FALSE(o.error.isEmpty());
    return;
  }
  EXPECT_EQ(o.opt_bytes[0] == '1', c.diagnostic);
  EXPECT_EQ(o.BaudRate, c.baud);
  EXPECT_EQ(o.wait_count, c.wait_count);
}

// Appends bytes one by one so an embedded zero byte survives; a string literal turned into a
// QByteArray would end at the first zero.
QByteArray bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int v : b) out.append(char(v));
  return out;
}

// Reading the rows: byte 1 picks the speed ('1' gives 57600, '0' and '2' log 115200 and 38400, '7'
// logs nothing and keeps 115200), and byte 2 '9' starts a wait number at byte 3 that is logged as
// text and then as the value used. For "119050" that is "050", then 50. A missing file logs "no
// input"; an empty one logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsFile,
    ::testing::Values(
        OptionsCase{"missing", false, {}, true, false, 115200, 100, {"no input"}},
        OptionsCase{"empty", true, "", true, false, 115200, 100, {}},
        OptionsCase{"only_diagnostic", true, "1", true, true, 115200, 100, {}},
        OptionsCase{"full", true, "119050", true, true, 57600, 50, {"57600", "050", "50"}},
        OptionsCase{"speed_38400_no_number", true, "02", true, false, 38400, 100, {"38400"}},
        OptionsCase{"speed_115200_logged", true, "00", true, false, 115200, 100, {"115200"}},
        OptionsCase{"marker_8_no_number", true, "108100", true, true, 115200, 100, {"115200"}},
        OptionsCase{"unknown_speed_silent", true, "07", true, false, 115200, 100, {}},
        OptionsCase{"longer_file", true, "119050\r\n777", true, true, 57600, 50,
                    {"57600", "050", "50"}},
        OptionsCase{"two_digits", true, "11905", true, true, 57600, 5, {"57600", "05", "5"}},
        OptionsCase{"zero_byte_ends_number", true, bytes({'0', '2', '9', '7', 0, '5'}), true,
                    false, 38400, 7, {"38400", "7", "7"}},
        OptionsCase{"three_nines", true, "009999", true, false, 115200, 999,
                    {"115200", "999", "999"}},
        // The sender divides by this value and pauses for it: below 1 the default stays.
        OptionsCase{"zero_keeps_default", true, "009000", true, false, 115200, 100,
                    {"115200", "000", "100"}},
        OptionsCase{"negative_keeps_default", true, "009-50", true, false, 115200, 100,
                    {"115200", "-50", "100"}},
        OptionsCase{"not_a_number", true, "0099x9", false, false, 0, 0, {"115200", "9x9"}},
        OptionsCase{"empty_number", true, "119", false, false, 0, 0, {"57600", ""}},
        OptionsCase{"empty_number_zero_byte", true, bytes({'1', '1', '9', 0, '5', '0'}), false,
                    false, 0, 0, {"57600", ""}}),
    [](const ::testing::TestParamInfo<OptionsCase>& i) { return std::string(i.param.name); });

// What lies under the options file's name decides whether it is read at all. A FIFO nobody
// writes to would block a plain open for ever, so each case runs in a child process that the
// test ends after a few seconds.
struct OptionsPathCase {
  const char* name;
  std::function<bool(const QString&)> make;  // puts something at the path
  QStringList log;
};
// Lets the test framework print a case by its name, since the std::function member has no useful
// printed form.
void PrintTo(const OptionsPathCase& c, std::ostream* os) { *os << c.name; }

class OptionsPath : public ::testing::TestWithParam<OptionsPathCase> {};

TEST_P(OptionsPath, OnlyAPlainFileIsReadAndNothingBlocks) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("VerUp_in.txt"));
  ASSERT_TRUE(GetParam().make(path));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child exits 0 only when the read gives exactly the expected log lines; _exit skips exit
  // handlers and buffered output inherited from the parent.
  if (pid == 0) ::_exit(read_options_file(path).log_lines == GetParam().log ? 0 : 1);
  int status = 0;
  pid_t done = 0;
  // Polls without blocking: 500 tries of 10 ms give the child about five seconds.
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is killed and reaped before failing, so no blocked process outlives the test.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "reading the options file blocked";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "other log lines than expected";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsPath,
    ::testing::Values(
        OptionsPathCase{
            "fifo",
            [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0644) == 0; },
            {"no input"}},
        OptionsPathCase{"folder", [](const QString& p) { return QDir().mkdir(p); }, {"no input"}},
        OptionsPathCase{"missing", [](const QString&) { return true; }, {"no input"}},
        OptionsPathCase{"plain_file",
                        [](const QString& p) {
                          QFile f(p);
                          // The same bytes as the "full" row, so reading them gives that row's
                          // three log lines; a write of 8 confirms every byte landed.
                          return f.open(QIODevice::WriteOnly) && f.write("119050\r\n") == 8;
                        },
                        {"57600", "050", "50"}}),
    [](const ::testing::TestParamInfo<OptionsPathCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumo
