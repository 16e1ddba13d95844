#pragma once
#include <QString>

#include <functional>

#include "messages/window.h"
#include "session/session.h"

// After a successful upgrade: the device must be switched off and on before its new firmware
// runs. This waits for it to come back on the same door and compares the version it reports
// with the firmware file's version text.

namespace lumo {

struct VerifyTarget {
  enum Transport { Serial, Ftp };
  Transport transport = Serial;
  QString port;  // Serial: "COM1" ... "COM9", the port the upgrade used
  QString host;  // Ftp: the host text, "host:port" allowed
  QString user = QStringLiteral("admin");
  QString password;  // Ftp; never logged
  // The line that tells the user what to do (empty: standard error).
  std::function<void(const QString&)> tell;
};

struct VerifyOutcome {
  enum Kind {
    Agrees,         // the device runs the file's version
    OtherVersion,   // it reports another version (`version`)
    RomMode,        // only its boot loader answers
    NeverCameBack,  // nothing identified itself before the time-out (`detail`: the last try)
    Stopped,        // Session::stop was requested
  };
  Kind kind = NeverCameBack;
  QString version;  // as reported: 6 characters on the serial line, 7 in the "syst" reply
  QString detail;
  int attempts = 0;
  bool ok() const { return kind == Agrees; }
};

// "agrees", "other_version", "rom_mode", "never_came_back", "stopped".
const char* verify_kind_name(VerifyOutcome::Kind kind);

// One line for the user: what the device came back with.
QString verify_summary(const VerifyOutcome& outcome, const QString& file_version);

// Tells the user to switch the device off and on, then asks it every kVerifyRetryMs until it
// reports a version that agrees with `file_version` (versions_agree) or `timeout_s` seconds of
// the session's clock have passed. Serial: the identification of detection on `target.port` only
// (the port is closed again afterwards); network: a fresh login and "syst", then QUIT.
// An answer given before the device was ever seen away may still come from the firmware that ran
// before the restart, so another version or ROM mode then counts only at the time-out; after a
// try without an answer (the device was off) the next answer decides.
VerifyOutcome verify_after_restart(Session& s, Window& w, const VerifyTarget& target,
                                   const QString& file_version, int timeout_s = 600);

inline constexpr int kVerifyRetryMs = 5000;

}  // namespace lumo
