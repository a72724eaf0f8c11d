// The expander as the format defines it, one byte at a time, to check the block expander against.
#pragma once

#include <cstdio>

#include "codec/stream_result.h"

// Same contract as expand_stream: reads items from `input` to its end, writes the expanded bytes
// to `output`, and returns the counts and the CRC-16 of the bytes written.
StreamResult expand_stream_reference(FILE* input, FILE* output);
