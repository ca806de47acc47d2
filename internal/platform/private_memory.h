// Keeping a process's secrets (a database password, an API key, a private key) out of core dumps
// and out of the reach of other processes of the same user.
#pragma once

#include "internal/platform/error.h"

namespace morva {

// Makes the process non-dumpable (no core file, no ptrace attach and no /proc/<pid>/mem or
// environ for other processes of the same user) and sets its core size limit to zero, so a crash
// writes no file either way. Call it as soon as the process holds a secret; it lasts for the
// rest of the process (an exec of another program excepted) and cannot be undone.
Status KeepMemoryPrivate();

}  // namespace morva
