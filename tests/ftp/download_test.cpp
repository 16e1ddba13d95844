// Where a download lands: the backup target as the user named it, a link followed, the
// permissions of a backup it replaces kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sim_fixture.h"

namespace lumo {
namespace {

using test::q;
using test::read_file;
using test::SimFtp;
using test::write_file;

class Download : public SimFtp {
 protected:
  void SetUp() override {
    start();
    write_file(dev_.path() + "/usr/cfg27kq.bin", "device configuration");
    login();
    ASSERT_TRUE(client_.change_dir("/usr"));
  }
  bool get(const std::string& target) { return client_.download("cfg27kq.bin", q(target)); }
  int entries() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(pc_.path())) {
      (void)e;
      ++n;
    }
    return n;
  }
};

TEST_F(Download, TargetThatIsASymbolicLinkIsWrittenThroughTheLink) {
  // The link lives in one folder, the file it names in another, as a user's "latest" link does.
  std::filesystem::create_directory(local("real"));
  write_file(local("real/cfg.bin"), "older backup");
  ASSERT_EQ(::symlink("real/cfg.bin", local("latest.bin").c_str()), 0);
  ASSERT_TRUE(get(local("latest.bin"))) << client_.last_error().text.toStdString();
  EXPECT_TRUE(std::filesystem::is_symlink(local("latest.bin")));
  EXPECT_EQ(read_file(local("real/cfg.bin")), "device configuration");
  EXPECT_EQ(entries(), 2);  // the link and the folder; no partial file left beside either
}

TEST_F(Download, LinkToAFileNotYetThereCreatesTheFileItNames) {
  ASSERT_EQ(::symlink("new.bin", local("link.bin").c_str()), 0);
  ASSERT_TRUE(get(local("link.bin")));
  EXPECT_TRUE(std::filesystem::is_symlink(local("link.bin")));
  EXPECT_EQ(read_file(local("new.bin")), "device configuration");
}

TEST_F(Download, ReplacedBackupKeepsItsPermissions) {
  for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444)}) {
    const std::string target = local("cfg-" + std::to_string(mode) + ".bin");
    write_file(target, "older backup");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(get(target)) << client_.last_error().text.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(read_file(target), "device configuration");
  }
}

}  // namespace
}  // namespace lumo
