// Returning freed heap memory to the system.
#pragma once

namespace gw {

// Hands the free pages of the heap back to the system. Bulk work (loading the
// package table, writing it whole) frees many pieces that the allocator would
// otherwise keep resident for the life of the process. Walks the heap, so it
// belongs at the end of such work, never on a request path. Any thread.
void ReleaseFreeMemory();

}  // namespace gw
