// Compression on several threads that writes exactly the item stream of the single-threaded parse.
//
// Why segments can be parsed apart. The match at a decision point q (the nearest of the longest,
// up to 16 bytes, 1 to 4080 bytes back) depends only on the bytes [q - 4080, q + 16) and on where
// the input ends. The decision at q depends on one thing more, whether a literal is pending: a
// 2-byte match is a copy only with none pending. So the state of the parse at q is the pair
// (q, pending literals), and two parses that stand at the same q can still disagree for ever.
// But at an item boundary s (an item ends at s) the parse has nothing pending, or it has
// literals pending and decides a copy at s, which a parse with nothing pending decides too (the
// match is the same and at least 3 bytes long, or the input ends). So two parses that share an
// item boundary make the same decisions from there on, and the single-threaded item stream is:
// the items of the parse from 0 up to the first boundary it shares with a parse started at the
// next segment, then that parse's items up to its first boundary shared with the parse after it,
// and so on. A parse started at p has nothing pending at p, so p is one of its boundaries; it
// needs the 4080 starts before p indexed first (parse_begin), with no items for them.
//
// Streams. The input is cut into segments (256 KiB; shorter when the file gives fewer than two a
// thread; a test can ask for a few hundred bytes). A stream is a parse started at a segment's
// first byte with a state of its own. Its items go into chunks of at most 32 KiB of input (64 KiB
// for the true stream), each published when parse_until returns; a published chunk never
// changes, and a stream's boundaries are found by walking the control bytes of its items from the
// segment start. Past the end of
// its own segment a stream looks for the first boundary it shares with the stream of the segment
// its boundaries are in (its candidate): then it links to it and stops. Its items up to the link
// and the other's from it are the true stream there. A true stream that meets a candidate behind
// it keeps its own items instead and drops the candidate: from a shared boundary on they are the
// same.
//
// True and speculative. Stream 0 is true. A stream linked from a true one is true from the link
// on, and so is everything it links to in turn; the last true stream is the tip. Only a true
// stream parses without limit; speculation.cpp tells which speculative streams start and how the
// work thrown away is bounded.
//
// The jobs, a file each: reading segments (parallel/segment_reader), walking item boundaries and
// linking (parallel/item_walk), the speculation policy (parallel/speculation), the worker that
// parses (parallel/worker) and the writer on the calling thread (parallel/writer), over the
// record they share (parallel/shared.h, which says who writes each field, all under one lock)
// and the memory of the run (parallel/run_memory). This file plans a run and runs it.
//
// Threads. `threads` workers parse and read; the calling thread writes. The first worker reads
// the first segment and parses it while the others are started; each reads the segment its first
// stream needs, so the reads of the first segments run at once, and a worker with nothing to
// parse reads ahead of the true stream. States, segment buffers and each worker's room for the
// items of a chunk come from arenas made once per run, used again once free and touched only as
// far as used; a published chunk holds a copy of its items, of their size. So memory does not
// depend on the input's size: about threads + 6 segments of input, the items of threads + 3
// streams and up to 2 * threads + 4 parse states. With one thread compress_stream runs instead,
// unchanged.
//
// Errors. A failed read or write, or a worker that runs out of memory, stops every worker at its
// next chunk (stop()); all of them are joined before the call returns, with the errno in the
// result. The workers block SIGINT, SIGTERM and SIGHUP, so a handler that removes the output runs
// on the calling thread, the only one that writes.
#include "codec/parallel_compressor.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include "codec/fast_compressor.h"
#include "codec/parallel/shared.h"
#include "codec/parallel/worker.h"
#include "codec/parallel/writer.h"

