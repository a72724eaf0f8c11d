// The expander: turns an item stream back into the original bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/stream_result.h"

// Reads items from `input`, from its current position to its end, and writes the expanded bytes
// to `output`. The result counts the item bytes read and the bytes written, and holds the CRC-16
// of exactly the bytes written. Every item the format allows is accepted; an item cut off by the
// end of the input is completed to its declared length with the value -1 standing in for each
// missing byte (and those count as read). A read error ends the input like its end does; a write
// error ends the run; either is in the result with its errno. Each call has a state of its own,
// so expansions may run at once.
StreamResult expand_stream(FILE* input, FILE* output);

// Where an input's bytes come from: `head_nbytes` bytes at `head` (read already), then `rest`.
struct ItemInput {
    const uint8_t* head;
    size_t head_nbytes;
    FILE* rest;
};

// Puts up to `nbytes` bytes of `input` at `to`, the head's first; fewer only where the stream
// ended or failed (ferror tells which). A request of at least stdio's buffer is read straight
// into `to` (glibc); a stream of fopencookie(3) over the head and the rest read 8 KiB a time
// through its own buffer, 257 read(2) calls for a 2.1 MB file, against 17 now.
size_t read_items(ItemInput& input, uint8_t* to, size_t nbytes);

// expand_stream for the rest of `input`, with blocks sized for the `declared_nbytes` bytes that
// the file's header declares (at most the full sizes), and no writer thread where that is less
// than the thread's start: a small file costs no large allocation. A false claim costs speed
// only, never a byte. The result counts the head's bytes as read.
StreamResult expand_stream_after(ItemInput& input, FILE* output, uint64_t declared_nbytes);

// The same for an item stream held in memory: `nbytes` bytes at `items`, read in place (nothing
// past them is touched).
StreamResult expand_items(const uint8_t* items, size_t nbytes, FILE* output);
