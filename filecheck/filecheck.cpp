/*
 * Examines files before they are used: a firmware file is accepted by its version text and then by
 * a streamed MD5 pass compared with its own last 16 bytes, and a configuration file by a marker
 * near its start. The other functions compare version texts, probe whether a backup can be
 * written, and tell whether two paths name one file. recheck_firmware_file reruns the firmware
 * check and also requires the earlier result's version, digest and size.
 */
#include "filecheck/filecheck.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "session/backup_file.h"

namespace lumo {

namespace {
constexpr int kHeaderBytes = 64;
constexpr int kBlock = 4096;
constexpr int kDigestBytes = 16;
constexpr char kConfigMarker[] = "<ZNX27KQ>";
}  // namespace

FirmwareCheck check_firmware_file(const QString& path) {
  FirmwareCheck r;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return r;
  const QByteArray head = f.read(kHeaderBytes);
  f.close();

  // Reading head[20] needs at least 21 bytes, so a shorter or empty file is NotFirmware without a
  // digest pass.
  if (head.size() <= 20 || head[17] != 'V' || head[20] != '.') {
    r.outcome = FirmwareCheck::NotFirmware;
    return r;
  }
  // Takes offsets 17..23, so "V01.00" followed by a zero byte becomes "V01.00".
  QByteArray version = head.mid(17, 7);
  const int zero = version.indexOf('\0');
  if (zero >= 0) version.truncate(zero);
  r.version = QString::fromLatin1(version);

  // The file is opened again so the digest pass starts at offset 0. A file that cannot be opened
  // now is CannotOpen, with the version already filled in.
  if (!f.open(QIODevice::ReadOnly)) {
    r.outcome = FirmwareCheck::CannotOpen;
    return r;
  }
  // The expected digest may straddle two blocks, so the newest 16 bytes are held back from
  // the digest until more bytes follow them.
  QCryptographicHash md5(QCryptographicHash::Md5);
  char buf[kBlock];
  char pending[kDigestBytes];
  int pending_len = 0;
  for (;;) {
    const qint64 got = f.read(buf, kBlock);
    if (got <= 0) break;
    const int n = int(got);
    r.total += uint64_t(n);
    // Bytes that are certainly not among the last 16. For example, a first block of 4096 gives
    // 4080, all from buf, and its last 16 bytes are kept. A following block of 100 gives 16 + 100
    // - 16 = 100: all 16 pending bytes and 84 from buf, and buf[84..100) is kept.
    const int hash_len = pending_len + n - kDigestBytes;
    if (hash_len <= 0) {
      std::memcpy(pending + pending_len, buf, size_t(n));
      pending_len += n;
      continue;
    }
    const int from_pending = hash_len < pending_len ? hash_len : pending_len;
    const int from_buf = hash_len - from_pending;
    md5.addData(QByteArrayView(pending, from_pending));
    md5.addData(QByteArrayView(buf, from_buf));
    char next[kDigestBytes];
    const int kept = pending_len - from_pending;
    std::memcpy(next, pending + from_pending, size_t(kept));
    std::memcpy(next + kept, buf + from_buf, size_t(n - from_buf));
    std::memcpy(pending, next, sizeof next);
    pending_len = kDigestBytes;
  }
  f.close();
  // Set whenever the read loop ran, including when the result is Incomplete.
  r.digest_pass = true;
  const QByteArray digest = md5.result();
  // A file under 16 bytes never fills pending, so it is Incomplete.
  const bool equal = pending_len == kDigestBytes &&
                     std::memcmp(digest.constData(), pending, kDigestBytes) == 0;
  r.outcome = equal ? FirmwareCheck::Good : FirmwareCheck::Incomplete;
  if (equal) r.digest = QByteArray(pending, kDigestBytes);
  return r;
}

FirmwareCheck recheck_firmware_file(const QString& path, const FirmwareCheck& approved) {
  FirmwareCheck r = check_firmware_file(path);
  if (r.outcome == FirmwareCheck::Good &&
      (r.version != approved.version || r.digest != approved.digest || r.total != approved.total))
    r.outcome = FirmwareCheck::NotFirmware;
  return r;
}

bool versions_agree(const QString& device_version, const QString& file_version) {
  auto trimmed = [](QString v) {
    while (!v.isEmpty() && (v.back() == QLatin1Char(' ') || v.back() == QChar(0))) v.chop(1);
    return v;
  };
  const QString a = trimmed(device_version);
  const QString b = trimmed(file_version);
  // On equal lengths both texts must match exactly. "V01.00" and "V01.00A" agree, while a shorter
  // text under 6 characters never agrees.
  const QString& shorter = a.size() <= b.size() ? a : b;
  const QString& longer = a.size() <= b.size() ? b : a;
  return shorter.size() >= 6 && longer.startsWith(shorter);
}

ConfigCheck check_config_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return ConfigCheck::CannotOpen;
  const QByteArray head = f.read(32);
  f.close();
  const int marker_len = int(sizeof kConfigMarker) - 1;
  // The marker is compared from offset 1, so the header must hold one byte plus the whole marker.
  if (head.size() < 1 + marker_len) return ConfigCheck::NoMarker;
  return std::memcmp(head.constData() + 1, kConfigMarker, size_t(marker_len)) == 0
             ? ConfigCheck::Good
             : ConfigCheck::NoMarker;
}

bool backup_target_writable(const QString& path) {
  if (path.isEmpty()) return false;
  if (QFileInfo(path).isDir()) return false;
  // The backup goes into a partial file beside the file it replaces, which for a symbolic link
  // is the file the link names: try exactly that, in that folder. The probe removes itself.
  std::string final_path;
  {
    BackupFile probe(path);
    if (!probe.created()) return false;
    final_path = probe.final_path();
  }
  // An existing file is only opened, never truncated, so it stays exactly as it was.
  const int fd = ::open(final_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // ENOENT means no file exists there yet, and the probe showed that the folder accepts new files.
  // Any other open failure, such as a permission error, means not writable.
  return errno == ENOENT;
}

bool same_file(const QString& a, const QString& b) {
  if (a.isEmpty() || b.isEmpty()) return false;
  // stat follows symbolic links, so a link and the file it names compare equal.
  struct stat sa {}, sb {};
  if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
  if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace lumo
