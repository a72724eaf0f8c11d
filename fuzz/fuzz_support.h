// Helpers shared by the fuzz targets: in-memory streams for the codec, a check that fails loudly
// under libFuzzer and under the plain replay driver alike, and a plain reading of the item stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Reports the broken property and aborts: libFuzzer records the input as a crash, and the replay
// driver dies with a non-zero status that fails its test.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// A read-only stream over `size` bytes at `data`; reading past them gives EOF.
FILE* open_bytes(const uint8_t* data, size_t size);

// A stream that collects what is written to it; take_output() closes it and hands the bytes over.
struct MemoryOutput {
    FILE* stream;
    char* buffer;
    size_t size;
};
MemoryOutput open_memory_output();
Bytes take_output(MemoryOutput* output);

// Runs one direction of the codec over a byte string with fresh counters.
struct CodecResult {
    Bytes output;
    int64_t bytes_in;
    int64_t bytes_out;
    uint16_t crc; // the CRC of the original bytes: as read when compressing, as written when expanding
};
CodecResult run_compress(const uint8_t* data, size_t size);
CodecResult run_compress_reference(const uint8_t* data, size_t size); // the step-by-step loop
CodecResult run_expand(const uint8_t* data, size_t size);

// The item stream decoded straight from the format's definition, without a ring: the k-th byte of
// a copy is output byte N - distance + k, and 0x00 where that index is negative. An item cut off
// by the end of the input is completed to its declared length with -1 standing in for each missing
// byte: 0xFF as a literal, and -1 as a copy's low displacement byte (so a low nibble of 0 gives
// distance 0, which on the ring of 4096 is the slot being written, that is distance 4096).
// `bytes_in` counts every item byte, the missing ones included.
struct ItemDecode {
    Bytes output;
    int64_t bytes_in;
};
ItemDecode decode_items(const uint8_t* data, size_t size);
