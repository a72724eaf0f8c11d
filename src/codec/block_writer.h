// The expander's output side: puts whole blocks on the output, in order, on a thread of its own
// while the next block is decoded, and sums up what reached the output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "codec/stream_result.h"

// Room for blocks handed over and not yet written: max_queued and one more.
constexpr int WRITER_MAX_QUEUED = 16;

// How a writer goes about it.
struct WriterPlan {
    int max_queued = 1;                   // blocks it may hold, 1..WRITER_MAX_QUEUED - 1
    int64_t background_after_nbytes = 0;  // written by the caller until the output has this many
    bool use_thread = false;              // false: every block is written at once
};

// One run's writer. The caller (the decoding thread) hands it blocks with write_block_async and
// may not touch a block again until the writer has it no longer: write_block_async returns with
// at most plan.max_queued blocks not yet written, the one just handed over among them, and the
// oldest are written first. A block handed to write_block_now is written before the call
// returns. Blocks reach the output in the order they were handed over, whichever call took them.
//
// The thread starts at the first write_block_async once the output holds
// plan.background_after_nbytes, so a small run starts none; with plan.use_thread false (the
// process may run on one CPU only, and there is nothing to overlap) it never starts.
struct BlockWriter {
    FILE* output = nullptr;       // set at the start, then only read
    WriterPlan plan;              // the decoding thread's: set at the start; use_thread cleared if
                                  // no thread can be had, before any is running

    std::thread thread;           // started and joined by the decoding thread
    std::mutex mutex;
    std::condition_variable changed;

    // Changed under `mutex`. A ring of the blocks not yet written, the oldest at `first`: the
    // decoding thread adds at the end and sets `closing`; the writing thread takes the first one
    // off once its bytes are written (or dropped after a failed write). queued_count and closing
    // are also read without the mutex, by a thread that spins before it sleeps.
    struct Block {
        const uint8_t* data;
        size_t nbytes;
    };
    Block queued[WRITER_MAX_QUEUED];
    int first = 0;
    std::atomic<int> queued_count = 0;
    std::atomic<bool> closing = false;

    // Under `mutex` while the thread runs; otherwise the decoding thread's. Written by whichever
    // thread writes the block: bytes_out and crc cover exactly the bytes the output took, and
    // after a failed write nothing more is written.
    int64_t bytes_out = 0;
    uint16_t crc = 0;
    int write_error = 0;
};

// Whether the affinity mask lets this process run on more than one CPU.
bool more_than_one_cpu();

// A writer for `output` that works as `plan` says.
void start_writes(BlockWriter& writer, FILE* output, const WriterPlan& plan);

// Whether blocks handed over are written while the caller goes on (else at once).
inline bool writes_in_background(const BlockWriter& writer)
{
    return writer.thread.joinable();
}

// Hands over `nbytes` bytes at `data` to be written while the caller goes on (or writes them at
// once, see above). When that makes more than plan.max_queued blocks, waits until no more than
// half of them are left, so that the two threads do not wake each other for every block.
// Returns the errno of a write that failed so far, or 0.
int write_block_async(BlockWriter& writer, const uint8_t* data, size_t nbytes);

// Writes `nbytes` bytes at `data` after every block handed over before them; returns as
// write_block_async does.
int write_block_now(BlockWriter& writer, const uint8_t* data, size_t nbytes);

// Waits for every block handed over, ends the thread, and puts the counts, the CRC and any write
// error into `result`. Safe to call more than once.
void finish_writes(BlockWriter& writer, StreamResult& result);
