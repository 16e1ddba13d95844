/*
 * Turns the command-line tool's arguments into an Arguments record and supplies its help text.
 * parse_arguments walks the list once, filling option fields as it meets them and collecting every
 * other word as positional. It then looks the first word up in kCommands, checks the FILE count
 * that row demands, and rejects options that do not fit the command or transport. command_name
 * does the same table lookup in reverse, and usage_text is fixed text kept apart from both.
 */
#include "cli/arguments.h"

#include "serial/port.h"

namespace lumo::cli {

namespace {

// One row of the command table: the word typed, the command it selects, and whether exactly one
// FILE must follow it.
struct CommandName {
  const char* name;
  Arguments::Command command;
  bool takes_file;
};
// Searched by name in parse_arguments and by command in command_name; each name and command
// appears once, so both lookups have one answer. A row added here is a valid command at once, but
// its options and help text live elsewhere.
constexpr CommandName kCommands[] = {
    {"detect", Arguments::Detect, false},  {"version", Arguments::Version, false},
    {"check", Arguments::Check, true},     {"backup", Arguments::Backup, true},
    {"upgrade", Arguments::Upgrade, true}, {"restore", Arguments::Restore, true},
    {"ports", Arguments::Ports, false},
};

// A whole number of at least `least`.
bool whole(const QString& text, int least, int& into) {
  // On any failure `into` keeps its earlier value; toInt rejects text that is not a plain integer,
  // so "" and "1.5" fail, and "0" fails when least is 1.
  bool ok = false;
  const int n = text.toInt(&ok);
  if (!ok || n < least) return false;
  into = n;
  return true;
}

}  // namespace

// Expects only the words after the program name, since the first non-option word is taken as the
// command. Options may come before, between or after positional words, and a repeated option
// overwrites the earlier value. Fields no option names keep what `out` held on entry; on false,
// *error (when given) holds one sentence for the user.
bool parse_arguments(const QStringList& args, Arguments& out, QString* error) {
  // Lets each rejection be a single return whether or not the caller wants the reason.
  const auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  bool serial_asked = false;
  QString upgrade_only;  // the last option given that only upgrade takes
  QStringList positional;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    // Takes the next word as the value and moves i past it, so the value is never read again as an
    // option or command; false when the option is last. A value starting with '-' is still taken:
    // "--backup --log" names the file "--log".
    const auto value = [&](QString& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      out.help = true;
    } else if (a == QLatin1String("--serial")) {
      serial_asked = true;
    } else if (a == QLatin1String("--log")) {
      out.log = true;
    } else if (a == QLatin1String("--port")) {
      if (!value(out.port)) return fail(QStringLiteral("--port needs a port name"));
      if (!is_port_name(out.port)) return fail(QStringLiteral("--port takes COM1 ... COM9"));
    } else if (a == QLatin1String("--ftp")) {
      if (!value(out.host) || out.host.isEmpty())
        return fail(QStringLiteral("--ftp needs HOST[:PORT]"));
      out.ftp = true;
    } else if (a == QLatin1String("--password-file")) {
      if (!value(out.password_file)) return fail(QStringLiteral("--password-file needs a file"));
    } else if (a == QLatin1String("--backup")) {
      if (!value(out.backup_file) || out.backup_file.isEmpty())
        return fail(QStringLiteral("--backup needs a file"));
    } else if (a == QLatin1String("--speedup")) {
      QString n;
      if (!value(n) || !whole(n, 1, out.speedup))
        return fail(QStringLiteral("--speedup takes a whole number of at least 1"));
    } else if (a == QLatin1String("--timeout")) {
      QString n;
      if (!value(n) || !whole(n, 1, out.timeout_s))
        return fail(QStringLiteral("--timeout takes a whole number of seconds, at least 1"));
    } else if (a == QLatin1String("--verify-timeout")) {
      QString n;
      if (!value(n) || !whole(n, 1, out.verify_timeout_s))
        return fail(QStringLiteral("--verify-timeout takes a whole number of seconds, at least 1"));
      // Only the last such option is kept, which is enough to name the error: "backup cfg --verify
      // --dry-run" fails with "--dry-run is for upgrade".
      upgrade_only = a;
    } else if (a == QLatin1String("--json")) {
      out.json = true;
    } else if (a == QLatin1String("--verify")) {
      out.verify = true;
      upgrade_only = a;
    } else if (a == QLatin1String("--skip-if-current")) {
      out.skip_if_current = true;
      upgrade_only = a;
    } else if (a == QLatin1String("--dry-run")) {
      out.dry_run = true;
      upgrade_only = a;
    } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
      return fail(QStringLiteral("unknown option ") + a);
    } else {
      positional << a;
    }
  }
  // Help makes the command optional and skips the checks below, but only once every option has
  // parsed: "--help --speedup 0" still fails.
  if (out.help) return true;
  if (positional.isEmpty()) return fail(QStringLiteral("no command given"));
  const CommandName* found = nullptr;
  for (const CommandName& c : kCommands)
    if (positional[0] == QLatin1String(c.name)) found = &c;
  if (!found) return fail(QStringLiteral("unknown command ") + positional[0]);
  out.command = found->command;
  // Example: "check a.bin b.bin" gives three positional words against the two check needs and
  // fails with "check takes one FILE"; "ports x" fails with "ports takes no FILE".
  const int files = found->takes_file ? 1 : 0;
  if (positional.size() != 1 + files)
    return fail(found->takes_file ? QStringLiteral("%1 takes one FILE").arg(found->name)
                                  : QStringLiteral("%1 takes no FILE").arg(found->name));
  if (files) out.file = positional[1];
  // These checks run only after the command and file count are accepted, in this order, so a line
  // with several conflicts reports the first one here.
  if (out.ftp && serial_asked) return fail(QStringLiteral("--serial and --ftp exclude each other"));
  // serial_asked serves only the conflict above; giving --serial or leaving it out selects the
  // same transport, since out.ftp stays false either way.
  if (out.ftp && !out.port.isEmpty()) return fail(QStringLiteral("--port is for --serial"));
  if (!out.ftp && !out.password_file.isEmpty())
    return fail(QStringLiteral("--password-file is for --ftp"));
  if (!out.backup_file.isEmpty() && out.command != Arguments::Upgrade)
    return fail(QStringLiteral("--backup is for upgrade"));
  if (!upgrade_only.isEmpty() && out.command != Arguments::Upgrade)
    return fail(upgrade_only + QStringLiteral(" is for upgrade"));
  if (out.dry_run && out.verify) return fail(QStringLiteral("--dry-run sends nothing to verify"));
  if (out.command == Arguments::Ports && (out.ftp || !out.port.isEmpty()))
    return fail(QStringLiteral("ports lists the serial port table; it takes no --ftp or --port"));
  return true;
}

