#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include "messages/catalogue.h"
#include "road_fixture.h"
#include "tests/common/as_nobody.h"

namespace lumo {
namespace {

// The wizard's own port table, read from the folder of the test's ports (its working directory
// while the test runs), as the wizard reads it from its own.
class PermissionBox : public test::Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    form->port_opener = nullptr;
    old_cwd_ = QDir::currentPath();
    QDir::setCurrent(dir.path());
    // An ordinary user must see the links.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
  }
  void TearDown() override {
    QDir::setCurrent(old_cwd_);
    Road::TearDown();
  }

  // Page 1 -> 11 -> detection, which finds nothing: the boxes it shows.
  std::vector<QString> failed_detection_boxes() {
    form->RadioGroup3->setItemIndex(1);
    next();
    next();
    EXPECT_TRUE(wait_for([&] { return !presenter.boxes.empty() && jobs_done(); }));
    EXPECT_TRUE(on_page(11));
    std::vector<QString> ids;
    for (const auto& b : presenter.boxes) {
      for (const Message* m : message_catalogue())
        if (m->caption_text() == b.caption && m->body() == b.text && m->flags == b.flags)
          ids.push_back(QLatin1String(m->id));
    }
    EXPECT_EQ(ids.size(), presenter.boxes.size()) << "every box is one of the catalogue";
    return ids;
  }

  QString old_cwd_;
};

TEST_F(PermissionBox, FollowsTheConnectionErrorWhenTheOnlyPortRefusesTheUser) {
  if (!test::AsNobody::possible()) GTEST_SKIP() << "needs root to play an ordinary user";
  test::RootOnlyTty tty;
  ASSERT_TRUE(QFile::link(tty.path(), dir.filePath(QStringLiteral("COM2"))));
  std::vector<QString> boxes;
  {
    test::AsNobody nobody;
    ASSERT_TRUE(nobody.ok());
    boxes = failed_detection_boxes();
  }
  EXPECT_EQ(boxes, (std::vector<QString>{"port_not_found", "port_permission"}));
  shot("serial-permission-box");
}

TEST_F(PermissionBox, IsAbsentWhenAPortMerelyDidNotAnswer) {
  sim::DeviceConfig silent;
  silent.faults.silent = true;
  device("COM1", silent);
  EXPECT_EQ(failed_detection_boxes(), (std::vector<QString>{"port_not_found"}));
}

TEST_F(PermissionBox, IsAbsentWhenAnotherPortCouldBeOpened) {
  if (!test::AsNobody::possible()) GTEST_SKIP() << "needs root to play an ordinary user";
  test::RootOnlyTty tty;
  ASSERT_TRUE(QFile::link(tty.path(), dir.filePath(QStringLiteral("COM2"))));
  sim::DeviceConfig silent;
  silent.faults.silent = true;
  device("COM1", silent);
  EXPECT_EQ(failed_detection_boxes(), (std::vector<QString>{"port_not_found"}));
}

}  // namespace
}  // namespace lumo
