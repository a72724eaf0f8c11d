// What one run of either direction of the codec did, as the caller gets it back.
#pragma once

#include <cstdint>

struct StreamResult {
    int64_t bytes_in = 0;   // bytes taken from the input stream
    int64_t bytes_out = 0;  // bytes put on the output stream
    uint16_t crc = 0;       // CRC-16 of the original data as it passed: the bytes read when
                            // compressing, the bytes written when expanding
    int read_error = 0;     // errno of a read that failed, or 0; the input ended there
    int write_error = 0;    // errno of a write that failed, or 0; nothing was written after it
    int memory_error = 0;   // ENOMEM when the threaded compressor ran out of memory, or 0; it
                            // stopped there
};
