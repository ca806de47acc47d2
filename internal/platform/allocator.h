// Process-wide allocator settings for a long-running server. Call once, first thing in main,
// before any thread starts.
#pragma once

namespace morva {

// Keeps freed memory for reuse instead of handing it back to the kernel after every large free.
// The API's threads build answers of a few hundred kilobytes (a trading day of prices) and free
// them again at once; returning that memory each time costs a page-table flush on every core
// the process runs on, which measured as a quarter of the API's time on such routes. What is
// kept is bounded by what was in use at the peak.
void KeepFreedMemory();

}  // namespace morva
