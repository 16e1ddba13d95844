#pragma once
#include <QByteArray>
#include <QString>

#include <cstdint>

namespace lumo {

// Firmware file: a version text at offsets 17..23 ("V" at 17, "." at 20) and, in its last 16
// bytes, the MD5 digest of everything before them.
struct FirmwareCheck {
  enum Outcome {
    CannotOpen,   // nothing to say to the user
    NotFirmware,  // the version test failed; no digest pass was made
    Incomplete,   // the digest differs
    Good,
  };
  Outcome outcome = CannotOpen;
  QString version;     // the version text, up to its first zero byte
  bool digest_pass = false;  // the whole file was read for the digest
  uint64_t total = 0;  // bytes read by the digest pass
  QByteArray digest;   // the file's own digest (its last 16 bytes) when the file is Good
};

// Streams the file through a 4096-byte buffer; never holds it whole.
FirmwareCheck check_firmware_file(const QString& path);

// The same check right before the file is sent. A file that is no longer the one approved
// earlier (another version text, digest or size, though whole in itself) comes out NotFirmware:
// it is not the firmware file the user chose.
FirmwareCheck recheck_firmware_file(const QString& path, const FirmwareCheck& approved);

// Whether the version a device reports names the firmware of a file's version text. The serial
// line reports 6 characters ("V01.00"), the FTP server and the file up to 7: trailing blanks
// aside, the shorter text (at least 6 characters) must be the start of the longer.
bool versions_agree(const QString& device_version, const QString& file_version);

// Configuration file: the marker "<ZNX27KQ>" at offsets 1..9.
enum class ConfigCheck { CannotOpen, NoMarker, Good };
ConfigCheck check_config_file(const QString& path);

// Whether a backup can be written to `path`: the backup's partial file can be created beside
// the file it replaces (for a symbolic link, the file the link names, as the backup writes
// through the link), and an existing file there can be opened for writing. Leaves an existing
// file and any link exactly as they were and removes whatever it created for the test.
bool backup_target_writable(const QString& path);

// Whether two paths name one file (same device and inode, through links and other spellings).
// False when either cannot be looked up.
bool same_file(const QString& a, const QString& b);

}  // namespace lumo
