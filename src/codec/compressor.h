// The compressor: greedy parsing of the input into literal runs and copy items.
#pragma once

#include <cstdio>

// Reads `input` from its current position to its end and writes the item stream to `output`,
// adding every byte read to run_counters.bytes_in and every byte written to bytes_out. The item
// stream depends on nothing but the input bytes. A read error ends the input like its end does;
// the caller checks the streams' error states.
void compress_stream(FILE* input, FILE* output);
