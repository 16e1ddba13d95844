#pragma once
#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace lumo::cli {

// What one command did, as --json prints it: every key always present, null when not known.
struct Report {
  QString command;
  std::optional<QString> transport;  // "serial" | "ftp"
  std::optional<QString> port;       // "COM3"
  std::optional<QString> host;       // the --ftp argument
  std::optional<QString> device_version;
  std::optional<bool> rom_mode;
  std::optional<QString> file_version;
  int64_t bytes_sent = 0;
  double seconds = 0.0;
  bool changed = false;
  QString result = QStringLiteral("done");
  int exit_code = 0;
  struct Shown {
    QString caption;
    QString text;
  };
  std::optional<Shown> message;  // on failure
  std::optional<QString> backup;
  std::optional<QString> verified_version;
  std::optional<QJsonArray> ports;
};

// One line of JSON, ending in a line break; "\r\n" in message texts becomes "\n".
QByteArray to_json(const Report& r);

}  // namespace lumo::cli
