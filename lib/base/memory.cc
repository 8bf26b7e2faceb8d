/*
 * Trims the heap under glibc; elsewhere the call does nothing.
 */
#include "base/memory.h"

#include <malloc.h>

namespace gw {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace gw
