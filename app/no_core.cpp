#include "app/no_core.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace lumo {

void forbid_core_dumps() {
  // Neither call can fail for these arguments; a core handler that pipes the dump elsewhere
  // ignores the limit, which is why the process is also made non-dumpable.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace lumo
