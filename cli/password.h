#pragma once
#include <QString>

namespace lumo::cli {

// The first line of `path`, without its line break. False with `error` when it cannot be read.
bool read_password_file(const QString& path, QString& password, QString* error);

// Asks on the controlling terminal with echo off and restores the terminal afterwards, also when
// `stop_fd` (a descriptor that becomes readable on a stop request; -1 for none) ends the wait.
enum class PasswordRead { Read, NoTerminal, Stopped };
PasswordRead read_password_terminal(QString& password, int stop_fd = -1);

}  // namespace lumo::cli
