#pragma once
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include "serial/port_probe.h"

// The port table as the command line reports it: COM1 ... COM9, the device file behind each and
// what is known of it, in plain words and as the JSON "ports" array.

namespace lumo {

// The `ports` command: each of COM1 ... COM9 probed (missing, permission, busy or free); nothing
// is sent to any port. `dir` as for port_table().
PortRecords port_report(const QString& dir = QString());

// After a detection: the ports it tried keep what the scan found, the others are probed.
PortRecords port_report(const PortRecords& tried, const QString& dir = QString());

// One line per port, such as "COM2  /dev/ttyUSB0  permission denied: ...".
QString port_line(const PortRecord& port);
QStringList port_lines(const PortRecords& ports);

// The lines to print when no device was found: the port lines of every port with a device file,
// present or gone (or "no serial port at all"), and the fix when permission was what stopped them.
QStringList not_found_lines(const PortRecords& ports);

// [{"name":"COM1","path":"/dev/ttyS0","state":"...","detail":"..."}], path and detail null
// when not known.
QJsonArray ports_json(const PortRecords& ports);

}  // namespace lumo
