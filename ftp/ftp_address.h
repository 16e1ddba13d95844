#pragma once
#include <QString>

#include <cstdint>
#include <string>

#include <netinet/in.h>

// What the client reads and writes as addresses and names: the host box, the PORT argument, the
// texts that may go on a command line.

namespace lumo::ftp_address {

// "host", "host:port", "[v6]" or "[v6]:port" (surrounding blanks ignored); a bare IPv6 literal
// keeps `default_port`. False for an empty name, a port outside 1 ... 65535 or a line break.
bool split_host(const QString& box, uint16_t default_port, std::string& host, uint16_t& port);

// True when `text` holds CR, LF or NUL: it could end a command line and start another.
bool unsafe_text(const QString& text);

// UTF-8 bytes of `text` (ASCII stays as it is).
std::string utf8(const QString& text);

// "PORT h1,h2,h3,h4,p1,p2" for an IPv4 address and port.
std::string port_command(const sockaddr_in& address);

// The same IPv4 host (ports aside).
bool same_host(const sockaddr_in& a, const sockaddr_in& b);

}  // namespace lumo::ftp_address
