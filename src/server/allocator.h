// Tuning of the C library's allocator for the server's pattern of use.
#pragma once

namespace vantor::server {

// Each request allocates and frees a few hundred kilobytes at most (a list reply, its JSON
// text, a request body). With glibc's defaults every worker thread's arena hands the freed top of
// its heap back to the kernel after nearly every such request (madvise, with a TLB shootdown on
// every CPU) and faults the pages in again on the next: a list of 100 teams ran at a third of its
// speed. Keep up to kTrimThreshold of free memory per arena, and serve blocks up to
// kMmapThreshold (a JSON body at its limit included) from the heap instead of fresh mappings.
void tune_allocator();

}  // namespace vantor::server
