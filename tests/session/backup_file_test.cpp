// The file a backup is received into: beside the file it replaces, through symbolic links,
// keeping that file's permissions, and never left behind unless committed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <string>

#include "session/backup_file.h"

namespace lumo {
namespace {

// The old and new contents differ, so each read shows which version a file holds.
const QByteArray kOld = "<ZNX27KQ> the backup taken last week";
const QByteArray kNew = "<ZNX27KQ> the configuration received now";

// Each Folder is a fresh temporary directory, removed with its contents when the Folder is
// destroyed.
struct Folder {
  QTemporaryDir tmp;
  QString path(const QString& name) const { return tmp.path() + "/" + name; }
  // The mode is set with chmod after writing, so the file gets exactly `mode` whatever the umask
  // is.
  void put(const QString& name, const QByteArray& data, mode_t mode = 0644) const {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path(name)).constData(), mode), 0);
  }
  QByteArray read(const QString& name) const {
    QFile f(path(name));
    // A missing file reads as "<missing>", which matches neither kOld nor kNew.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  mode_t mode(const QString& name) const {
    struct stat st {};
    // Keeps only the permission bits, 07777, and gives 0 when stat fails.
    return ::stat(QFile::encodeName(path(name)).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Every entry of a folder, hidden ones included: a partial file left behind shows here.
  QStringList entries(const QString& dir = ".") const {
    // Names are sorted, so callers can compare against fixed lists.
    return QDir(path(dir)).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  }
};

// True only when the partial file was created and every byte of `data` was written to it.
bool receive(BackupFile& b, const QByteArray& data) {
  return b.created() && b.write(data.constData(), size_t(data.size()));
}

TEST(BackupFile, ReplacesTheFileOnlyWhenCommitted) {
  Folder d;
  d.put("cfg.bin", kOld, 0644);
  {
    BackupFile b(d.path("cfg.bin"));
    ASSERT_TRUE(receive(b, kNew));
    // Sorting by name puts ".cfg.bin.….part" before "cfg.bin", because '.' sorts before 'c'. That
    // is why the partial file is expected at index 0.
    const QStringList during = d.entries();
    ASSERT_EQ(during.size(), 2) << "the partial file lies beside the target";
    EXPECT_TRUE(during[0].startsWith(".cfg.bin.") && during[0].endsWith(".part"))
        << during[0].toStdString();
    EXPECT_EQ(d.read("cfg.bin"), kOld) << "untouched until the commit";
    // The commit happens inside the scope, before the destructor runs. The checks below then see
    // the committed state.
    ASSERT_TRUE(b.commit());
  }
  EXPECT_EQ(d.read("cfg.bin"), kNew);
  EXPECT_EQ(d.entries(), QStringList{"cfg.bin"});
}

TEST(BackupFile, NewFileHasTheModeOfACreatedFile) {
  Folder d;
  // With umask 022, the committed file is expected to come out 0644, the mode of an ordinary newly
  // created file.
  const mode_t mask = ::umask(022);
  {
    BackupFile b(d.path("cfg.bin"));
    ASSERT_TRUE(receive(b, kNew));
    ASSERT_TRUE(b.commit());
  }
  ::umask(mask);
  EXPECT_EQ(d.read("cfg.bin"), kNew);
  EXPECT_EQ(d.mode("cfg.bin"), 0644u);
}

TEST(BackupFile, ExistingFileKeepsItsPermissions) {
  // Each mode, including read-only 0444, must survive being replaced.
  for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444)}) {
    Folder d;
    d.put("cfg.bin", kOld, mode);
    BackupFile b(d.path("cfg.bin"));
    ASSERT_TRUE(receive(b, kNew));
    ASSERT_TRUE(b.commit());
    EXPECT_EQ(d.read("cfg.bin"), kNew);
    EXPECT_EQ(d.mode("cfg.bin"), mode) << std::oct << mode;
  }
}

