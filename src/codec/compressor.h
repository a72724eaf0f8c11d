// The compressor: greedy parsing of the input into literal runs and copy items.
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
// bytes that someone else changed meanwhile, where the caller holds a mapped file).
StreamResult compress_buffer(const uint8_t* data, int64_t nbytes, FILE* output);

// The same contract and the same item stream, made step by step: one byte at a time through the
// history window and the incremental match finder of match_finder.h. It is the definition that
// compress_stream is tested against, and about 8 MB/s. It uses the one module-level CodecState,
// so it is not re-entrant.
StreamResult compress_stream_reference(FILE* input, FILE* output);

// The item writer of the step-by-step loop, used by compress_stream_reference only; each adds
// the bytes it writes to `result`.
void flush_literal_run(FILE* output, StreamResult& result);
void emit_copy_item(FILE* output, StreamResult& result);
