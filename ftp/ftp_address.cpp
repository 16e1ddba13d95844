/*
 * Turns the host box into a host name and port, rejects text that could break a command line, and
 * formats or compares IPv4 addresses for the active-mode PORT exchange.
 */
#include "ftp/ftp_address.h"

#include <arpa/inet.h>

namespace lumo::ftp_address {

namespace {

bool parse_port(const QString& text, uint16_t& port) {
  if (text.isEmpty() || text.size() > 5) return false;
  for (QChar c : text) {
    // isDigit also accepts non-ASCII digits, so the check above 127 keeps the text to ASCII 0..9.
    // The five-character limit keeps toInt within range before the 1 ... 65535 test.
    if (!c.isDigit() || c.unicode() > 127) return false;
  }
  int v = text.toInt();
  if (v < 1 || v > 65535) return false;
  port = uint16_t(v);
  return true;
}

}  // namespace

bool split_host(const QString& box, uint16_t default_port, std::string& host, uint16_t& port) {
  QString t = box.trimmed();
  port = default_port;
  QString name = t;
  if (t.startsWith(QLatin1Char('['))) {
    int close = t.indexOf(QLatin1Char(']'));
    if (close < 0) return false;
    // For "[::1]:2121", name is "::1" and rest is ":2121". Text after the bracket that does not
    // start with a colon fails.
    name = t.mid(1, close - 1);
    QString rest = t.mid(close + 1);
    if (!rest.isEmpty() && (!rest.startsWith(QLatin1Char(':')) || !parse_port(rest.mid(1), port)))
      return false;
  } else if (t.count(QLatin1Char(':')) == 1) {
    int colon = t.indexOf(QLatin1Char(':'));
    name = t.left(colon);
    if (!parse_port(t.mid(colon + 1), port)) return false;
  }
  if (name.isEmpty() || unsafe_text(name)) return false;
  host = utf8(name);
  return true;
}

bool unsafe_text(const QString& s) {
  return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

std::string utf8(const QString& s) {
  QByteArray b = s.toUtf8();
  return std::string(b.constData(), size_t(b.size()));
}

std::string port_command(const sockaddr_in& local) {
  uint32_t a = ntohl(local.sin_addr.s_addr);
  uint16_t p = ntohs(local.sin_port);
  return "PORT " + std::to_string((a >> 24) & 255) + "," + std::to_string((a >> 16) & 255) + "," +
         std::to_string((a >> 8) & 255) + "," + std::to_string(a & 255) + "," +
         std::to_string(p >> 8) + "," + std::to_string(p & 255);
}

bool same_host(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace lumo::ftp_address
