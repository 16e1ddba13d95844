/*
 * Turns the simulator's command line into a SimOptions. unescape turns the escapes of --reply
 * texts into bytes, parse_block reads block-fault values, and kBlockFaults pairs each block-fault
 * option with the map in BlockFaults that it fills. parse_options registers every option with a
 * QCommandLineParser and lets it process the arguments. It then copies and checks the values in
 * order: serial device, FTP server, faults, block transfer and restart. The first invalid value
 * returns false with a message and leaves out partly filled.
 */
#include "sim/options.h"

#include <QFile>

#include <QCommandLineParser>

#include <vector>

namespace lumo::sim {

// Works on the UTF-8 bytes, so the result may hold bytes of any value, zero included. For example,
// the text OK\r\n (backslash, then letter) becomes O, K, CR, LF, and \x41 becomes "A".
std::string unescape(const QString& text) {
  const QByteArray in = text.toUtf8();
  std::string out;
  for (int i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // A backslash as the last character is kept as it is.
    if (c != '\\' || i + 1 >= in.size()) {
      out.push_back(c);
      continue;
    }
    // The character after the backslash is consumed here; i then rests on it, or on the last hex
    // digit after a \xHH.
    const char e = in[++i];
    switch (e) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '0':
        // The zero byte stays in the std::string, which tracks its own length.
        out.push_back('\0');
        break;
      case 'x': {
        bool ok = false;
        // Two hex digits must follow the x. "\x4" at the end of the text has i + 2 equal to the
        // size, so it gives "x", and the 4 is copied on the next pass.
        const int v = in.mid(i + 1, 2).toInt(&ok, 16);
        if (ok && i + 2 < in.size()) {
          out.push_back(char(v));
          i += 2;
        } else {
          out.push_back('x');
        }
        break;
      }
      default:
        // Any other escaped character stands for itself, so a doubled backslash gives one
        // backslash.
        out.push_back(e);
        break;
    }
  }
  return out;
}

namespace {

// A fault by block number: "N" hits block N once, "NxK" K times.
bool parse_block(const QString& v, uint32_t& block, int& times) {
  // "7x3" splits into 7 and 3, and "7" alone gives one hit. A second x, a missing count as in
  // "7x", block 0 and a count below 1 are refused.
  const QStringList parts = v.split(QLatin1Char('x'));
  if (parts.size() > 2) return false;
  bool ok = false;
  block = parts[0].toUInt(&ok);
  times = 1;
  if (ok && parts.size() == 2) times = parts[1].toInt(&ok);
  return ok && block >= 1 && times >= 1;
}

// faults points at one PerBlock member of BlockFaults, so a single loop in parse_options can fill
// whichever map an option names.
struct BlockFaultOption {
  const char* name;
  const char* help;
  BlockFaults::PerBlock BlockFaults::*faults;
};

// The order of this table is the order of block_options in parse_options, which pairs the two by
// index.
const BlockFaultOption kBlockFaults[] = {
    {"nak-at", "Upload: answer good block N with a Nak and do not store it.", &BlockFaults::nak},
    {"damage-reply-at", "Upload: the Ack of block N goes out with a damaged byte.",
     &BlockFaults::damage_reply},
    {"lose-ack-at",
     "Upload: store block N but lose its Ack. Backup: lose the PC's Ack, so the block comes "
     "again.",
     &BlockFaults::lose_ack},
    {"wrong-ack-at", "Upload: acknowledge block N with the next sequence number.",
     &BlockFaults::wrong_ack},
    {"silence-at", "Upload: lose frame N (no reply). Backup: do not send block N.",
     &BlockFaults::silence},
    {"stray-after", "Stray bytes behind the closing flag of the reply to / the frame of block N.",
     &BlockFaults::stray_after},
    {"damage-frame-at", "Backup: send block N with a damaged byte.", &BlockFaults::damage_frame},
    {"damage-repeat-at",
     "Backup: a repeat of block N (as after a lost Ack) goes out with a damaged byte; with "
     "--lose-ack-at N it plays an Ack lost, a damaged repeat, then intact ones.",
     &BlockFaults::damage_repeat},
    {"short-total-at", "Backup: block N announces a total one byte short of the file.",
     &BlockFaults::short_total},
    {"repeat-at", "Backup: send the previous block once more before block N.",
     &BlockFaults::repeat_previous},
    {"bad-seq-at", "Backup: send block N with a wrong sequence number.", &BlockFaults::bad_seq},
    {"bad-header-at", "Backup: send block N with a wrong frame type (FCS good).",
     &BlockFaults::bad_header},
    {"bad-length-at", "Backup: send block N with a length field one too large (FCS good).",
     &BlockFaults::bad_length},
};

}  // namespace

