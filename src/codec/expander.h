// The expander: turns an item stream back into the original bytes.
#pragma once

#include <cstdio>

// Reads items from `input`, from its current position to its end, and writes the expanded bytes
// to `output`, adding every item byte read to run_counters.bytes_in and every byte written to
// bytes_out. codec.output_crc ends as the CRC-16 of exactly the bytes written. Every item the
// format allows is accepted; an item cut off by the end of the input is completed to its declared
// length with the value -1 standing in for each missing byte.
void expand_stream(FILE* input, FILE* output);
