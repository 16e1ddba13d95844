/*
 * Tests the file checks. check_firmware_file needs 'V' at offset 17 and '.' at offset 20, or the
 * file is NotFirmware. It also needs the trailing 16-byte MD5 to match the bytes before it, or the
 * file is Incomplete. It reports the version text and the total size. check_config_file needs a
 * fixed marker starting at byte 1. backup_target_writable says whether a backup may be written at
 * a path, following symbolic links, without leaving a file behind or touching an existing one.
 * Permission cases fork a child that drops to uid and gid 65534 when running as root and reports
 * through its exit status.
 */
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filecheck/filecheck.h"
#include "tests/common/wizard_support.h"

namespace lumo {
namespace {

using test::make_firmware;
using test::write_file;

struct FirmwareCase {
  const char* name;
  QByteArray bytes;
  FirmwareCheck::Outcome outcome;
  // Compared only when the header test passes. For NotFirmware cases it is left empty.
  const char* version;  // when the version test passes
};

// Takes the bytes by value, so each case patches its own copy.
QByteArray patched(QByteArray b, int at, char c) {
  b[at] = c;
  return b;
}

// Header bytes 17 to 23 read 'V', 'a', 'a', '.', 'a', 'a', 'a', so the version reported is
// "Vaa.aaa". The 16-byte digest brings the size to 40.
QByteArray minimal_good() {
  // 40 bytes: 24 bytes of header with "V" and ".", then the MD5 of those 24 bytes.
  QByteArray head(24, 'a');
  head[17] = 'V';
  head[20] = '.';
  return head + QCryptographicHash::hash(head, QCryptographicHash::Md5);
}

QByteArray with_short_version() {
  // The explicit length 7 keeps the embedded zero bytes, which a plain literal would cut off. The
  // version then ends at the first zero byte and reads just "V".
  QByteArray b = make_firmware(100, QByteArray("V\0\0.5  ", 7));
  return b;
}

class FirmwareFile : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareFile, IsJudgedByVersionTextAndDigest) {
  const FirmwareCase& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("fw.bin"));
  ASSERT_TRUE(write_file(path, c.bytes));
  const FirmwareCheck r = check_firmware_file(path);
  EXPECT_EQ(r.outcome, c.outcome);
  if (c.outcome == FirmwareCheck::NotFirmware) {
    // digest_pass is expected false exactly for NotFirmware. Incomplete cases below still expect
    // it true, so it follows the header test, not the MD5 comparison.
    EXPECT_FALSE(r.digest_pass);
  } else {
    EXPECT_TRUE(r.digest_pass);
    // total is the whole file size, digest included.
    EXPECT_EQ(r.total, uint64_t(c.bytes.size()));
    EXPECT_EQ(r.version, QString::fromLatin1(c.version));
  }
}

// Sizes of 4096 and its multiples, together with small remainders, exercise the block edges. With
// 4096+8 bytes, the digest's 16 bytes split 8 and 8 across the two blocks. With 2*4096+15, only
// one digest byte lies in the earlier block. With 4096+16, the digest is exactly the last block.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareFile,
    ::testing::Values(
        FirmwareCase{"good", make_firmware(5000), FirmwareCheck::Good, "V01.23 "},
        FirmwareCase{"minimal_40_bytes", minimal_good(), FirmwareCheck::Good, "Vaa.aaa"},
        FirmwareCase{"exactly_one_block", make_firmware(4096), FirmwareCheck::Good, "V01.23 "},
        FirmwareCase{"exactly_three_blocks", make_firmware(3 * 4096), FirmwareCheck::Good,
                     "V01.23 "},
        // The expected digest straddles the last two blocks.
        FirmwareCase{"last_block_8_bytes", make_firmware(4096 + 8), FirmwareCheck::Good,
                     "V01.23 "},
        FirmwareCase{"last_block_15_bytes", make_firmware(2 * 4096 + 15), FirmwareCheck::Good,
                     "V01.23 "},
        FirmwareCase{"last_block_16_bytes", make_firmware(4096 + 16), FirmwareCheck::Good,
                     "V01.23 "},
        FirmwareCase{"version_ends_at_zero_byte", with_short_version(), FirmwareCheck::Good, "V"},
        FirmwareCase{"wrong_V", patched(make_firmware(5000), 17, 'v'),
                     FirmwareCheck::NotFirmware, ""},
        FirmwareCase{"wrong_dot", patched(make_firmware(5000), 20, ','),
                     FirmwareCheck::NotFirmware, ""},
        FirmwareCase{"twenty_bytes", QByteArray(17, 'x') + "V01", FirmwareCheck::NotFirmware, ""},
        FirmwareCase{"empty", QByteArray(), FirmwareCheck::NotFirmware, ""},
        FirmwareCase{"image_byte_changed", patched(make_firmware(9000), 5000, 'Z'),
                     FirmwareCheck::Incomplete, "V01.23 "},
        FirmwareCase{"digest_byte_changed", patched(make_firmware(9000), 8999, 0),
                     FirmwareCheck::Incomplete, "V01.23 "},
        FirmwareCase{"first_byte_changed", patched(make_firmware(4104), 0, 'Q'),
                     FirmwareCheck::Incomplete, "V01.23 "}),
    [](const ::testing::TestParamInfo<FirmwareCase>& i) { return std::string(i.param.name); });

