// The writer of a threaded compression, on the calling thread: it writes the true stream's items
// in order as they become known.
#pragma once

#include <cstdio>

#include "codec/parallel/shared.h"

namespace parallel {

// The calling thread's side of the output. Only it touches this record.
struct Writer {
    FILE* output;
    Stream* stream;    // the true stream being written
    ItemCursor at;     // its next item to write
    int64_t bytes_out = 0;
};

// Writes until the true stream's last item is out, or the run stops; a failed write stops it. Called with the lock held; writes with it let go.
void run_writer(Shared& sh, Writer& writer, std::unique_lock<std::mutex>& lock);

} // namespace parallel
