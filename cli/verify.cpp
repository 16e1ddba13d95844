/*
 * After an upgrade, polls the restarted device until it reports a version, either by running
 * detection on one serial port or by an FTP login and "syst". Each try of verify_after_restart
 * goes through ask_serial or ask_ftp and yields a Seen. outcome_of then judges that Seen against
 * the file's version, and the loop either returns or pauses on the session clock. The session's
 * stop token is checked around each try and during the pause, and a stop gives a Stopped outcome.
 * verify_kind_name and verify_summary turn an outcome into a JSON name and a user line.
 */
#include "cli/verify.h"

#include <algorithm>
#include <cstdio>

#include "filecheck/filecheck.h"
#include "ftp/ftp_client.h"
#include "jobs/network_transfers.h"
#include "serial/detect.h"
#include "serial/port.h"

namespace lumo {

namespace {

// What one try found.
struct Seen {
  // Nothing: no identification (detail says why); Version: a version text; Rom: only the boot
  // loader; Unknown: a reply that is neither.
  enum Kind { Nothing, Version, Rom, Unknown };
  Kind kind = Nothing;
  QString version;  // Version: as reported; Unknown: the reply line
  QString detail;   // Nothing: why
};

// The identification of detection, on one port only; the port is closed afterwards.
Seen ask_serial(Session& s, Window& w, const QString& port) {
  // The session's opener is swapped for one that refuses every other name, so detection can only
  // find the device on `port`; the saved opener is put back right after detection.
  const auto saved = s.port_opener;
  const std::shared_ptr<Clock> clock = s.clock;
  s.port_opener = [saved, port, clock](const QString& name) -> OpenedPort {
    if (name != port) return OpenedPort();
    if (saved) return saved(name);
    const QStringList table = port_table();
    // Without an injected opener the device file comes from the port table by the name's digit:
    // "COM3" has '3' at index 3, giving table[2].
    return open_tty(table[name[3].digitValue() - 1], clock);
  };
  // Cleared before detection, so a ROM mode value left from the upgrade cannot be read as this
  // try's result.
  s.rom_mode = 0;
  PortRecords tried;
  const int found = detect_device(s, w, &tried);
  s.port_opener = saved;
  Seen r;
  if (found != 1) {
    close_port(s);
    // The detail comes from the last record for `port`. A record without a path came through an
    // injected opener, so the port is probed directly to say more, giving text such as the state
    // name followed by ": " and its detail.
    for (PortRecord p : tried) {
      if (p.name != port) continue;
      if (p.path.isEmpty()) p = probe_port(port, port_table().value(port[3].digitValue() - 1));
      r.detail = QLatin1String(port_state_name(p.state));
      if (!p.detail.isEmpty()) r.detail += QStringLiteral(": ") + p.detail;
    }
    return r;
  }
  // Detection reached only the boot loader, so no version is asked.
  if (s.rom_mode == 1) {
    close_port(s);
    r.kind = Seen::Rom;
    return r;
  }
  QString version;
  if (query_version(s, w, &version) == 1) {
    r.kind = Seen::Version;
    r.version = version;
  } else {
    // Detection succeeded but the version query did not; the kind stays Nothing, so this counts as
    // the device not yet back.
    r.detail = QStringLiteral("no version line to ATI1");
  }
  close_port(s);
  return r;
}

// A fresh login and "syst", then QUIT.
Seen ask_ftp(Session& s, Window& w, const VerifyTarget& t) {
  FtpClient c(*s.clock);
  c.Host = t.host;
  c.UserID = t.user;
  c.Password = t.password;
  c.TimeOut = 5000;
  const StopRef stop = s.stop;
  // Once a stop is requested, the pump closes the connection at once.
  c.pump = [&c, stop] {
    if (stop->requested()) c.close_at_once();
  };
  Seen r;
  if (!c.connect()) {
    r.detail = c.last_error().text;
    return r;
  }
  if (!c.raw_command(QStringLiteral("syst"))) {
    r.detail = c.last_error().text;
    // The login worked but "syst" failed; the connection is dropped at once instead of being
    // closed with disconnect().
    c.close_at_once();
    return r;
  }
  const QString line = c.last_reply_line();
  w.log_line(line);
  c.disconnect();
  // A reply that parse_syst reads neither as a version nor as ROM mode is kept whole as Unknown.
  const SystReply syst = parse_syst(line);
  if (syst.kind == SystReply::Version) {
    r.kind = Seen::Version;
    r.version = syst.version;
  } else if (syst.kind == SystReply::RomMode) {
    r.kind = Seen::Rom;
  } else {
    r.kind = Seen::Unknown;
    r.version = line;
  }
  return r;
}

VerifyOutcome outcome_of(const Seen& seen, const QString& file_version) {
  VerifyOutcome o;
  o.version = seen.version;
  o.detail = seen.detail;
  switch (seen.kind) {
    case Seen::Nothing:
      o.kind = VerifyOutcome::NeverCameBack;
      break;
    case Seen::Rom:
      o.kind = VerifyOutcome::RomMode;
      break;
    case Seen::Unknown:
      o.kind = VerifyOutcome::OtherVersion;
      break;
    case Seen::Version:
      // Only a Version is compared with the file's version; Unknown always counts as another
      // version.
      o.kind = versions_agree(seen.version, file_version) ? VerifyOutcome::Agrees
                                                          : VerifyOutcome::OtherVersion;
      break;
  }
  return o;
}

}  // namespace

const char* verify_kind_name(VerifyOutcome::Kind kind) {
  switch (kind) {
    case VerifyOutcome::Agrees:
      return "agrees";
    case VerifyOutcome::OtherVersion:
      return "other_version";
    case VerifyOutcome::RomMode:
      return "rom_mode";
    case VerifyOutcome::NeverCameBack:
      return "never_came_back";
    case VerifyOutcome::Stopped:
      return "stopped";
  }
  // Fallback for a kind that no case names.
  return "never_came_back";
}

QString verify_summary(const VerifyOutcome& o, const QString& file_version) {
  // Trimmed so that surrounding blanks in the file's version text do not show in the line.
  const QString want = file_version.trimmed();
  switch (o.kind) {
    case VerifyOutcome::Agrees:
      return QStringLiteral("verified: the device runs %1").arg(o.version.trimmed());
    case VerifyOutcome::OtherVersion:
      return QStringLiteral("verify failed: the device came back with %1, not %2")
          .arg(o.version.trimmed(), want);
    case VerifyOutcome::RomMode:
      return QStringLiteral(
          "verify failed: the device came back in ROM mode (boot loader only); "
          "send the firmware again");
    case VerifyOutcome::NeverCameBack:
      return QStringLiteral("verify failed: the device did not come back in time") +
             (o.detail.isEmpty() ? QString() : QStringLiteral(" (last try: ") + o.detail + ')');
    case VerifyOutcome::Stopped:
      return QStringLiteral("verify stopped");
  }
  return QString();
}

VerifyOutcome verify_after_restart(Session& s, Window& w, const VerifyTarget& target,
                                   const QString& file_version, int timeout_s) {
  const QString where = target.transport == VerifyTarget::Serial ? target.port : target.host;
  const QString advice =
      QStringLiteral(
          "Switch the ZORVEL off and on now. Waiting up to %1 s for it to come back "
          "on %2 with version %3.")
          .arg(timeout_s)
          .arg(where, file_version.trimmed());
  if (target.tell) {
    target.tell(advice);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(advice));
    std::fflush(stderr);
  }

