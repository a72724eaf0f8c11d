// The expander: turns an item stream back into the original bytes.
#pragma once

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
