#pragma once
#include "cli/arguments.h"
#include "cli/console.h"

namespace lumo::cli {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later; run_command
// takes them from there. Call first thing in main().
void block_stop_signals();

// Runs one command against the device on a thread of its own while this thread watches the
// signals, the whole scan's limit and the command's time limit; the exit code. `results` takes
// what the command reports (plain lines, or the JSON object with --json), `console` the
// messages, log lines and progress.
int run_command(const Arguments& a, Console& console, std::FILE* results);

}  // namespace lumo::cli
