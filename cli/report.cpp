/*
 * Serialises a Report into one compact JSON line. Every field is written under a fixed key and
 * each absent optional becomes null, so the set of keys never depends on how far the command got.
 */
#include "cli/report.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace lumo::cli {

namespace {

QJsonValue text(const std::optional<QString>& t) { return t ? QJsonValue(*t) : QJsonValue(); }

// Message texts may carry "\r\n" line ends; they are reduced to "\n" so a consumer sees a single
// style.
QString lines(QString t) { return t.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

}  // namespace

QByteArray to_json(const Report& r) {
  QJsonObject o;
  o[QStringLiteral("command")] = r.command;
  o[QStringLiteral("transport")] = text(r.transport);
  o[QStringLiteral("port")] = text(r.port);
  o[QStringLiteral("host")] = text(r.host);
  o[QStringLiteral("device_version")] = text(r.device_version);
  o[QStringLiteral("rom_mode")] = r.rom_mode ? QJsonValue(*r.rom_mode) : QJsonValue();
  o[QStringLiteral("file_version")] = text(r.file_version);
  o[QStringLiteral("bytes_sent")] = qint64(r.bytes_sent);
  // Hundredths of a second are all a script can use.
  o[QStringLiteral("seconds")] = double(qRound64(r.seconds * 100.0)) / 100.0;
  o[QStringLiteral("changed")] = r.changed;
  o[QStringLiteral("result")] = r.result;
  o[QStringLiteral("exit_code")] = r.exit_code;
  if (r.message) {
    QJsonObject m;
    m[QStringLiteral("caption")] = lines(r.message->caption);
    m[QStringLiteral("text")] = lines(r.message->text);
    o[QStringLiteral("message")] = m;
  } else {
    o[QStringLiteral("message")] = QJsonValue();
  }
  o[QStringLiteral("backup")] = text(r.backup);
  o[QStringLiteral("verified_version")] = text(r.verified_version);
  o[QStringLiteral("ports")] = r.ports ? QJsonValue(*r.ports) : QJsonValue();
  // Compact JSON escapes any line breaks inside strings, so with the added '\n' the whole report
  // is exactly one line for a script to read.
  return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

}  // namespace lumo::cli