// An unopenable file has its own outcome, distinct from NotFirmware.
TEST(FirmwareFile, MissingFileCannotBeOpened) {
  EXPECT_EQ(check_firmware_file(QStringLiteral("/nonexistent/fw.bin")).outcome,
            FirmwareCheck::CannotOpen);
}

struct ConfigCase {
  const char* name;
  QByteArray bytes;
  ConfigCheck expected;
};

class ConfigFile : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, IsJudgedByItsMarker) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("cfg.bin"));
  ASSERT_TRUE(write_file(path, GetParam().bytes));
  EXPECT_EQ(check_config_file(path), GetParam().expected);
}

// The marker must start at byte 1, whatever byte 0 holds. At offset 0, cut short at nine bytes, or
// in lower case, it is not found, so the match is exact and case-sensitive. The zero-byte case
// builds its first byte with an explicit size so that it is not lost as a terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFile,
    ::testing::Values(ConfigCase{"marker_at_1", "#<ZNX27KQ>rest of the file", ConfigCheck::Good},
                      ConfigCase{"any_first_byte", QByteArray(1, '\0') + "<ZNX27KQ>", ConfigCheck::Good},
                      ConfigCase{"marker_at_0", "<ZNX27KQ>xx", ConfigCheck::NoMarker},
                      ConfigCase{"nine_bytes", "x<ZNX27KQ", ConfigCheck::NoMarker},
                      ConfigCase{"lower_case", "x<znx27kq>", ConfigCheck::NoMarker},
                      ConfigCase{"empty", "", ConfigCheck::NoMarker}),
    [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

// A missing file is CannotOpen rather than NoMarker.
TEST(ConfigFile, MissingFileCannotBeOpened) {
  EXPECT_EQ(check_config_file(QStringLiteral("/nonexistent/cfg.bin")), ConfigCheck::CannotOpen);
}

TEST(BackupTarget, NewFileInAWritableFolderIsAcceptedAndNotLeftBehind) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("cfg27kq.bin"));
  // The check must not leave a probe file behind, so the folder is still empty afterwards.
  EXPECT_TRUE(backup_target_writable(path));
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

TEST(BackupTarget, ExistingFileIsAcceptedAndLeftExactlyAsItWas) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("old.bin"));
  const QByteArray old = "#<ZNX27KQ> the previous good backup";
  ASSERT_TRUE(write_file(path, old));
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
  EXPECT_TRUE(backup_target_writable(path));
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
  EXPECT_EQ(test::read_file(path), old);
  // Both seconds and nanoseconds of the modification time must match, so even rewriting the same
  // bytes in place would fail.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::Files | QDir::Hidden).size(), 1);
}

TEST(BackupTarget, FolderThatDoesNotExistIsRefused) {
  EXPECT_FALSE(backup_target_writable(QStringLiteral("/nonexistent/folder/cfg27kq.bin")));
}

