// The step-by-step reference compressor: the definition of the item stream that the production
// compressor (fast_compressor.h) is tested against. For the tests, the fuzz targets and the
// benchmarks; never linked into qz.
#pragma once

#include <cstdio>

#include "codec/stream_result.h"

// The contract of compress_stream and the same item stream, made step by step: one byte at a
// time through the history window and the incremental match finder of match_finder.h, about
// 8 MB/s. It uses the one module-level CodecState, so it is not re-entrant.
StreamResult compress_stream_reference(FILE* input, FILE* output);

// The item writer of the step-by-step loop, used by compress_stream_reference only; each adds
// the bytes it writes to `result`.
void flush_literal_run(FILE* output, StreamResult& result);
void emit_copy_item(FILE* output, StreamResult& result);
