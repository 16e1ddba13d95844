#pragma once
#include <QString>
#include <QStringList>

#include <vector>

// Why a serial port can or cannot be used, for telling the user in plain words. The probe opens
// the tty without changing its settings and never keeps it: a port another program holds is only
// looked at.

namespace lumo {

enum class PortState {
  Missing,     // no device behind the port name, or the device file is gone
  Permission,  // the device file exists; this user may not open it
  Busy,        // another process holds it
  NoAnswer,    // opened, nothing answered the identification
  NotZorvel,   // something answered, or the line could not be set up; not a ZORVEL 2700KQ
  Found,       // the device answered
  Free,        // exists and can be opened; nothing was asked
};

// The JSON name of a state: "missing", "permission", "busy", "no_answer", "not_zorvel",
// "found", "free".
const char* port_state_name(PortState state);

// What is known of one port name.
struct PortRecord {
  QString name;  // "COM1" ... "COM9"
  QString path;  // the device file behind it ("" when the table has none)
  PortState state = PortState::Missing;
  QString detail;  // the facts in short: errno text, the holding process, the answer
  QString holder;  // Busy: "minicom (pid 1234)" when /proc tells
  QString group;   // Permission: the group that may open the device file
};
using PortRecords = std::vector<PortRecord>;

// Looks at `path` the way the port is opened (read/write, no controlling terminal, exclusive):
// Missing, Permission, Busy or Free. No setting of the line is changed.
PortRecord probe_port(const QString& name, const QString& path);

// The processes that have `path` (links resolved) open, from /proc/*/fd as far as it can be
// read: "name (pid N)" each.
QStringList port_holders(const QString& path);

// Whether every port that exists failed only because this user may not open it (at least one).
bool only_permission_denied(const PortRecords& ports);

}  // namespace lumo