// Root may write anywhere, so the read-only folder is tried as an ordinary user.
TEST(BackupTarget, ReadOnlyFolderIsRefused) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("ro"));
  ASSERT_TRUE(QDir().mkpath(folder));
  // The parent is opened to 0755 just below so the dropped-privilege child can reach ro. ro itself
  // stays unwritable.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
  const QString path = folder + QStringLiteral("/cfg27kq.bin");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // setgid comes first, because after setuid the process could no longer change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(backup_target_writable(path) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: could not drop privileges";
  ::chmod(QFile::encodeName(folder).constData(), 0755);
}

// A backup target that is a symbolic link: the backup is written through the link, so the test
// asks the folder of the file the link names, and leaves the link as it was. Tried as an
// ordinary user, as root may write anywhere.
struct LinkCase {
  // Whether the folder holding the link may be written by the child.
  const char* name;
  // Whether the folder holding the linked file may be written by the child.
  bool link_folder_writable;
  bool file_folder_writable;
  bool file_exists;
  // The expected answer of backup_target_writable for the link.
  bool accepted;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class BackupTargetLink : public ::testing::TestWithParam<LinkCase> {};

void make_folder(const QString& path, bool writable) {
  ASSERT_TRUE(QDir().mkpath(path));
  const QByteArray p = QFile::encodeName(path);
  // As root, a writable folder is handed to uid 65534, because 0755 gives write permission only to
  // the owner. Without root, the child keeps the current user, who already owns it.
  if (writable && ::geteuid() == 0) {
    ASSERT_EQ(::chown(p.constData(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(p.constData(), writable ? 0755 : 0555), 0);
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden |
                                QDir::System);
}

TEST_P(BackupTargetLink, IsJudgedByTheFolderOfTheFileItNames) {
  const LinkCase& c = GetParam();
  QTemporaryDir dir;
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
  const QString links = dir.filePath(QStringLiteral("links"));
  const QString files = dir.filePath(QStringLiteral("files"));
  ASSERT_TRUE(QDir().mkpath(links));
  ASSERT_TRUE(QDir().mkpath(files));
  const QString file = files + QStringLiteral("/cfg27kq.bin");
  const QByteArray old = "#<ZNX27KQ> last week's backup";
  if (c.file_exists) {
    ASSERT_TRUE(write_file(file, old));
    // 0666 lets the child write the file itself, so only the folders decide each case.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0666), 0);
  }
  const QString link = links + QStringLiteral("/backup.bin");
  // The link is made before make_folder can set links/ to read-only 0555. It is relative, so it
  // resolves from links/ to files/.
  ASSERT_EQ(::symlink("../files/cfg27kq.bin", QFile::encodeName(link).constData()), 0);
  make_folder(links, c.link_folder_writable);
  make_folder(files, c.file_folder_writable);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(backup_target_writable(link) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status) == 1, c.accepted);

  // The link still names the same file, which is as it was; nothing was left behind.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  // readlink does not add a terminator, so one byte of the zeroed buffer is kept free for it.
  char target[64] = {};
  EXPECT_GT(::readlink(QFile::encodeName(link).constData(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../files/cfg27kq.bin");
  EXPECT_EQ(entries(links), QStringList{QStringLiteral("backup.bin")});
  EXPECT_EQ(entries(files),
            c.file_exists ? QStringList{QStringLiteral("cfg27kq.bin")} : QStringList{});
  if (c.file_exists) {
    EXPECT_EQ(test::read_file(file), old);
  }
  // Makes the folders writable again so QTemporaryDir can delete their entries when not running as
  // root.
  for (const QString& f : {links, files}) ::chmod(QFile::encodeName(f).constData(), 0755);
}

// The link's own folder never decides the case. It is refused only when the folder of the named
// file is read-only, even though that file is writable.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupTargetLink,
    ::testing::Values(LinkCase{"link_in_read_only_folder_to_writable_one", false, true, true, true},
                      LinkCase{"link_to_a_new_file_in_a_writable_folder", false, true, false, true},
                      LinkCase{"link_in_writable_folder_to_read_only_one", true, false, true,
                               false},
                      LinkCase{"link_and_file_in_writable_folders", true, true, true, true}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumo
