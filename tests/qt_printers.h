#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable test failures for Qt's strings. tests/CMakeLists.txt includes this into every test
// source ahead of everything else, so each test binary has one printer per type (found by
// argument-dependent lookup, in the namespace of QString and QList).
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << '"' << b.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << "{";
  for (const QString& s : l) *os << "\n  \"" << s.toStdString() << "\"";
  *os << " }";
}
QT_END_NAMESPACE
