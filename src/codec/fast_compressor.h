// The production compressor: greedy parsing of the input into literal runs and copy items, on
// one thread (parallel_compressor.h runs it on several).
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/stream_result.h"

// Reads `input` from its current position to its end and writes the item stream to `output`. The
// item stream depends on nothing but the input bytes. The result counts the bytes read and the
// item bytes written and holds the CRC-16 of the bytes read; a read error ends the input like its
// end does, and a write error ends the run; either is in the result with its errno. It reads and
// writes in large blocks through a state of its own (parse.h), so compressions may run at once.
StreamResult compress_stream(FILE* input, FILE* output);

// The same item stream and result for an input the caller holds whole: the `nbytes` bytes at
// `data`, all of them counted as read, with their CRC-16 taken after the parse (so that it shows
// bytes that another thread changed meanwhile, as libqz's buffer call reports).
StreamResult compress_buffer(const uint8_t* data, int64_t nbytes, FILE* output);
