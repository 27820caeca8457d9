// The server's allocator and its tuning for the server's pattern of use.
//
// The server binary links jemalloc. A reply is decoded into many small objects (a list of 100
// teams: a thousand strings and messages) that live for one request, and the channel thread hands
// buffers to the workers that free them. glibc's per-thread cache holds seven blocks of a size,
// so most of those blocks went through the arena's bins, and the free of a large JSON body then
// consolidated the whole arena: malloc and free took about a third of a worker's time on that
// route. jemalloc's thread caches and its handling of blocks freed by another thread take about a
// fifth off the server's CPU per list request (bench/load), for some 0.7 KB more resident memory
// per idle connection (bench/memory).
#pragma once

namespace vantor::server {

// Without jemalloc (a sanitizer build, which brings its own allocator), glibc is tuned:
// Each request allocates and frees a few hundred kilobytes at most (a list reply, its JSON
// text, a request body). With glibc's defaults every worker thread's arena hands the freed top of
// its heap back to the kernel after nearly every such request (madvise, with a TLB shootdown on
// every CPU) and faults the pages in again on the next: a list of 100 teams ran at a third of its
// speed. Keep up to kTrimThreshold of free memory per arena, and serve blocks up to
// kMmapThreshold (a JSON body at its limit included) from the heap instead of fresh mappings.
void tune_allocator();

}  // namespace vantor::server