  // The upgrade's own line is done with; each try opens the port afresh.
  close_port(s);
  Clock& clock = *s.clock;
  // With a clock at 10000 ms and 600 s the deadline is 610000 ms. A negative timeout counts as 0,
  // which still allows exactly one try before `left <= 0` returns it.
  const int64_t deadline = clock.now_ms() + int64_t(std::max(timeout_s, 0)) * 1000;
  VerifyOutcome last;
  bool was_away = false;
  int attempts = 0;
  for (;;) {
    if (s.stop->requested()) break;
    ++attempts;
    const Seen seen = target.transport == VerifyTarget::Serial ? ask_serial(s, w, target.port)
                                                               : ask_ftp(s, w, target);
    // A stop during the try discards its result, because an interrupted probe would otherwise read
    // as no answer.
    if (s.stop->requested()) break;
    last = outcome_of(seen, file_version);
    last.attempts = attempts;
    if (last.kind == VerifyOutcome::Agrees) return last;
    // Until the device has been seen away, its answer may be the firmware from before.
    if (last.kind != VerifyOutcome::NeverCameBack && was_away) return last;
    // Once set it stays set, so a later silent try does not restart the wait for an absence.
    if (last.kind == VerifyOutcome::NeverCameBack) was_away = true;
    const int64_t left = deadline - clock.now_ms();
    if (left <= 0) return last;
    // The pause is cut to the time left: with 3200 ms left it lasts 3200 ms, not kVerifyRetryMs. A
    // false return means a stop ended the pause.
    if (!clock.pause(int(std::min<int64_t>(left, kVerifyRetryMs)), *s.stop)) break;
  }
  // Every break leads here: a stop before a try, after a try or during the pause. `attempts`
  // includes a try that a stop interrupted.
  VerifyOutcome stopped;
  stopped.kind = VerifyOutcome::Stopped;
  stopped.attempts = attempts;
  return stopped;
}

}  // namespace lumo