TEST(BackupFile, LinksAreWrittenThrough) {
  struct Case {
    const char* name;
    QStringList links;  // each "link=target"; the first is the backup target
    const char* file;   // the file that ends up replaced
    bool exists;        // it holds an old backup (0600) before
  };
  const Case cases[] = {
      {"link to an existing file", {"cfg.bin=keep/real.bin"}, "keep/real.bin", true},
      {"link to a file that does not exist yet", {"cfg.bin=keep/real.bin"}, "keep/real.bin", false},
      {"chain of links, relative to their folders",
       {"cfg.bin=hop/one.bin", "hop/one.bin=../keep/real.bin"},
       "keep/real.bin",
       true},
      {"absolute link", {"cfg.bin=@/keep/real.bin"}, "keep/real.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder d;
    QDir(d.tmp.path()).mkpath("keep");
    QDir(d.tmp.path()).mkpath("hop");
    if (c.exists) d.put(c.file, kOld, 0600);
    for (const QString& l : c.links) {
      // The part after '=' is the link target and the part before it is the link's path. "@"
      // becomes the temporary directory, which turns the target into an absolute path.
      QString target = l.section('=', 1);
      target.replace("@", d.tmp.path());
      ASSERT_TRUE(QFile::link(target, d.path(l.section('=', 0, 0))));
    }
    {
      BackupFile b(d.path("cfg.bin"));
      // final_path is the resolved file at the end of the link chain, even when that file does not
      // exist yet. cleanPath removes the ".." of the relative hop so it compares equal.
      EXPECT_EQ(QDir::cleanPath(QString::fromStdString(b.final_path())), d.path(c.file));
      ASSERT_TRUE(receive(b, kNew));
      ASSERT_TRUE(b.commit());
    }
    EXPECT_EQ(d.read(c.file), kNew);
    if (c.exists) {
      // The mode is checked only when an old file existed to lend its 0600.
      EXPECT_EQ(d.mode(c.file), 0600u);
    }
    for (const QString& l : c.links)
      EXPECT_TRUE(QFileInfo(d.path(l.section('=', 0, 0))).isSymLink()) << "links stay links";
    // Only the real file may remain in keep. No ".part" file may be left in any folder the links
    // pass through.
    EXPECT_EQ(d.entries("keep"), QStringList{"real.bin"});
    EXPECT_EQ(d.entries("hop").filter(".part"), QStringList{});
    EXPECT_EQ(d.entries().filter(".part"), QStringList{});
  }
}

TEST(BackupFile, FailureLeavesTheOldFileAndNoPartialFile) {
  struct Case {
    const char* name;
    void (*end)(BackupFile&);
  };
  const Case cases[] = {
      {"discarded", [](BackupFile& b) { b.discard(); }},
      {"abandoned (destructor)", [](BackupFile&) {}},
      {"descriptor handed out, then abandoned",
       [](BackupFile& b) { EXPECT_GE(b.release_fd(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder d;
    d.put("cfg.bin", kOld, 0600);
    int fd = -1;
    {
      BackupFile b(d.path("cfg.bin"));
      ASSERT_TRUE(receive(b, kNew));
      // The descriptor is read before the ending runs, because after release_fd the BackupFile no
      // longer has it.
      fd = b.fd();
      c.end(b);
    }
    if (fd >= 0) ::close(fd);  // only the handed-out one is still open
    EXPECT_EQ(d.read("cfg.bin"), kOld);
    EXPECT_EQ(d.mode("cfg.bin"), 0600u);
    EXPECT_EQ(d.entries(), QStringList{"cfg.bin"});
  }
}

TEST(BackupFile, CommitThatCannotReplaceTheTargetFailsAndCleansUp) {
  Folder d;
  // A non-empty folder sits at the target path, so the final replacement cannot succeed.
  QDir(d.tmp.path()).mkpath("cfg.bin/inside");  // a folder where the file should go
  BackupFile b(d.path("cfg.bin"));
  ASSERT_TRUE(receive(b, kNew));
  EXPECT_FALSE(b.commit());
  EXPECT_TRUE(QFileInfo(d.path("cfg.bin/inside")).isDir()) << "the folder is untouched";
  EXPECT_EQ(d.entries(), QStringList{"cfg.bin"});
  // After a failed commit the partial file is gone, so a second commit also fails.
  EXPECT_FALSE(b.commit()) << "nothing left to commit";
}

TEST(BackupFile, TargetThatCannotBeCreatedIsReportedAtOnce) {
  Folder d;
  // The three targets are a missing parent folder, a path ending in '/', and an empty path. Each
  // must fail at construction, so created() is false, commit fails, and nothing appears in the
  // temporary directory.
  for (const QString& target : {d.path("no-such-folder/cfg.bin"), d.path("folder/"), QString()}) {
    BackupFile b(target);
    EXPECT_FALSE(b.created()) << target.toStdString();
    EXPECT_FALSE(b.commit()) << target.toStdString();
  }
  EXPECT_EQ(d.entries(), QStringList{});
}

}  // namespace
}  // namespace lumo
