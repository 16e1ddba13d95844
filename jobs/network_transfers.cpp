#include "jobs/network_transfers.h"

#include <algorithm>
#include <climits>

namespace lumo {

namespace {

void status(Window& w, const QString& text) { w.set_text("Label16", text); }

JobEnd failed(const Session& s) { return s.stop->requested() ? JobEnd::Stopped : JobEnd::Failed; }

}  // namespace

void log_ftp_events(FtpEvents& e, Window& w, std::function<void()> on_upload_success,
                    std::function<void(const QString&)> show_error) {
  e.OnDisconnect = [&w] { w.log_line(QStringLiteral("NMFTPDisconnect")); };
  e.OnStatus = [&w](const QString& text) { w.log_line(text); };
  e.OnConnectionFailed = [] {};
  e.OnPacketRecvd = [&w] { w.log_line(QStringLiteral("packet rec")); };
  e.OnError = [&w, show_error](int number, const QString& text) {
    const QString shown = QStringLiteral("Error") + QString::number(number) + QLatin1Char(':') + text;
    w.log_line(shown);
    if (show_error) show_error(shown);
  };
  const auto kind_name = [](int kind) -> const char* {
    switch (kind) {
      case kFtpChangeDir: return "ChengeDir";
      case kFtpList: return "List";
      case kFtpDownload: return "Download";
      case kFtpUpload: return "Upload";
      case kFtpNameList: return "NList";
      case kFtpCommand: return "DoCommand";
      default: return "unrecognized command";
    }
  };
  e.OnSuccess = [&w, kind_name, on_upload_success](int kind) {
    // The success handler never knew the name list.
    const char* name = kind == kFtpNameList ? "unrecognized command" : kind_name(kind);
    w.log_line(QString::fromLatin1(name) + QStringLiteral("成功"));
    if (kind == kFtpUpload && on_upload_success) on_upload_success();
  };
  e.OnFailure = [&w, kind_name](bool& /*handled*/, int kind) {
    w.log_line(QString::fromLatin1(kind_name(kind)) + QStringLiteral("失敗"));
  };
}

SystReply parse_syst(const QString& line) {
  SystReply r;
  const auto at = [&](int pos) { return pos <= line.size() ? line[pos - 1] : QChar(); };
  if (at(21) == QLatin1Char('V') && at(24) == QLatin1Char('.')) {
    r.kind = SystReply::Version;
    r.version = line.mid(20, 7);
  } else if (line.mid(12, 8) == QStringLiteral("ROM MODE")) {
    r.kind = SystReply::RomMode;
  }
  return r;
}

BackupResult ftp_backup_config(Session& s, Window& w, FtpClient& ftp, const QString& target) {
  const QString failure = QStringLiteral("バックアップ失敗");
  BackupResult r;
  w.set_progress(0);
  s.ftp_error = 0;
  if (!ftp.change_dir(QStringLiteral("/usr"))) {
    s.ftp_error = 1;
    status(w, failure);
    // Only the device's own refusal means it has no "/usr"; a lost connection is a failure.
    const int code = ftp.last_error().number;
    r.end = code >= 400 && code <= 599 ? JobEnd::Refused : failed(s);
    return r;
  }
  if (!ftp.image_type()) {
    s.ftp_error = 1;
    status(w, failure);
    r.end = failed(s);
    return r;
  }
  s.config_path = target;
  s.ftp_error = 0;
  if (!ftp.download(s.config_name, s.config_path)) {
    s.ftp_error = 1;
    status(w, failure);
    r.end = failed(s);
    return r;
  }
  status(w, QStringLiteral("バックアップ完了"));
  w.set_progress(int(ftp.bytes_total()));
  w.set_progress(w.progress_maximum());
  r.end = JobEnd::Done;
  return r;
}

TransferResult ftp_upload_firmware(Session& s, TransferWindow& w, FtpClient& ftp,
                                   const FirmwareCheck& approved, const MonitorControl& m) {
  TransferResult r;
  w.set_progress(0);
  w.animate(true);
  // The file may have been replaced or changed since page 3 approved it: only that file is sent,
  // and the device hears nothing of an upload that will not happen.
  r.recheck = recheck_firmware_file(s.firmware_path, approved);
  if (r.recheck.outcome != FirmwareCheck::Good) {
    s.ftp_error = 1;
    w.animate(false);
    if (r.recheck.outcome == FirmwareCheck::CannotOpen) {
      // As when the upload itself cannot open it.
      w.log_line(QStringLiteral("FWアップロード失敗"));
      return r;
    }
    r.end = JobEnd::FileChanged;
    return r;
  }
  // A refused directory or image type ends the upload like a refused upload, so the user is
  // never left on the transfer page with every button off.
  if ((s.backup_result != 2 && !ftp.change_dir(QStringLiteral("/"))) || !ftp.image_type()) {
    s.ftp_error = 1;
    w.animate(false);
    r.end = failed(s);
    return r;
  }
  s.job_mode = 1;
  // Cleared before the monitor starts, so it never takes an earlier upload's end for this one.
  s.upload_done = 0;
  if (m.start) m.start();
  s.ftp_error = 0;
  if (!ftp.upload(s.firmware_path, s.firmware_name)) {
    s.ftp_error = 1;
    w.animate(false);
    if (m.stop) m.stop();
    w.log_line(QStringLiteral("FWアップロード失敗"));
    r.end = failed(s);
    return r;
  }
  w.log_line(QStringLiteral("FW転送終了!"));
  s.upload_done = 1;
  if (s.backup_result != 2 && s.backup_done == 1) {
    r.resend = true;
    s.ftp_error = 0;
    if (!ftp.change_dir(QStringLiteral("/usr")) || !ftp.upload(s.config_path, s.config_name)) {
      s.ftp_error = 1;
      w.log_line(QStringLiteral("config転送終了"));
      w.animate(false);
      if (m.stop) m.stop();
      r.end = failed(s);
      return r;
    }
  }
  status(w, QStringLiteral("アップロード完了"));
  w.animate(false);
  r.end = JobEnd::Done;
  return r;
}

TransferResult ftp_upload_config(Session& s, Window& w, FtpClient& ftp, const QString& source) {
  TransferResult r;
  w.set_progress(0);
  s.ftp_error = 0;
  if (!ftp.change_dir(QStringLiteral("/")) || !ftp.change_dir(QStringLiteral("/usr"))) {
    s.ftp_error = 1;
    status(w, QStringLiteral("change_dir失敗"));
    r.end = failed(s);
    return r;
  }
  s.ftp_error = 0;
  if (!ftp.image_type() || !ftp.upload(source, s.config_name)) {
    s.ftp_error = 1;
    status(w, QStringLiteral("アップロード失敗"));
    r.end = failed(s);
    return r;
  }
  status(w, QStringLiteral("アップロード完了"));
  w.set_progress(int(std::min<int64_t>(int64_t(s.progress_max) + 1000, INT32_MAX)));
  r.end = JobEnd::Done;
  return r;
}

}  // namespace lumo
