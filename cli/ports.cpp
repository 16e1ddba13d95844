/*
 * Builds the COM1 to COM9 table the command line reports, and phrases each record as a plain line
 * and as JSON. port_report walks the nine names in order. It keeps the records a detection already
 * tried and probes the rest through probe_port, using the device path from port_table. The line,
 * not-found and JSON helpers all word each state through plain(), so the printed and JSON details
 * match.
 */
#include "cli/ports.h"

#include <QJsonObject>
#include <QJsonValue>

#include "serial/port.h"

namespace lumo {

namespace {

// One sentence per state. The record's detail is added in brackets only for Missing (with a path),
// NoAnswer and NotZorvel, and Found shows it bare. Permission names the record's group, or dialout
// when none was recorded; a group "uucp" gives "Join the uucp group ...".
QString plain(const PortRecord& p) {
  const QString facts = p.detail.isEmpty() ? QString() : QStringLiteral(" (") + p.detail + ')';
  switch (p.state) {
    case PortState::Missing:
      return p.path.isEmpty() ? QStringLiteral("no serial port")
                              : QStringLiteral("the device file is missing") + facts;
    case PortState::Permission:
      return QStringLiteral(
                 "permission denied: you are not allowed to open it. Join the %1 "
                 "group with \"sudo adduser $USER %1\", then log out and in again")
          .arg(p.group.isEmpty() ? QStringLiteral("dialout") : p.group);
    case PortState::Busy:
      return p.holder.isEmpty()
                 ? QStringLiteral("in use by another program (which one cannot be read from /proc)")
                 : QStringLiteral("in use by another program: ") + p.holder;
    case PortState::NoAnswer:
      return QStringLiteral("opened, but nothing answered") + facts;
    case PortState::NotZorvel:
      return QStringLiteral("something answered, but it is not a ZORVEL 2700KQ") + facts;
    case PortState::Found:
      return QStringLiteral("found: ") + p.detail;
    case PortState::Free:
      return QStringLiteral("present and free (not asked)");
  }
  // Reached for a state that no case handles; ports_json turns this empty text into a null detail.
  return QString();
}

}  // namespace

PortRecords port_report(const QString& dir) { return port_report(PortRecords(), dir); }

PortRecords port_report(const PortRecords& tried, const QString& dir) {
  const QStringList table = port_table(dir);
  PortRecords out;
  // The names are fixed at nine. table.value(n - 1) gives an empty path past the table's end, so
  // with a three-entry table COM5 is probed with an empty path.
  for (int n = 1; n <= 9; ++n) {
    const QString name = QStringLiteral("COM%1").arg(n);
    const PortRecord* known = nullptr;
    // If `tried` lists a name twice, the last record wins.
    for (const PortRecord& t : tried)
      if (t.name == name) known = &t;
    // A port skipped by the scan's own rules is free, and one opened through another opener
    // has no path: the probe tells more of both.
    const bool unknown = !known || known->state == PortState::Free ||
                         (known->state == PortState::Missing && known->path.isEmpty());
    if (!unknown) {
      out.push_back(*known);
      // A kept record without a path takes the table's path for its name, so the line still shows
      // the device file.
      if (out.back().path.isEmpty()) out.back().path = table.value(n - 1);
    } else {
      out.push_back(probe_port(name, table.value(n - 1)));
    }
  }
  return out;
}

QString port_line(const PortRecord& p) {
  // A missing path prints as "-", so every line keeps its three columns.
  return QStringLiteral("%1  %2  %3")
      .arg(p.name, p.path.isEmpty() ? QStringLiteral("-") : p.path, plain(p));
}

QStringList port_lines(const PortRecords& ports) {
  QStringList out;
  for (const PortRecord& p : ports) out << port_line(p);
  return out;
}

QStringList not_found_lines(const PortRecords& ports) {
  QStringList out;
  // A port name with no device at all is not worth a line; one whose device file has gone (an
  // unplugged adapter behind its link) is.
  for (const PortRecord& p : ports)
    if (p.state != PortState::Missing || !p.path.isEmpty()) out << port_line(p);
  // This happens only when every record is Missing without a path, the only kind the loop above
  // drops.
  if (out.isEmpty()) out << QStringLiteral("no serial port at all: COM1 ... COM9 are missing");
  if (only_permission_denied(ports))
    out << QStringLiteral(
        "Every port that exists refused you: join the dialout group "
        "(sudo adduser $USER dialout), then log out and in again.");
  return out;
}

QJsonArray ports_json(const PortRecords& ports) {
  QJsonArray a;
  for (const PortRecord& p : ports) {
    QJsonObject o;
    o[QStringLiteral("name")] = p.name;
    // An empty path or detail becomes JSON null rather than "", so a script can test for absence.
    o[QStringLiteral("path")] = p.path.isEmpty() ? QJsonValue() : QJsonValue(p.path);
    o[QStringLiteral("state")] = QLatin1String(port_state_name(p.state));
    QString detail = plain(p);
    o[QStringLiteral("detail")] = detail.isEmpty() ? QJsonValue() : QJsonValue(detail);
    a.append(o);
  }
  return a;
}

}  // namespace lumo