// error may be null. Options built with a fourth argument carry a default that p.value returns
// when the option is absent; the others are checked with isSet before their value is read.
bool parse_options(const QStringList& arguments, SimOptions& out, QString* error) {
  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral(
      "Simulated ZORVEL 2700KQ on a pseudo-terminal. Publishes the line as the symlink DIR/COMn\n"
      "and answers AT, ATI0, ATI1, AT&F, +++ and ATH as the device does, until SIGINT/SIGTERM.\n"
      "AT#!W0 and AT#!W1 receive a file into DIR (znx27kq.bin, cfg27kq.bin); AT#!R1 sends\n"
      "DIR/cfg27kq.bin (BUSY when there is none). Block faults take N (block N of the file,\n"
      "1 = the first, counting on past sequence number 255) or NxK (K times); each is\n"
      "repeatable. Delays are device milliseconds, divided by --speedup."));
  p.addHelpOption();
  const QCommandLineOption dir(
      {QStringLiteral("dir")},
      QStringLiteral("Folder in which to publish the port link (required)."),
      QStringLiteral("DIR"));
  const QCommandLineOption port({QStringLiteral("port")},
                                QStringLiteral("Name of the link: COM1 ... COM9 (default COM1)."),
                                QStringLiteral("COMn"), QStringLiteral("COM1"));
  const QCommandLineOption speedup({QStringLiteral("speedup")},
                                   QStringLiteral("Device time runs F times faster (default 1)."),
                                   QStringLiteral("F"), QStringLiteral("1"));
  const QCommandLineOption rom({QStringLiteral("rom")},
                               QStringLiteral("ROM mode: the boot loader answers ATI0 and ATI1 "
                                              "with its \"ROM ...\" line."));
  const QCommandLineOption rom_version(
      {QStringLiteral("rom-at-version")},
      QStringLiteral("ROM mode seen only by ATI1: ATI0 still gives the model line."));
  const QCommandLineOption no_echo({QStringLiteral("no-echo")},
                                   QStringLiteral("Do not echo commands."));
  const QCommandLineOption no_crlf({QStringLiteral("no-crlf")},
                                   QStringLiteral("No CR LF before answer lines."));
  const QCommandLineOption model({QStringLiteral("model")},
                                 QStringLiteral("Model line without CR LF (default ZNX27KQ)."),
                                 QStringLiteral("TEXT"), QStringLiteral("ZNX27KQ"));
  const QCommandLineOption version(
      {QStringLiteral("version-line")},
      QStringLiteral("Version line without CR LF (default \"V01.00  ROM V0.00.05\"); when "
                     "given, its first 7 characters are also the version \"syst\" reports "
                     "(default V01.00A)."),
      QStringLiteral("TEXT"), QStringLiteral("V01.00  ROM V0.00.05"));
  const QCommandLineOption silent({QStringLiteral("silent")},
                                  QStringLiteral("Fault: never answer anything."));
  const QCommandLineOption mismatch(
      {QStringLiteral("model-mismatch")},
      QStringLiteral("Fault: model line ZNX28KQ (differs after its third character)."));
  const QCommandLineOption truncate(
      {QStringLiteral("truncate")},
      QStringLiteral("Fault: send only the first N bytes of every answer, never completing it."),
      QStringLiteral("N"));
  const QCommandLineOption noise(
      {QStringLiteral("noise")},
      QStringLiteral("Fault: answer every command with bytes no reply wait looks for."));
  const QCommandLineOption escape_error({QStringLiteral("escape-error")},
                                        QStringLiteral("Fault: answer +++ with ERROR."));
  const QCommandLineOption hangup_ok({QStringLiteral("hangup-ok")},
                                     QStringLiteral("Fault: answer ATH with OK, not NO CARRIER."));
  const QCommandLineOption busy({QStringLiteral("busy")},
                                QStringLiteral("Answer AT#!W0, AT#!W1 and AT#!R1 with BUSY."));
  const QCommandLineOption delay({QStringLiteral("delay")},
                                 QStringLiteral("Fault: wait MS device milliseconds before every "
                                                "answer (the echo is not delayed)."),
                                 QStringLiteral("MS"));
  const QCommandLineOption reply(
      {QStringLiteral("reply")},
      QStringLiteral("Answer CMD (without its CR; +++ for the escape) with exactly TEXT; "
                     "\\r, \\n, \\t, \\0, \\xHH allowed. Repeatable."),
      QStringLiteral("CMD=TEXT"));
  const QCommandLineOption sample_files(
      {QStringLiteral("sample-files")},
      QStringLiteral("Write sample-firmware.bin (passes the firmware check) and "
                     "sample-config.bin into DIR, and the same configuration as the device's "
                     "cfg27kq.bin unless DIR has one."));
  const QCommandLineOption line_speed(
      {QStringLiteral("line-speed")},
      QStringLiteral("Bit/s of the line, 10 bits a byte: 115200 (default), 57600 or 38400; "
                     "0 for as fast as the pseudo-terminal."),
      QStringLiteral("BPS"), QStringLiteral("115200"));
  const QCommandLineOption reply_delay(
      {QStringLiteral("reply-delay-at")},
      QStringLiteral("Upload: hold the reply to block N for MS device milliseconds."),
      QStringLiteral("N=MS"));
  const QCommandLineOption drop_line(
      {QStringLiteral("drop-line-at")},
      QStringLiteral("Close the line when block N is received (upload) or due (backup)."),
      QStringLiteral("N"));
  const QCommandLineOption resend_after(
      {QStringLiteral("resend-after")},
      QStringLiteral("Backup: send a block again after MS device milliseconds without a reply "
                     "(default 3000)."),
      QStringLiteral("MS"), QStringLiteral("3000"));
  const QCommandLineOption max_sends(
      {QStringLiteral("max-sends")},
      QStringLiteral("Backup: sends of one block before the device gives up (default 10)."),
      QStringLiteral("N"), QStringLiteral("10"));
  // The order of registration is the order of the --help listing.
  for (const auto* o :
       {&dir,       &port,    &speedup, &rom,      &rom_version,  &no_echo,   &no_crlf,
        &model,     &version, &silent,  &mismatch, &truncate,     &noise,     &escape_error,
        &hangup_ok, &busy,    &delay,   &reply,    &sample_files, &line_speed})
    p.addOption(*o);
  // Built from the table because these options differ only in name and help; each takes a value N
  // or NxK.
  std::vector<QCommandLineOption> block_options;
  for (const BlockFaultOption& b : kBlockFaults)
    block_options.emplace_back(QStringList{QLatin1String(b.name)}, QLatin1String(b.help),
                               QStringLiteral("N"));
  for (const auto& o : block_options) p.addOption(o);
  for (const auto* o : {&reply_delay, &drop_line, &resend_after, &max_sends}) p.addOption(*o);
  const QCommandLineOption ftp_port(
      {QStringLiteral("ftp-port")},
      QStringLiteral("Also serve the device's FTP server on 127.0.0.1:PORT (0 picks a free one; "
                     "printed): user admin, \"/\" is DIR, \"/usr\" is DIR/usr; --rom gives the "
                     "ROM-mode \"syst\" reply."),
      QStringLiteral("PORT"));
  const QCommandLineOption ftp_password({QStringLiteral("ftp-password")},
                                        QStringLiteral("Password of admin (default admin)."),
                                        QStringLiteral("TEXT"), QStringLiteral("admin"));
  const QCommandLineOption ftp_no_usr({QStringLiteral("ftp-no-usr")},
                                      QStringLiteral("FTP fault: the device has no \"/usr\"."));
  const QCommandLineOption ftp_refuse_login(
      {QStringLiteral("ftp-refuse-login")},
      QStringLiteral("FTP fault: refuse every login."));
  const QCommandLineOption ftp_stall(
      {QStringLiteral("ftp-stall-after")},
      QStringLiteral("FTP fault: an upload stops being read after N bytes (N near the file's "
                     "size: the device stops near the end)."),
      QStringLiteral("N"));
  const QCommandLineOption ftp_bursts(
      {QStringLiteral("ftp-read-bursts")},
      QStringLiteral("FTP fault: an upload is read in bursts of N bytes, MS ms apart."),
      QStringLiteral("N:MS"));
  for (const auto* o :
       {&ftp_port, &ftp_password, &ftp_no_usr, &ftp_refuse_login, &ftp_stall, &ftp_bursts})
    p.addOption(*o);
  // The restart after a received firmware.
  const QCommandLineOption restart_after(
      {QStringLiteral("restart-after-firmware")},
      QStringLiteral("After a received firmware (serial AT#!W0, or an FTP upload into \"/\"), "
                     "restart when the PC comes back (a serial command other than the "
                     "upgrade's hang-up and configuration re-send, or a new FTP login): silent "
                     "for MS device milliseconds (0: none), then ATI1 and \"syst\" report the "
                     "received file's version text."),
      QStringLiteral("MS"));
  const QCommandLineOption restart_rom(
      {QStringLiteral("restart-to-rom")},
      QStringLiteral("Fault: the restarted device stays in ROM mode (restarts after 0 ms unless "
                     "--restart-after-firmware is given)."));
  for (const auto* o : {&restart_after, &restart_rom}) p.addOption(*o);

  p.process(arguments);  // --help prints and exits; unknown options print and exit
  auto bad = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  // --dir has no default, so its absence is the first thing refused.
  if (!p.isSet(dir)) return bad(QStringLiteral("--dir DIR is required"));
  out.dir = p.value(dir);
  out.port = p.value(port);
  // Exactly four characters, "COM" and a digit from 1 to 9: "COM10" fails on its length and "COM0"
  // on its digit.
  if (out.port.size() != 4 || !out.port.startsWith(QLatin1String("COM")) ||
      out.port[3] < QLatin1Char('1') || out.port[3] > QLatin1Char('9'))
    return bad(QStringLiteral("--port must be COM1 ... COM9"));
  bool ok = false;
  // Text that is not a number, 0 and negative values are refused; the default text "1" is used
  // when the option is absent.
  out.speedup = p.value(speedup).toInt(&ok);
  if (!ok || out.speedup < 1) return bad(QStringLiteral("--speedup must be a whole number >= 1"));

  if (p.isSet(ftp_port)) {
    out.ftp_port = p.value(ftp_port).toInt(&ok);
    if (!ok || out.ftp_port < 0 || out.ftp_port > 65535)
      return bad(QStringLiteral("--ftp-port must be a port number, or 0"));
  }
  // The FTP server's port is the given number when it is positive, and 0 otherwise.
  out.ftp.port = uint16_t(out.ftp_port > 0 ? out.ftp_port : 0);
  // encodeName gives the folder as local 8-bit bytes for the FTP server, which takes std::string
  // paths.
  out.ftp.dir = QFile::encodeName(out.dir).toStdString();
  out.ftp.password = p.value(ftp_password).toStdString();
  out.ftp.usr_absent = p.isSet(ftp_no_usr);
  out.ftp.refuse_login = p.isSet(ftp_refuse_login);
  out.ftp.rom_mode = p.isSet(rom);
  if (p.isSet(ftp_stall)) {
    out.ftp.stall_after = p.value(ftp_stall).toLongLong(&ok);
    if (!ok || out.ftp.stall_after < 0) return bad(QStringLiteral("--ftp-stall-after must be a number >= 0"));
  }
  if (p.isSet(ftp_bursts)) {
    // "512:20" gives bursts of 512 bytes, 20 ms apart. Anything but exactly two parts, or a part
    // that is not a number, is refused; ok is reused for the byte count.
    const QStringList v = p.value(ftp_bursts).split(QLatin1Char(':'));
    bool ok_ms = false;
    if (v.size() == 2) {
      out.ftp.burst_bytes = v[0].toLongLong(&ok);
      out.ftp.burst_pause_ms = v[1].toInt(&ok_ms);
    }
    if (v.size() != 2 || !ok || !ok_ms || out.ftp.burst_bytes < 1 || out.ftp.burst_pause_ms < 0)
      return bad(QStringLiteral("--ftp-read-bursts must be N:MS with N >= 1 and MS >= 0"));
  }

  DeviceConfig& d = out.device;
  // --rom wins when both ROM options are given.
  d.mode = p.isSet(rom)           ? BootMode::Rom
           : p.isSet(rom_version) ? BootMode::RomAtVersion
                                  : BootMode::Normal;
  d.echo = !p.isSet(no_echo);
  d.crlf = !p.isSet(no_crlf);
  d.model = p.value(model).toStdString();
  // The default version text is stored even without --version-line; only a line that is given
  // changes what "syst" reports.
  d.version = p.value(version).toStdString();
  // One device runs one firmware: a version line given also names what "syst" reports.
  if (p.isSet(version)) {
    // Takes the first 7 characters and pads them with blanks: "V2.1" becomes "V2.1" plus three
    // blanks, and "V01.00  ROM" becomes "V01.00 ".
    std::string v = d.version.substr(0, 7);
    v.resize(7, ' ');
    out.ftp.version = v;
  }
  Faults& f = d.faults;
  f.silent = p.isSet(silent);
  f.model_mismatch = p.isSet(mismatch);
  if (p.isSet(truncate)) {
    f.truncate = p.value(truncate).toInt(&ok);
    if (!ok || f.truncate < 0) return bad(QStringLiteral("--truncate must be a number >= 0"));
  }
  f.noise = p.isSet(noise);
  f.escape_error = p.isSet(escape_error);
  f.hangup_ok = p.isSet(hangup_ok);
  f.busy = p.isSet(busy);
  if (p.isSet(delay)) {
    f.delay_ms = p.value(delay).toInt(&ok);
    if (!ok || f.delay_ms < 0) return bad(QStringLiteral("--delay must be a number >= 0"));
  }
  // Split at the first '=' so that TEXT may itself contain '='. eq is -1 without any '=' and 0 for
  // an empty CMD, and both are refused. Only TEXT is unescaped, and a later --reply for the same
  // CMD replaces an earlier one.
  for (const QString& r : p.values(reply)) {
    const int eq = r.indexOf(QLatin1Char('='));
    if (eq <= 0) return bad(QStringLiteral("--reply needs CMD=TEXT"));
    f.replies[r.left(eq).toStdString()] = unescape(r.mid(eq + 1));
  }

  out.sample_files = p.isSet(sample_files);
  // Any whole number is accepted, not only the three named in the help; 0 leaves the serial line
  // without pacers.
  d.line_speed = p.value(line_speed).toUInt(&ok);
  if (!ok) return bad(QStringLiteral("--line-speed must be a number of bit/s"));
  BlockOptions& b = d.block;
  // i indexes both block_options and kBlockFaults, and the member pointer picks the map. Repeats
  // add up: --nak-at 3 --nak-at 3x2 leaves 3 hits for block 3 in BlockFaults::nak.
  for (size_t i = 0; i < block_options.size(); ++i) {
    for (const QString& v : p.values(block_options[i])) {
      uint32_t block = 0;
      int times = 0;
      if (!parse_block(v, block, times))
        return bad(QStringLiteral("--%1 needs N or NxK").arg(QLatin1String(kBlockFaults[i].name)));
      (b.faults.*kBlockFaults[i].faults)[block] += times;
    }
  }
  // "4=250" holds the reply to block 4 for 250 ms. Without any '=', or with a second '=', ms stays
  // -1 and the value is refused; a repeat for the same block replaces the earlier delay.
  for (const QString& v : p.values(reply_delay)) {
    const QStringList parts = v.split(QLatin1Char('='));
    bool ok_ms = false;
    const uint32_t block = parts[0].toUInt(&ok);
    const int ms = parts.size() == 2 ? parts[1].toInt(&ok_ms) : -1;
    if (!ok || !ok_ms || block < 1 || ms < 0)
      return bad(QStringLiteral("--reply-delay-at needs N=MS"));
    b.faults.reply_delay_ms[block] = ms;
  }
  // Only one block can drop the line; when the option is given more than once,
  // QCommandLineParser::value returns the last value.
  if (p.isSet(drop_line)) {
    b.faults.drop_line_at = p.value(drop_line).toUInt(&ok);
    if (!ok || b.faults.drop_line_at < 1)
      return bad(QStringLiteral("--drop-line-at must be a block number >= 1"));
  }
  // Both options have defaults (3000 ms and 10 sends), so these checks always run and refuse only
  // values below 1 or text that is not a number.
  b.resend_after_ms = p.value(resend_after).toInt(&ok);
  if (!ok || b.resend_after_ms < 1) return bad(QStringLiteral("--resend-after must be >= 1"));
  b.max_sends = p.value(max_sends).toInt(&ok);
  if (!ok || b.max_sends < 1) return bad(QStringLiteral("--max-sends must be >= 1"));
  // A Restart exists only when a restart option is given. --restart-to-rom alone keeps after_ms at
  // its default of 0, so the device restarts as soon as the PC returns.
  if (p.isSet(restart_after) || p.isSet(restart_rom)) {
    RestartOptions r;
    r.stay_rom = p.isSet(restart_rom);
    if (p.isSet(restart_after)) {
      r.after_ms = p.value(restart_after).toInt(&ok);
      if (!ok || r.after_ms < 0)
        return bad(QStringLiteral("--restart-after-firmware must be a number >= 0"));
    }
    // The serial device and the FTP server share this one object, so a firmware received through
    // either door, and the PC's return through either, act on the same state. Restart divides
    // after_ms by speedup: 4000 ms at speedup 4 keeps the device off for 1 s.
    d.restart = std::make_shared<Restart>(r, out.speedup);
    out.ftp.restart = d.restart;
  }
  return true;
}

}  // namespace lumo::sim
