// The compressor: greedy parsing of the input into literal runs and copy items.
#pragma once

#include <cstdio>

// Reads `input` from its current position to its end and writes the item stream to `output`,
// adding every byte read to run_counters.bytes_in and every byte written to bytes_out. The item
// stream depends on nothing but the input bytes. A read error ends the input like its end does;
// the caller checks the streams' error states (a failed write leaves its reason in errno). It
// reads and writes in large blocks and keeps fixed-size static tables (fast_compressor.cpp).
void compress_stream(FILE* input, FILE* output);

// The same contract and the same item stream, made step by step: one byte at a time through the
// history window and the incremental match finder of match_finder.h. It is the definition that
// compress_stream is tested against, and about 8 MB/s.
void compress_stream_reference(FILE* input, FILE* output);

// The item writer of the step-by-step loop, used by compress_stream_reference only.
void flush_literal_run();
void emit_copy_item();
