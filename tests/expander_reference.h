// The expander as the format defines it, one byte at a time, to check the block expander against.
#pragma once

#include <cstdio>

// Same contract as expand_stream: reads items from `input` to its end, writes the expanded bytes
// to `output`, adds to run_counters and leaves codec.output_crc as the CRC-16 of the bytes
// written. Uses a window of its own, so it can run beside the real one.
void expand_stream_reference(FILE* input, FILE* output);
