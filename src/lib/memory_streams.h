// Stdio streams over memory, for the codec's calls, which read and write streams: one that writes
// into a caller's buffer of fixed size, and a file in memory for the threaded compressor, which
// reads its input from a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The caller's buffer: `nbytes` of `capacity` bytes at `data` written so far. A write that would
// pass the end writes what fits, sets `overflowed` and fails with ENOSPC.
struct BufferSink {
    uint8_t* data;
    size_t capacity;
    size_t nbytes;
    bool overflowed;
};

// An unbuffered stream that writes into `sink`, which must outlive it; nullptr (errno set) when
// none can be made.
FILE* open_buffer_sink(BufferSink& sink);

// A stream open for reading at offset 0 of an anonymous file in memory that holds a copy of the
// `nbytes` bytes at `data`; nullptr (errno set) when it cannot be made or filled.
FILE* open_memory_file(const uint8_t* data, size_t nbytes);
