#pragma once
#include <QString>

#include <cstddef>
#include <string>

namespace lumo {

// A backup being received. The data go into a hidden partial file beside the file the backup
// replaces, so the final rename stays on one file system and a failure leaves the old backup as
// it was. A target that is a symbolic link is written through the link (the file it names is
// replaced, the link stays); an existing file keeps its permissions. Anything not committed is
// removed, also when the object goes away early.
class BackupFile {
 public:
  explicit BackupFile(const QString& target);
  ~BackupFile();
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  // True when the partial file could be created; fd() is then open for writing.
  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all of `n` bytes; false on a failing write.
  bool write(const void* data, size_t n);
  // Hands the descriptor to a caller that closes it itself (still removed unless committed).
  int release_fd();
  // Flushes the data to disk, closes, and puts the file in the target's place. False on any
  // failure; the partial file is then gone and the old target untouched.
  bool commit();
  // Closes and removes the partial file.
  void discard();
  // The file that is replaced: the target, or the file its symbolic link names.
  const std::string& final_path() const { return final_; }

 private:
  std::string final_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace lumo
