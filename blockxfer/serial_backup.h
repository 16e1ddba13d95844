#pragma once
#include <cstdint>

#include "messages/window.h"
#include "session/session.h"

namespace lumo {

// Fetches the device's configuration file into the backup file `config_path` (the backup-target
// dialog's file name): "AT#!R1\r", data frames each answered by one Ack or Nak, then the
// hang-up. A repeat of the block last accepted (its Ack was lost) is acknowledged again and never
// written twice. The file is received into a BackupFile beside the target and put in its place
// only when the data written equal the announced size exactly and the hang-up succeeded; a
// failed, refused or stopped backup leaves an earlier backup exactly as it was and no partial
// file. A backup short of its size at the cycle limit, or longer than announced, is a failure
// after the hang-up. Runs on the user-interface thread; shows #7#, #8# or the completion box.
// Result: 0 failed (or stopped: no device I/O after the request), 1 received and hung up,
// 2 the device answered "BUSY".
uint8_t serial_backup(Session& s, Window& w);

}  // namespace lumo