namespace {

using namespace parallel;

constexpr int64_t MIN_PLANNED_SEGMENT_NBYTES = 64 << 10;
// The least input a thread of its own pays for (plan_compression): measured whole process from
// 16 KiB to 4 MiB (docs/tuning.md), 2 threads first beat one CPU at 256 KiB.
constexpr int64_t THREAD_MIN_NBYTES = 128 << 10;
// A link is looked for in the first 32 KiB of a segment (all of a shorter one): twice the longest
// distance at which real files were measured to meet.
constexpr int64_t LINK_HORIZON_NBYTES = 32 << 10;
// Speculation runs up to threads + 2 segments ahead of the tip (a window of 2 * threads + 2 did
// the same within the noise on a 100 MB file and the corpus on 5 CPUs, with more states).
constexpr int EXTRA_WINDOW_SEGMENTS = 2;
// A worker's stack. The C library keeps the stacks of joined threads up to 40 MiB together for
// threads to come, and unmaps the rest at the join, each unmapping a round of TLB shootdowns:
// with the default 8 MiB, 6 of 10 workers' stacks were unmapped at 40 to 100 us each.
constexpr size_t WORKER_STACK_NBYTES = 1 << 20;

// The shared record of a run with `plan`, stream 0 true and ready, the arenas mapped.
void set_up(Shared& sh, FILE* input, const ParallelPlan& plan)
{
    sh.threads = plan.threads;
    sh.window_segments = plan.threads + EXTRA_WINDOW_SEGMENTS;
    sh.speculation_credit = sh.window_segments;
    sh.segment_nbytes = plan.segment_nbytes;
    sh.give_up_nbytes = std::max<int64_t>(plan.segment_nbytes / 8, 1);
    sh.link_horizon = std::min(plan.segment_nbytes, std::max<int64_t>(sh.give_up_nbytes, LINK_HORIZON_NBYTES));
    // With two threads the first round is one stream: not worth a look.
    sh.probed = plan.threads <= 2;

    sh.reader.fd = fileno(input);
    off_t origin = ftello(input);
    sh.reader.origin = origin > 0 ? origin : 0;

    auto threads = static_cast<size_t>(plan.threads);
    // The state arena is declared first in Shared, so it goes last and unmaps the three.
    make_arenas({{&sh.state_arena, sizeof(CompressorState), 2 * threads + 4, true},
                 {&sh.buffer_arena, static_cast<size_t>(HISTORY_NBYTES + plan.segment_nbytes + TAIL_NBYTES + VIEW_SLACK),
                  threads + 6, true},
                 {&sh.item_arena, ITEM_ROOM_NBYTES, threads, false}}); // one room a worker
    sh.item_arena.limit = static_cast<size_t>(plan.item_room_limit);
    sh.item_copy_limit = plan.item_room_limit;

    auto first = std::make_unique<Stream>();
    first->segment = 0;
    first->start = first->pos = first->items_end = 0;
    first->bound = INT64_MAX;
    first->candidate = 1;
    first->is_true = true;
    first->state = take_state(sh);
    sh.tip = first.get();
    sh.streams.push_back(std::move(first));
}

void* run_worker(void* shared)
{
    worker(*static_cast<Shared*>(shared));
    return nullptr;
}

StreamResult run_threads(FILE* input, FILE* output, const ParallelPlan& plan)
{
    Shared sh;
    StreamResult result;
    try {
        set_up(sh, input, plan);
    } catch (const std::bad_alloc&) {
        result.memory_error = ENOMEM; // nothing read, nothing written
        return result;
    }
    Writer writer{output, sh.tip, {0, 0, 0}};

    // The workers take no signals: a handler that removes the output runs on this thread, which
    // is the only one that writes it. The first one reads the first segment while the others are
    // started, and each reads the segment its first stream needs.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::vector<pthread_t> workers;
    std::unique_lock<std::mutex> lock(sh.mutex, std::defer_lock);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, WORKER_STACK_NBYTES);
    try {
        workers.reserve(static_cast<size_t>(plan.threads));
        for (int i = 0; i < plan.threads; i++) {
            pthread_t id;
            if (pthread_create(&id, &attributes, run_worker, &sh) != 0)
                break; // fewer threads: still the same items
            workers.push_back(id);
        }
    } catch (const std::bad_alloc&) {
        lock.lock();
        stop(sh, Failure::memory, ENOMEM);
        lock.unlock();
    }
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (workers.empty())
        return compress_stream(input, output); // nothing has been read yet

    try {
        lock.lock();
        run_writer(sh, writer, lock);
    } catch (const std::bad_alloc&) {
        if (!lock.owns_lock())
            lock.lock();
        stop(sh, Failure::memory, ENOMEM);
    }
    stop(sh, Failure::none, 0);
    lock.unlock();
    for (pthread_t id : workers)
        pthread_join(id, nullptr);
    result.bytes_in = sh.reader.bytes_in;
    result.bytes_out = writer.bytes_out;
    result.crc = sh.reader.crc;
    if (sh.failure == Failure::read)
        result.read_error = sh.failure_error;
    if (sh.failure == Failure::write)
        result.write_error = sh.failure_error;
    if (sh.failure == Failure::memory)
        result.memory_error = sh.failure_error;
    return result;
}

} // namespace

int usable_cpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&mask));
}

ParallelPlan plan_compression(int64_t input_nbytes, int cpus)
{
    // A thread for every THREAD_MIN_NBYTES of input at most: below that its fixed costs (its
    // start, its state's first pages, a stream's first 4080 starts, a link) outweigh its share.
    int64_t threads = std::clamp<int64_t>(input_nbytes / THREAD_MIN_NBYTES, 1, std::max(1, cpus));
    int64_t segment = DEFAULT_SEGMENT_NBYTES;
    if (input_nbytes < 2 * threads * segment) {
        // Two segments a thread, rounded up to 4 KiB, but not below 64 KiB.
        segment = (input_nbytes / (2 * threads) + 4095) / 4096 * 4096;
        segment = std::clamp(segment, MIN_PLANNED_SEGMENT_NBYTES, DEFAULT_SEGMENT_NBYTES);
    }
    int64_t segments = (input_nbytes + segment - 1) / segment;
    threads = std::min(threads, segments);
    if (segments < 2)
        threads = 1;
    return {static_cast<int>(threads), segment};
}

StreamResult compress_stream_planned(FILE* input, FILE* output, const ParallelPlan& plan)
{
    if (plan.threads <= 1)
        return compress_stream(input, output);
    return run_threads(input, output, plan);
}

StreamResult compress_stream_parallel(FILE* input, FILE* output)
{
    struct stat info;
    int64_t nbytes = 0;
    if (fstat(fileno(input), &info) == 0 && S_ISREG(info.st_mode)) {
        off_t at = ftello(input);
        nbytes = info.st_size - (at > 0 ? at : 0);
    }
    return compress_stream_planned(input, output, plan_compression(nbytes, usable_cpus()));
}
