#pragma once
#include <QString>
#include <QStringList>

namespace lumo::cli {

struct Arguments {
  enum Command { None, Detect, Version, Check, Backup, Upgrade, Restore, Ports };
  Command command = None;
  QString file;         // check, backup, upgrade, restore
  QString backup_file;  // upgrade --backup
  bool ftp = false;
  QString port;  // --port COMn; empty: the scan
  QString host;  // --ftp HOST[:PORT]
  QString password_file;
  bool log = false;
  int speedup = 0;  // 0: the real clock
  bool help = false;
  bool json = false;             // one JSON object on standard output instead of the plain lines
  bool verify = false;           // upgrade: wait for the restarted device and compare versions
  int verify_timeout_s = 600;    // upgrade --verify: how long the device may take to come back
  bool skip_if_current = false;  // upgrade: send nothing when the device runs the file's version
  bool dry_run = false;          // upgrade: check and ask, send nothing
  int timeout_s = kDefaultTimeoutS;  // the whole command, real seconds

  // Three hours: a 16 MiB firmware at 38400 bit/s takes about 75 minutes over the serial line.
  static constexpr int kDefaultTimeoutS = 3 * 3600;
};

// Parses the arguments after the program name. False with `error` for a usage error.
bool parse_arguments(const QStringList& args, Arguments& out, QString* error);

// The command's name as --json reports it ("detect", "upgrade", ...).
QString command_name(Arguments::Command c);

// The --help text: subcommands, options, exit codes.
QString usage_text();

}  // namespace lumo::cli