// Reverse of the name lookup in parse_arguments; a value with no row in kCommands gives an empty
// string.
QString command_name(Arguments::Command c) {
  for (const CommandName& n : kCommands)
    if (n.command == c) return QString::fromLatin1(n.name);
  return QString();
}

// Fixed text, not built from kCommands or the options parsed above, so a command or option added
// there must be added here by hand.
QString usage_text() {
  return QStringLiteral(
      "Usage: lumo27kq-cli COMMAND [FILE] [OPTIONS]\n"
      "\n"
      "The version-up utility of the ZORVEL 2700KQ, for scripts.\n"
      "\n"
      "Commands:\n"
      "  detect                    find the device; prints its port (or host), its name and\n"
      "                            whether it runs in ROM mode\n"
      "  version                   the firmware version the device runs (\"ROM mode\" in ROM "
      "mode)\n"
      "  check FILE                check a firmware file; prints its version\n"
      "  backup FILE               copy the device's configuration into FILE\n"
      "  upgrade FIRMWARE [--backup FILE]\n"
      "                            check FIRMWARE, back the configuration up into FILE when\n"
      "                            asked, send FIRMWARE, then send the backup back\n"
      "  restore FILE              send the configuration file FILE to the device\n"
      "  ports                     the serial port table: COM1 ... COM9, the device file of\n"
      "                            each and what is known of it\n"
      "\n"
      "Upgrade options:\n"
      "  --skip-if-current         when the device already runs the file's version, send\n"
      "                            nothing (result \"current\", exit 0)\n"
      "  --dry-run                 check the file, reach the device, ask its version and say\n"
      "                            whether an upgrade would change it; sends nothing\n"
      "  --verify                  after the send, ask for the device to be switched off and on,\n"
      "                            wait for it and compare its version with the file's\n"
      "  --verify-timeout SECS     how long --verify waits for the device (default 600)\n"
      "\n"
      "Transport:\n"
      "  --serial                  serial line (the default): scan COM1 ... COM9\n"
      "  --port COMn               serial line: use this port of the table only\n"
      "  --ftp HOST[:PORT]         network: log in to the device's FTP server as \"admin\"\n"
      "  --password-file FILE      the FTP password is the first line of FILE; without it the\n"
      "                            password is asked for on the terminal, not echoed\n"
      "\n"
      "Other options:\n"
      "  --log                     print the diagnostic log lines as they come (also when the\n"
      "                            options file VerUp_in.txt switches diagnostic mode on)\n"
      "  --speedup N               run the device's waits N times faster (for testing against\n"
      "                            the simulator, which must run with the same speedup)\n"
      "  --json                    print one JSON object on the standard output instead of\n"
      "                            the plain lines (fields: see the README)\n"
      "  --timeout SECS            give up after SECS seconds in all (default 10800, three\n"
      "                            hours), exit 7\n"
      "  --help                    this text\n"
      "\n"
      "Results go to the standard output; messages, log lines and the progress go to the\n"
      "standard error (a line redrawn in place on a terminal, plain lines otherwise).\n"
      "\n"
      "Exit codes:\n"
      "  0  done\n"
      "  1  usage error (bad command line, options file or password file)\n"
      "  2  device not found or connection failed\n"
      "  3  file check failed (firmware, configuration file or backup target; also a\n"
      "     firmware file that changed before its send)\n"
      "  4  transfer failed\n"
      "  5  device busy or refusing\n"
      "  6  verify failed: the device came back with another version, in ROM mode, or not at\n"
      "     all\n"
      "  7  stopped: by a second Ctrl-C or SIGTERM, or by --timeout\n"
      "\n"
      "During a firmware or configuration send a first Ctrl-C or SIGTERM only warns that\n"
      "stopping may leave the device in loading mode; a second one stops.\n");
}

}  // namespace lumo::cli
