#pragma once

namespace lumo {

// Both programs hold the device's password in memory: a crash must not leave it in a core file.
// Marks the process not dumpable (no core file, whatever the system's core handler, and no
// ptrace attach by other users) and sets its core-file limit to 0. Call first thing in main().
void forbid_core_dumps();

}  // namespace lumo
