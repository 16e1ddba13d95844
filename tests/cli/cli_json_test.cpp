// --json: one object on standard output for every command, every key present, checked field by
// field against what the command did; the progress and the log stay on standard error.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace lumo::cli::test {
namespace {

// The sixteen keys every --json object must carry; parsed() compares the sorted key list with this
// sorted copy, so one missing or one extra key fails the check for every case.
const QStringList kKeys = {"command",  "transport",    "port",       "host",    "device_version",
                           "rom_mode", "file_version", "bytes_sent", "seconds", "changed",
                           "result",   "exit_code",    "message",    "backup",  "verified_version",
                           "ports"};

// Parses the one object; every key of the contract present, no other.
QJsonObject parsed(const Outcome& o) {
  QJsonParseError e{};
  const QJsonDocument d = QJsonDocument::fromJson(o.out, &e);
  EXPECT_EQ(e.error, QJsonParseError::NoError) << o.out.constData() << o.err.constData();
  // Ending in "}\n" and holding exactly one newline together mean standard output is the object
  // and nothing else: any progress or log line that leaked there would add a newline.
  EXPECT_TRUE(o.out.endsWith("}\n")) << o.out.constData();
  EXPECT_EQ(o.out.count('\n'), 1) << o.out.constData();
  // On a parse failure d.object() is an empty object, so the key comparison below fails as well
  // and the sorted keys show what was printed.
  const QJsonObject obj = d.object();
  QStringList keys = obj.keys();
  keys.sort();
  QStringList want = kKeys;
  want.sort();
  EXPECT_EQ(keys, want);
  return obj;
}

// Expected values; a null QJsonValue means JSON null.
using Fields = QJsonObject;

// One field as JSON text, so a failure prints it readably.
std::string field(const QJsonObject& o, const QString& key) {
  // Wrapping the value in a one-key object lets JSON null print as {"key":null}; a key absent from
  // `o` yields an undefined value, which QJsonObject drops, so it prints as {} and still differs
  // from the expected text.
  return QJsonDocument(QJsonObject{{key, o.value(key)}})
      .toJson(QJsonDocument::Compact)
      .toStdString();
}

// Only the keys named in `want` are compared; the others are left to parsed(), which has already
// checked that each is present.
void expect_fields(const QJsonObject& got, const Fields& want, const std::string& what) {
  for (auto it = want.begin(); it != want.end(); ++it)
    EXPECT_EQ(field(got, it.key()), field(want, it.key())) << what;
}

// The expected "message" field: the caption and the body with CRLF turned into LF, the same text
// printed() builds for the plain output.
QJsonValue message(const Message& m) {
  return QJsonObject{{"caption", m.caption_text()},
                     {"text", m.body().replace(QStringLiteral("\r\n"), QStringLiteral("\n"))}};
}

// `name` labels each failure; `want` lists only the fields that case pins down.
struct Case {
  const char* name;
  QStringList args;
  Fields want;
};

TEST_F(Cli, JsonOnTheSerialLine) {
  const QByteArray fw = firmware(20000);
  const QByteArray other = firmware(20000, "V02.00A");
  put(work("fw.bin"), fw);
  put(work("new.bin"), other);
  put(work("c.cfg"), config(3000));
  put(device("cfg27kq.bin"), config(3000));
  // A default-constructed QJsonValue is of type Null, so `null` stands for JSON null in the tables
  // below.
  const QJsonValue null;
  // The cases share one device folder and run in order, so the restore of c.cfg (3000 bytes) stays
  // on the device; the upgrade with --backup then counts 20000 firmware bytes plus those 3000 sent
  // back, 23000 in all, while the plain upgrade without a backup sends only its 20000.
  const Case cases[] = {
      {"detect",
       {"detect"},
       {{"command", "detect"},
        {"transport", "serial"},
        {"port", "COM1"},
        {"host", null},
        {"device_version", null},
        {"rom_mode", false},
        {"file_version", null},
        {"bytes_sent", 0},
        {"changed", false},
        {"result", "done"},
        {"exit_code", 0},
        {"message", null},
        {"backup", null},
        {"verified_version", null},
        {"ports", null}}},
      {"version",
       {"version"},
       {{"command", "version"},
        {"port", "COM1"},
        {"device_version", "V01.00"},
        {"rom_mode", false},
        {"result", "done"},
        {"exit_code", 0}}},
      {"backup",
       {"backup", "b.cfg"},
       {{"command", "backup"},
        {"backup", "b.cfg"},
        {"changed", false},
        {"bytes_sent", 0},
        {"result", "done"},
        {"exit_code", 0},
        {"message", null}}},
      {"restore",
       {"restore", "c.cfg"},
       {{"command", "restore"}, {"bytes_sent", 3000}, {"changed", true}, {"result", "done"}}},
      {"upgrade with backup",
       {"upgrade", "new.bin", "--backup", "before.cfg"},
       {{"command", "upgrade"},
        {"device_version", "V01.00"},
        {"file_version", "V02.00A"},
        {"bytes_sent", 23000},
        {"changed", true},
        {"result", "done"},
        {"exit_code", 0},
        {"backup", "before.cfg"}}},
      {"current, skipped",
       {"upgrade", "fw.bin", "--skip-if-current"},
       {{"file_version", "V01.00A"},
        {"device_version", "V01.00"},
        {"bytes_sent", 0},
        {"changed", false},
        {"result", "current"},
        {"exit_code", 0}}},
      {"other version, not skipped",
       {"upgrade", "new.bin", "--skip-if-current"},
       {{"bytes_sent", 20000}, {"changed", true}, {"result", "done"}}},
      {"dry run, current",
       {"upgrade", "fw.bin", "--dry-run"},
       {{"bytes_sent", 0}, {"changed", false}, {"result", "current"}, {"exit_code", 0}}},
      {"dry run, would change",
       {"upgrade", "new.bin", "--dry-run"},
       {{"bytes_sent", 0}, {"changed", true}, {"result", "would_change"}, {"exit_code", 0}}},
      {"not found",
       {"version", "--port", "COM2"},
       {{"port", null},
        {"rom_mode", null},
        {"device_version", null},
        {"result", "not_found"},
        {"exit_code", 2},
        {"message", message(msg::port_not_found)}}},
      {"file check",
       {"restore", "fw.bin"},
       {{"result", "file_check"},
        {"exit_code", 3},
        {"message", message(msg::not_config)},
        {"changed", false}}},
  };
  // Each case gets a fresh simulator on COM1; the device file is removed first so the existence
  // check below sees only what this case wrote.
  for (const Case& c : cases) {
    QFile::remove(device("znx27kq.bin"));
    serial();
    // The args are copied because `c` is const; --json is appended, then on_serial adds --speedup.
    const Outcome o = run(on_serial(QStringList(c.args) << QStringLiteral("--json")));
    const QJsonObject got = parsed(o);
    expect_fields(got, c.want, c.name);
    // The process's exit status must match the reported exit_code; toInt(-1) turns a missing or
    // non-numeric field into -1, which no expected code equals.
    EXPECT_EQ(o.code, got.value("exit_code").toInt(-1)) << c.name;
    // seconds must be a number of zero or more; a missing or non-numeric field reads as -1 and
    // fails.
    EXPECT_GE(got.value("seconds").toDouble(-1), 0.0) << c.name;
    // A scan that found nothing says why, port by port.
    if (got.value("result") == QJsonValue("not_found")) {
      // The scan reports all nine names, COM1 to COM9, whether or not each has a link.
      EXPECT_EQ(got.value("ports").toArray().size(), 9) << c.name;
      // The plain table on standard error: name, path and detail separated by two spaces, here
      // COM1 as a published, unopened port.
      EXPECT_TRUE(o.err.contains("\nCOM1  " + work("COM1").toUtf8() + "  present and free"))
          << o.err.constData();
    }
    // The device file appears only for an upgrade that sent bytes; a restore also sends bytes but
    // must not create it, and a dry run or a skip sends none.
    const bool sent = got.value("bytes_sent").toInt() > 0;
    EXPECT_EQ(QFile::exists(device("znx27kq.bin")), sent && c.args[0] == "upgrade") << c.name;
    // Ends the simulator before the next case publishes COM1 again.
    line_.reset();
  }
}

TEST_F(Cli, JsonOnTheNetwork) {
  put(work("fw.bin"), firmware(300000));
  put(work("new.bin"), firmware(300000, "V02.00A"));
  put(work("c.cfg"), config(3000));
  // On the network road the configuration sits in usr/, the folder SetUp creates; it is 4000 bytes
  // so that the 3000-byte file restored later is the one an upgrade's backup sends back.
  put(device("usr/cfg27kq.bin"), config(4000));
  const QJsonValue null;
  struct NetCase {
    Case c;
    sim::FtpServerOptions so;
  };
  // Three option sets: `plain` is the default server, `rom` answers as in ROM mode, `refusing`
  // rejects the login.
  sim::FtpServerOptions plain, rom, refusing;
  rom.rom_mode = true;
  refusing.refuse_login = true;
  // As on the serial line, order matters: the upgrade with backup expects 300000 firmware bytes
  // plus the 3000-byte configuration restored by the case before it, 303000.
  const NetCase cases[] = {
      {{"detect",
        {"detect"},
        {{"command", "detect"},
         {"transport", "ftp"},
         {"port", null},
         {"device_version", "V01.00A"},
         {"rom_mode", false},
         {"file_version", null},
         {"bytes_sent", 0},
         {"changed", false},
         {"result", "done"},
         {"exit_code", 0},
         {"message", null},
         {"backup", null},
         {"verified_version", null},
         {"ports", null}}},
       plain},
      {{"version in ROM mode",
        {"version"},
        {{"device_version", null}, {"rom_mode", true}, {"result", "done"}}},
       rom},
      {{"backup",
        {"backup", "b.cfg"},
        {{"backup", "b.cfg"}, {"bytes_sent", 0}, {"changed", false}, {"result", "done"}}},
       plain},
      {{"restore",
        {"restore", "c.cfg"},
        {{"bytes_sent", 3000}, {"changed", true}, {"result", "done"}}},
       plain},
      {{"upgrade with backup",
        {"upgrade", "new.bin", "--backup", "before.cfg"},
        // The firmware and the configuration sent back (the one restored just before).
        {{"device_version", "V01.00A"},
         {"file_version", "V02.00A"},
         {"bytes_sent", 303000},
         {"changed", true},
         {"result", "done"},
         {"backup", "before.cfg"}}},
       plain},
      {{"current, skipped",
        {"upgrade", "fw.bin", "--skip-if-current"},
        {{"bytes_sent", 0}, {"changed", false}, {"result", "current"}, {"exit_code", 0}}},
       plain},
      {{"dry run in ROM mode",
        {"upgrade", "fw.bin", "--dry-run"},
        {{"rom_mode", true}, {"bytes_sent", 0}, {"changed", true}, {"result", "would_change"}}},
       rom},
      {{"login refused",
        {"upgrade", "fw.bin"},
        {{"file_version", "V01.00A"},
         {"rom_mode", null},
         {"result", "connection_failed"},
         {"exit_code", 2},
         {"changed", false},
         {"message", message(msg::login_failed)}}},
       refusing},
  };
  // Each case starts its own server with its options; ftp() also rewrites the password file the
  // command reads.
  for (const NetCase& n : cases) {
    QFile::remove(device("znx27kq.bin"));
    ftp(n.so);
    const Outcome o = run(on_ftp(QStringList(n.c.args) << QStringLiteral("--json")));
    const QJsonObject got = parsed(o);
    expect_fields(got, n.c.want, n.c.name);
    // host is the address passed with --ftp, the loopback address and the port this case's server
    // got.
    EXPECT_EQ(got.value("host").toString(), QStringLiteral("127.0.0.1:%1").arg(server_->port()));
    EXPECT_EQ(o.code, got.value("exit_code").toInt(-1)) << n.c.name;
    // The password never appears in any output.
    EXPECT_FALSE((o.out + o.err).contains("admin\"")) << n.c.name;
    // Stops the server so the next case binds a new one.
    server_.reset();
  }
}

// upgrade --verify through the binary: the restarting simulator on both roads.
TEST_F(Cli, JsonOfAVerifiedUpgrade) {
  // The file carries V01.10A, so a device still on its old version after the restart fails the
  // check.
  put(work("fw.bin"), firmware(20000, "V01.10A"));
  put(device("cfg27kq.bin"), config(3000));
  const QJsonValue null;
  struct VerifyCase {
    const char* name;
    bool network;
    // Any non-negative value builds a Restart; 100000000 ms keeps the device away far beyond the
    // 30 s timeout.
    int restart_ms;  // -1: the device never restarts
    bool rom;
    // Passed as the --verify-timeout value.
    const char* timeout;
    int code;
    QJsonValue verified;
  };
  const VerifyCase cases[] = {
      {"serial, agrees", false, 20000, false, "600", 0, "V01.10"},
      {"serial, old version", false, -1, false, "30", 6, "V01.00"},
      {"serial, ROM mode", false, 20000, true, "600", 6, null},
      {"serial, never back", false, 100000000, false, "30", 6, null},
      {"network, agrees", true, 20000, false, "600", 0, "V01.10A"},
      {"network, old version", true, -1, false, "30", 6, "V01.00A"},
      {"network, ROM mode", true, 20000, true, "600", 6, null},
      {"network, never back", true, 100000000, false, "30", 6, null},
  };
  for (const VerifyCase& c : cases) {
    // Left null when restart_ms is -1; the device then keeps running without a restart.
    std::shared_ptr<sim::Restart> restart;
    if (c.restart_ms >= 0)
      restart = std::make_shared<sim::Restart>(sim::RestartOptions{c.restart_ms, c.rom}, kSpeedup);
    const QStringList args = {QStringLiteral("upgrade"),      QStringLiteral("fw.bin"),
                              QStringLiteral("--verify"),     QStringLiteral("--verify-timeout"),
                              QString::fromLatin1(c.timeout), QStringLiteral("--json")};
    Outcome o;
    if (c.network) {
      sim::FtpServerOptions so;
      so.restart = restart;
      ftp(so);
      o = run(on_ftp(args));
    } else {
      sim::DeviceConfig cfg;
      cfg.restart = restart;
      serial(cfg);
      o = run(on_serial(args));
    }
    const QJsonObject got = parsed(o);
    // Every case has already sent the firmware, so changed is true even when the verification
    // fails; result is "done" only for exit code 0.
    expect_fields(got,
                  {{"result", c.code == 0 ? "done" : "verify_failed"},
                   {"exit_code", c.code},
                   {"changed", true},
                   {"file_version", "V01.10A"},
                   {"verified_version", c.verified}},
                  c.name);
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err.constData();
    // Each run, passed or failed, prints the words "off and on" on standard error.
    EXPECT_TRUE(o.err.contains("off and on")) << c.name;
    // Only a failed verification carries a message, and its text begins with "verify failed".
    if (c.code != 0) {
      EXPECT_TRUE(got.value("message").toObject().value("text").toString().startsWith(
          QStringLiteral("verify failed")))
          << c.name;
    }
    // Only one of the two was set in this case; resetting the empty one does nothing.
    line_.reset();
    server_.reset();
  }
}

TEST_F(Cli, JsonWithoutADevice) {
  put(work("fw.bin"), firmware(5000));
  const QJsonValue null;
  const Case cases[] = {
      {"check",
       {"check", "fw.bin"},
       {{"command", "check"},
        {"transport", null},
        {"file_version", "V01.00A"},
        {"result", "done"},
        {"exit_code", 0},
        {"message", null}}},
      {"check failed",
       {"check", "absent.bin"},
       {{"command", "check"}, {"file_version", null}, {"result", "file_check"}, {"exit_code", 3}}},
      {"usage", {"upgrade"}, {{"result", "usage"}, {"exit_code", 1}}},
  };
  for (const Case& c : cases) {
    // No device is published and no --speedup is passed: these commands never reach a device.
    const Outcome o = run(QStringList(c.args) << QStringLiteral("--json"));
    expect_fields(parsed(o), c.want, c.name);
  }
  // The port table: COM1 ... COM9, each with its device file.
  serial();
  const Outcome o = run({QStringLiteral("ports"), QStringLiteral("--json")});
  const QJsonObject got = parsed(o);
  expect_fields(got, {{"command", "ports"}, {"transport", null}, {"result", "done"}}, "ports");
  const QJsonArray ports = got.value("ports").toArray();
  // The table always has nine entries, COM1 to COM9.
  ASSERT_EQ(ports.size(), 9);
  EXPECT_EQ(ports[0].toObject().value("name"), QJsonValue("COM1"));
  EXPECT_EQ(ports[0].toObject().value("path"), QJsonValue(work("COM1")));
  // COM2 has no link in the working folder, so it shows as missing.
  EXPECT_EQ(ports[1].toObject().value("state"), QJsonValue("missing"));
}

}  // namespace
}  // namespace lumo::cli::test
