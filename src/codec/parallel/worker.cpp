// The worker. It takes a stream (stream 0 first, then the speculation the policy allows), looks
// for the stream's link with the next one, and parses the stream one chunk at a time with the lock
// let go: small chunks where a shared boundary is likely soon, so that the stream before sees the
// first boundaries early and a stream stops soon after the one it shares. A speculative stream
// gives up an eighth of a segment past its own segment and keeps its state; a true stream that
// links to one that waits resumes it on the same thread at once, so the true parse never waits for
// speculative work. Each chunk is published when parse_until returns.
#include "codec/parallel/worker.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "codec/parallel/item_walk.h"
#include "codec/parallel/segment_reader.h"
#include "codec/parallel/speculation.h"

namespace parallel {

namespace {

constexpr int64_t ANNOUNCE_NBYTES = 256 << 10; // input of true items that wakes the writer

// The stream to run next: stream 0 first, then speculation within the window and the budget;
// null when there is none for now.
Stream* take_stream(Shared& sh)
{
    Stream* first = stream_at(sh, 0);
    if (first && !first->begun && !first->running) {
        first->running = true;
        return first;
    }
    int64_t segment = speculation_to_start(sh);
    return segment >= 0 ? start_speculation(sh, segment) : nullptr;
}

// The worker lets go of `s`, keeping its state only when it has given up and may be resumed.
void leave(Shared& sh, Stream& s, bool keep_state)
{
    s.running = false;
    if (!keep_state)
        give_back_state(sh, s);
}

// What a stream does next, before its next chunk: it dies, links, gives up, or parses on.
// Returns the stream the worker runs now: `s`, the true stream it handed over to, or null.
Stream* settle(Shared& sh, Stream* s)
{
    if (s->segment > sh.last_segment)
        mark_dead(sh, *s); // started before the end of the input was known: there is no such segment
    if (s->dead) {
        leave(sh, *s, false);
        drop_stream(sh, *s);
        return nullptr;
    }
    if (!s->finished) {
        int64_t candidate = s->candidate;
        search_link(sh, *s);
        if (s == sh.tip && s->candidate != candidate)
            sweep_dead(sh); // the true stream can no longer link to what it has passed
    }
    if (s->next) {
        leave(sh, *s, false);
        return s->is_true ? make_true(sh, s->next) : nullptr;
    }
    if (!s->is_true && s->pos >= s->bound) {
        leave(sh, *s, true); // gives up; keeps its state in case the true stream links to it
        return nullptr;
    }
    return s;
}

// Where the next chunk of `s` stops, in the segment of `buffer`: after one chunk, at the end of
// the segment, and at the bound.
int64_t chunk_stop(Shared& sh, Stream& s, const SegmentBuffer& buffer, int64_t segment)
{
    // Small chunks where a shared boundary is likely soon: the first ones of a stream and the
    // first ones in each later segment; 32 KiB otherwise, 64 KiB for the true stream.
    if (segment != s.chunk_segment)
        s.next_chunk_nbytes = FIRST_CHUNK_NBYTES;
    s.chunk_segment = segment;
    int64_t segment_end = buffer.ends_input ? buffer.end : segment_start(sh, segment + 1);
    int64_t chunk_nbytes = s.next_chunk_nbytes;
    Stream* candidate = stream_at(sh, s.candidate);
    // Nothing to look for: the longest chunks at once; but the first ones small while they are to
    // tell how speculation starts (note_true_items).
    if (s.is_true && (!candidate || candidate->dead) && sh.probed)
        chunk_nbytes = TRUE_CHUNK_NBYTES;
    int64_t stop = std::min(s.pos + chunk_nbytes, segment_end);
    if (!s.is_true)
        stop = std::min(stop, s.bound);
    s.next_chunk_nbytes = std::min(2 * s.next_chunk_nbytes, s.is_true ? TRUE_CHUNK_NBYTES : CHUNK_NBYTES);
    return stop;
}

// The chunk is parsed: publishes its items and where the stream stands, and wakes whoever waits
// for them. Returns the stream to run on, or null when it reached the end of the input.
Stream* publish_chunk(Shared& sh, Stream* s, ItemBuffer& items, int64_t from, int64_t reached, int64_t items_end,
                      bool to_the_end)
{
    if (items.nbytes > 0) {
        s->chunks.push_back({s->items_end, items_end, std::move(items)});
        items = ItemBuffer{};
    }
    assert(items_end >= s->items_end);
    s->items_end = items_end;
    s->pos = reached;
    if (to_the_end) {
        s->finished = true;
        leave(sh, *s, false);
        if (s->is_true) {
            sh.parse_done = true;
            sweep_dead(sh);
            sh.work_cv.notify_all();
            sh.buffer_cv.notify_all();
            sh.main_cv.notify_one();
        }
        return nullptr;
    }
    if (s->is_true) {
        note_true_items(sh, *s);
        if (read_wanted(sh, false))
            sh.work_cv.notify_one(); // an idle worker reads ahead
        // Wake the writer once enough is there.
        sh.unannounced_nbytes += items_end - from;
        if (sh.unannounced_nbytes >= ANNOUNCE_NBYTES) {
            sh.unannounced_nbytes = 0;
            sh.main_cv.notify_one();
        }
    }
    return s;
}

void run_streams(Shared& sh, std::unique_lock<std::mutex>& lock, Stream*& s, ItemBuffer& items)
{
    for (;;) {
        if (sh.stopping || sh.parse_done)
            return;
        if (!s) {
            s = take_stream(sh);
            if (!s) {
                // Nothing to parse: the segments ahead of the true stream are read here, so that
                // it does not read them itself where it parses alone.
                if (!read_next_segment(sh, lock, false))
                    sh.work_cv.wait(lock);
                continue;
            }
        }
        Stream* settled = settle(sh, s);
        if (settled != s) {
            // Another stream, or none: a stream handed over to (the tip that had given up, resumed)
            // looks for its link before it parses, or it would parse a chunk of the next segment
            // alongside that segment's own stream (64 KiB of adwaita-d.webp at a time on 2 CPUs).
            s = settled;
            continue;
        }

        int64_t segment = segment_of(sh, s->pos);
        SegmentBuffer* buffer = segment < static_cast<int64_t>(sh.buffers.size()) ? sh.buffers[segment].get() : nullptr;
        if (!buffer) {
            // Segments are read in order, by whichever worker gets to it first. A speculative
            // stream waits while its segment is past the window: make_true wakes it when the
            // window moves.
            if (sh.next_claim > segment || !read_next_segment(sh, lock, s->is_true))
                sh.buffer_cv.wait(lock); // another worker is reading it, or one before it
            continue;
        }
        assert(s->state); // a stream that has given up keeps its state until it is linked or dead
        const InputView view = view_of(*buffer);
        int64_t stop = chunk_stop(sh, *s, *buffer, segment);
        bool to_the_end = buffer->ends_input && stop + FINISH_NBYTES >= buffer->end;
        // Every item of the chunk fits in its room (ITEM_ROOM_NBYTES): no copy on growth.
        if (items.capacity == 0)
            items = take_item_room(sh);
        CompressorState& state = *s->state;
        bool begin = !s->begun;
        s->begun = true;
        int64_t from = s->pos;
        lock.unlock();

        items.nbytes = 0;
        if (begin)
            parse_begin(state, view, from);
        int64_t reached;
        if (to_the_end) {
            parse_finish(state, view, items);
            reached = view.base + view.nbytes;
        } else {
            reached = parse_until(state, view, stop, items);
        }
        int64_t items_end = to_the_end ? reached : reached - pending_literals(state);

        // the room was large enough: reserve_items never made it anew
        assert(items.capacity == sh.item_arena.slot_nbytes);
        // The chunk keeps a copy of its items, of their size, and the room stays with the worker
        // for its next chunk: a chunk that kept the room it was parsed in (70 KiB) took fresh
        // pages for every new one, 100 to 200 page faults a run of a 4.6 MB file on 2 CPUs, at
        // about 4 us each on this machine, where the copy moves 0.15 to 1.05 bytes a byte parsed.
        ItemBuffer kept = items.nbytes > 0 ? copy_items(sh, items) : ItemBuffer{};
        lock.lock();
        s = publish_chunk(sh, s, kept, from, reached, items_end, to_the_end);
    }
}

} // namespace

void worker(Shared& sh)
{
    std::unique_lock<std::mutex> lock(sh.mutex, std::defer_lock);
    Stream* s = nullptr;
    ItemBuffer items;
    try {
        // A thread's first allocation makes its malloc arena, with an mmap and an mprotect that
        // wait behind the other threads' page faults: made here, not under the lock while every
        // other worker waits for it (under the lock it held it 60 to 300 us; made here, the corpus
        // on 10 CPUs took 0.93 to 0.99 of the time in five runs, docs/tuning.md).
        void* volatile first = std::malloc(64);
        std::free(first);
        lock.lock();
        run_streams(sh, lock, s, items);
    } catch (const std::bad_alloc&) {
        // A stream, a chunk's place in its list, or room past the arena: the run stops cleanly.
        if (!lock.owns_lock())
            lock.lock();
        stop(sh, Failure::memory, ENOMEM);
    }
    if (s)
        leave(sh, *s, false);
}

} // namespace parallel
