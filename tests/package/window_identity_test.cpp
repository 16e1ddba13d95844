// The window as the desktop sees it: the desktop entry it names, the WM_CLASS the entry expects,
// and the icon, drawn from the SVG the package installs.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMap>

#include <gtest/gtest.h>

namespace {

QMap<QString, QString> desktop_entry(const QString& path) {
  QMap<QString, QString> keys;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return keys;
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine()).trimmed();
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq > 0) keys.insert(line.left(eq), line.mid(eq + 1));
  }
  return keys;
}

TEST(WindowIdentity, MatchesTheDesktopEntry) {
  const QString path = QStringLiteral(LUMO_DESKTOP_FILE);
  const auto entry = desktop_entry(path);
  ASSERT_FALSE(entry.isEmpty()) << path.toStdString();
  // Wayland's app id and the X11 startup notification use the desktop file name ...
  EXPECT_EQ((QGuiApplication::desktopFileName() + QStringLiteral(".desktop")).toStdString(),
            QFileInfo(path).fileName().toStdString());
  // ... X11 docks match WM_CLASS, whose class part Qt takes from the application name.
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(),
            entry.value(QStringLiteral("StartupWMClass")).toStdString());
  EXPECT_EQ(entry.value(QStringLiteral("Exec")).toStdString(), "lumo27kq");
  EXPECT_EQ(entry.value(QStringLiteral("Icon")).toStdString(), "lumo27kq");
}

TEST(WindowIdentity, IconIsTheDrawnDeviceAndArrow) {
  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  const QImage image = icon.pixmap(128, 128).toImage();
  ASSERT_EQ(image.width(), 128) << "no SVG image plugin? (libqt6svg6)";
  // The red arrow between the device and the PC, and the device's green lamp.
  const QColor arrow = image.pixelColor(64, 60);
  EXPECT_GT(arrow.red(), 180);
  EXPECT_LT(arrow.green(), 80);
  const QColor lamp = image.pixelColor(27, 25);
  EXPECT_GT(lamp.green(), 150);
  EXPECT_LT(lamp.red(), 100);
}

}  // namespace
