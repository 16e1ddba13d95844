#pragma once
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "cli_runner.h"
#include "messages/catalogue.h"
#include "sim/ftp/ftp_server.h"
#include "sim/serial_line.h"

namespace lumo::cli::test {

// The program under test runs in a process of its own, on real time times this: its waits cannot
// share the simulated device's paced clock. Every wait of the PC then keeps a real margin of
// 1/kSpeedup of its device time (the shortest, 31 polls of 100 ms, 620 ms) against a loaded
// machine that runs the device late.
inline constexpr int kSpeedup = 5;
inline const QString kSpeed = QString::number(kSpeedup);

inline QByteArray random_bytes(int n, quint32 seed) {
  QRandomGenerator g(seed);
  QByteArray b(n, '\0');
  for (char& c : b) c = char(g.bounded(256));
  return b;
}

inline QByteArray firmware(int size, const QByteArray& version = "V01.00A") {
  QByteArray b = random_bytes(size - 16, quint32(size));
  b.replace(17, version.size(), version);
  return b + QCryptographicHash::hash(b, QCryptographicHash::Md5);
}

inline QByteArray config(int size) {
  QByteArray b = random_bytes(size, 7);
  b.replace(1, 9, "<ZNX27KQ>");
  return b;
}

// A message as the command line prints it: caption, then the text with its line breaks.
inline QString printed(const Message& m) {
  return m.caption_text() + QStringLiteral(": ") +
         m.body().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

inline QByteArray read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.isValid() && device_.isValid());
    ASSERT_TRUE(QDir(device_.path()).mkpath(QStringLiteral("usr")));
  }

  QString work(const QString& name) const { return work_.filePath(name); }
  QString device(const QString& name) const { return device_.filePath(name); }
  void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // The device on a pseudo-terminal published as `port` in the working folder.
  sim::SerialLine& serial(sim::DeviceConfig cfg = {},
                          const QString& port = QStringLiteral("COM1")) {
    if (cfg.block.folder.empty()) cfg.block.folder = device_.path().toStdString();
    line_ = std::make_unique<sim::SerialLine>(cfg, kSpeedup);
    QString error;
    EXPECT_TRUE(line_->start(work_.path(), port, &error)) << error.toStdString();
    return *line_;
  }

  // The device's FTP server on 127.0.0.1; the password file in the working folder.
  sim::FtpServer& ftp(sim::FtpServerOptions o = {}) {
    o.dir = device_.path().toStdString();
    server_ = std::make_unique<sim::FtpServer>(o);
    EXPECT_NE(server_->start(), 0);
    put(work("pw"), "admin\n");
    return *server_;
  }
  QStringList on_ftp(QStringList args) const {
    return args << QStringLiteral("--ftp")
                << QStringLiteral("127.0.0.1:%1").arg(server_ ? server_->port() : 1)
                << QStringLiteral("--password-file") << QStringLiteral("pw")
                << QStringLiteral("--speedup") << kSpeed;
  }
  QStringList on_serial(QStringList args) const {
    return args << QStringLiteral("--speedup") << kSpeed;
  }
  Outcome run(const QStringList& args) const { return run_piped(work_.path(), args); }

  QTemporaryDir work_;
  QTemporaryDir device_;
  std::unique_ptr<sim::SerialLine> line_;
  std::unique_ptr<sim::FtpServer> server_;
};

}  // namespace lumo::cli::test
