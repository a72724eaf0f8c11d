// Compression on every CPU the process may use, writing byte for byte the item stream of
// compress_stream (parallel_compressor.cpp tells how).
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/stream_result.h"

// How a compression is cut up: the number of threads that parse and the length of a segment.
// One thread is compress_stream itself.
struct ParallelPlan {
    int threads;
    int64_t segment_nbytes;
    // For the tests: the most rooms for chunks' items the run may make, and the most copies of
    // chunks' items (0: as many as it needs). One more fails as an allocation fails when memory
    // runs out, in a worker.
    int64_t item_room_limit = 0;
};

// The plan for an input of `input_nbytes` bytes on `cpus` CPUs: as many threads as CPUs, but no
// more than one for every 128 KiB of input, so that no input is slower on several CPUs than on
// one (one thread below 256 KiB); segments of 256 KiB, shorter (down to 64 KiB) when the input
// gives fewer than two per thread; no more threads than segments.
ParallelPlan plan_compression(int64_t input_nbytes, int cpus);

// The number of CPUs in the process's affinity mask (taskset and cgroup limits narrow it), at
// least 1.
int usable_cpus();

// compress_stream with the plan above, for the CPUs of the affinity mask and the input's size as
// the system reports it. The input must be a regular file (it is read with pread from its current
// offset); the output is written in order through the stream, as compress_stream writes it.
StreamResult compress_stream_parallel(FILE* input, FILE* output);

// The same with a plan of the caller's, for the tests: any number of threads and segments down to
// a few hundred bytes. The item stream does not depend on the plan.
StreamResult compress_stream_planned(FILE* input, FILE* output, const ParallelPlan& plan);
