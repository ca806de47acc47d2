/*
 * Sets the soft and hard core limits to zero, then clears the dumpable flag, stopping with the
 * errno text at the first failure.
 */
#include "internal/platform/private_memory.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace morva {

Status KeepMemoryPrivate() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Fail(Errorf("no core dumps: %s", std::strerror(errno)));
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Fail(Errorf("not dumpable: %s", std::strerror(errno)));
  }
  return Ok();
}

}  // namespace morva
