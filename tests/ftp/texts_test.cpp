// What the client reports of the password, and what it keeps of the device's replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace lumo {
namespace {

using test::kPassword;
using test::q;
using test::SimFtp;
using test::write_file;

TEST_F(SimFtp, PasswordNeverAppearsInAnyText) {
  sim::FtpServerOptions o;
  o.multiline = true;
  start(o);
  write_file(local("fw.bin"), "x");
  client_.Password = "Wrong-Zq7";
  EXPECT_FALSE(client_.connect());
  QString refused = client_.last_error().text;
  client_.close_at_once();
  client_.Password = kPassword;
  ASSERT_TRUE(client_.connect());
  client_.change_dir("/nowhere");
  client_.upload(q(local("fw.bin")), "znx27kq.bin");
  client_.raw_command("syst");
  client_.disconnect();
  // Both passwords went to the server...
  std::vector<std::string> s = sent();
  EXPECT_NE(std::find(s.begin(), s.end(), "PASS Wrong-Zq7"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), std::string("PASS ") + kPassword), s.end());
  // ...and no text the client reported holds either.
  std::lock_guard<std::mutex> l(rec_.mu);
  ASSERT_FALSE(rec_.texts.empty());
  bool pass_line = false;
  for (const QString& t : rec_.texts) {
    EXPECT_FALSE(t.contains(kPassword)) << t.toStdString();
    EXPECT_FALSE(t.contains("Wrong-Zq7")) << t.toStdString();
    pass_line = pass_line || t == "PASS ****";
  }
  EXPECT_TRUE(pass_line);
  EXPECT_FALSE(refused.contains("Wrong-Zq7"));
}

TEST_F(SimFtp, PasswordEchoedByTheServerIsMaskedWhereItIsShown) {
  start();
  login();
  // A server that repeats what it got must not bring the password back into a reported text;
  // the reply line itself stays as received, and masked() hides it for a log line.
  EXPECT_FALSE(client_.change_dir(kPassword));
  EXPECT_EQ(sent().back(), std::string("CWD ") + kPassword);
  const QString line = client_.last_reply_line();
  EXPECT_EQ(line, QString("550 ") + kPassword + ": No such file or directory.");
  EXPECT_EQ(client_.masked(line), "550 ****: No such file or directory.");
  EXPECT_FALSE(client_.last_error().text.contains(kPassword));
  std::lock_guard<std::mutex> l(rec_.mu);
  for (const QString& t : rec_.texts) EXPECT_FALSE(t.contains(kPassword)) << t.toStdString();
}

// A password that happens to occur in the "syst" reply must not change the line the version or
// the ROM mode is read from: positions count characters of the reply as the device sent it.
struct SystPasswordCase {
  const char* name;
  const char* password;
  bool rom;
};

std::ostream& operator<<(std::ostream& o, const SystPasswordCase& c) { return o << c.name; }

class SystPassword : public SimFtp, public ::testing::WithParamInterface<SystPasswordCase> {};

TEST_P(SystPassword, ReplyLineIsKeptAsReceived) {
  const SystPasswordCase& c = GetParam();
  password_ = c.password;
  sim::FtpServerOptions o;
  o.rom_mode = c.rom;
  o.version = "V01.23A";
  start(o);
  login();
  ASSERT_TRUE(client_.raw_command("syst"));
  const QString line = client_.last_reply_line();
  EXPECT_EQ(line, q(sim::syst_reply_line(o)));
  if (c.rom) {
    EXPECT_EQ(line.mid(12, 8), "ROM MODE");
  } else {
    EXPECT_EQ(line.at(20), QChar('V'));
    EXPECT_EQ(line.at(23), QChar('.'));
    EXPECT_EQ(line.mid(20, 7), "V01.23A");
  }
  // The log still never shows it.
  EXPECT_FALSE(client_.masked(line).contains(QString::fromLatin1(c.password)));
  std::lock_guard<std::mutex> l(rec_.mu);
  for (const QString& t : rec_.texts)
    EXPECT_FALSE(t.contains(QString::fromLatin1(c.password))) << t.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Passwords, SystPassword,
                         ::testing::Values(SystPasswordCase{"One", "1", false},
                                           SystPasswordCase{"Three", "3", false},
                                           SystPasswordCase{"V", "V", false},
                                           SystPasswordCase{"ReplyCode", "215", false},
                                           SystPasswordCase{"Mode", "MODE", true},
                                           SystPasswordCase{"OneInRom", "1", true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumo
