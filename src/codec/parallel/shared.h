// The record that the threads of one threaded compression share, its constants, and the pools
// of states and segment buffers that a run makes once and uses again.
//
// One mutex, `Shared::mutex`, guards every field below unless its comment says otherwise. Each
// field says which thread writes it: "workers" (the threads that parse), "reader" (the worker
// that reads a segment), "writer" (the calling thread, which writes the output), or "any"
// (whichever gets there). Bytes that one thread fills with the lock
// let go (a segment buffer while it is read, a chunk's items while they are parsed) are its own
// until it publishes them under the lock; once published they never change, and every other
// thread reads them only under the lock or after it saw them published.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/compressor_state.h"
#include "codec/item_format.h"
#include "codec/parallel/run_memory.h"
#include "codec/parse.h"

namespace parallel {

constexpr int64_t DEFAULT_SEGMENT_NBYTES = 256 << 10;
constexpr int64_t HISTORY_NBYTES = 4096; // kept before a segment: the reach and the pending literals
// Kept after a segment: a parse told to stop at the segment's end may decide up to 15 bytes past
// it, and each decision looks at the 16 bytes from its position.
constexpr int64_t TAIL_NBYTES = 64;
constexpr int64_t VIEW_SLACK = 64;               // readable past the end of a view
// Input parsed between two publications. Against 16 KiB, half the takes of the lock: the 100 MB
// file in 0.94 to 0.98 of the time on 6 and 10 CPUs, the corpus in 0.97 to 1.01 (docs/tuning.md).
constexpr int64_t CHUNK_NBYTES = 32 << 10;
constexpr int64_t TRUE_CHUNK_NBYTES = 64 << 10;  // the same for the true stream: fewer stops
constexpr int64_t FIRST_CHUNK_NBYTES = 2 << 10;  // the first ones of a stream and of a search
// Within this many bytes of the end of the input a parse decides everything that is left.
constexpr int64_t FINISH_NBYTES = 64;
// Room for the items of the longest chunk, as parse_until reserves it: 2 bytes for every decision
// of a stretch (a copy of 2 bytes at every other one at most, but the parse asks for that much
// before it decides), on up to FINISH_NBYTES past the stop at the end of the input, and two items
// more. With only the 17 bytes that 16 literals take, the room grew, by a copy, in every large
// chunk.
constexpr size_t ITEM_ROOM_NBYTES = 2 * (TRUE_CHUNK_NBYTES + FINISH_NBYTES + TAIL_NBYTES) + 4 * MAX_ITEM_NBYTES;

// A segment of the input with the bytes around it that parsing it needs: input bytes
// [base, end) at bytes[0..], then VIEW_SLACK readable bytes. Written by its reader, alone, until
// publish_reads hands it over; read-only from then on.
struct SegmentBuffer {
    int64_t base;
    int64_t end;
    bool ends_input;
    uint16_t read_crc; // CRC of the bytes this buffer's own read brought, up to the segment's end
    uint8_t* bytes;    // a slot of Shared::buffer_arena: the longest segment with its history, tail and slack
};

// The items of one parse_until call: they begin at input position first_pos and their last one
// ends at end_pos. Copied out of its room by the worker that parsed them, with the lock let go,
// into bytes of their own size; never changed once published.
struct Chunk {
    int64_t first_pos;
    int64_t end_pos;
    ItemBuffer items;
};

// An item boundary of a stream: the item that begins at input position pos is at byte `offset` of
// the chunk with absolute index `chunk` (offset may be the chunk's size: the next chunk's start).
struct ItemCursor {
    int64_t chunk;
    size_t offset;
    int64_t pos;
};

// A parse begun at a segment's first byte with a state of its own. Every field is under the lock;
// `state` is used without it by the one worker that has set `running`.
struct Stream {
    int64_t segment;        // set when it is made
    int64_t start;          // first byte of the segment: the parse begins here with nothing pending
    int64_t bound;          // a speculative stream stops once its decision point reaches this
    CompressorState* state = nullptr; // its worker; null once linked, dead or finished
    bool begun = false;     // its worker: parse_begin has run
    int64_t pos = 0;        // its worker: the decision point
    int64_t items_end = 0;  // its worker: where the last published item ends
    int64_t next_chunk_nbytes = FIRST_CHUNK_NBYTES; // its worker
    int64_t chunk_segment = -1; // its worker: the segment its last chunk was parsed in
    std::deque<Chunk> chunks;   // its worker appends; a link drops those past it; the writer frees written ones
    int64_t first_chunk = 0;    // the writer: absolute index of chunks[0]

    bool running = false;   // any: a worker is parsing it (or about to)
    bool is_true = false;   // any worker (make_true)
    // any worker: the true stream passed it without linking (mark_dead), or met it from further on
    // and kept its own items (absorb)
    bool dead = false;
    bool finished = false;  // its worker: it reached the end of the input

    // Its worker: the search for a shared boundary with the stream of segment `candidate`.
    int64_t candidate = 0;
    bool mine_ready = false;   // `mine`: this stream's first boundary at or past the candidate's start
    bool theirs_ready = false; // `theirs`: a boundary of the candidate
    ItemCursor mine{};
    ItemCursor theirs{};

    // Its worker, once linked: items before `link_mine` are this stream's part, `next` goes on at
    // `link_theirs`.
    Stream* next = nullptr;
    ItemCursor link_mine{};
    ItemCursor link_theirs{};
};

// What the reads of the input have brought so far. `fd` and `origin` are set before the threads
// start and never change; the rest is the reader's, as it publishes segments.
struct Reader {
    int fd;
    int64_t origin;            // file offset of input position 0
    int64_t bytes_in = 0;
    uint16_t crc = 0;          // of the segments published, in order
};

// Why a run stopped early; the first cause is kept.
enum class Failure { none, read, write, memory };

// Everything the threads share, under `mutex`.
struct Shared {
    std::mutex mutex;
    std::condition_variable work_cv;   // workers without a stream: speculation may start, or the end
    std::condition_variable buffer_cv; // workers waiting for a segment to be read
    std::condition_variable main_cv;   // the calling thread: true items to write, the end
    int64_t unannounced_nbytes = 0;    // workers: true items published since the calling thread was woken

    // Set before the threads start.
    int threads = 1;
    int window_segments = 1;           // speculation runs up to this many segments ahead of the tip
    int64_t segment_nbytes = DEFAULT_SEGMENT_NBYTES;
    int64_t give_up_nbytes = DEFAULT_SEGMENT_NBYTES / 8; // how far past its segment a speculative stream goes
    int64_t link_horizon = DEFAULT_SEGMENT_NBYTES / 8;   // how far into a segment a link is looked for

    // The reading (segment_reader.h).
    std::vector<std::unique_ptr<SegmentBuffer>> buffers; // reader publishes, any frees; by segment
    Reader reader;
    int64_t next_claim = 0;            // reader: the next segment that a thread may take to read
    int64_t next_read = 0;             // reader: the next segment to publish, once it is read
    std::vector<std::unique_ptr<SegmentBuffer>> reads_done; // reader: read, not published yet
    int64_t last_segment = INT64_MAX;  // reader: known once a read meets the end of the input
    int64_t oldest_buffer = 0;         // any (free_buffers): buffers before this one are all freed

    // The streams (speculation.h); workers, except where a comment says the writer.
    std::vector<std::unique_ptr<Stream>> streams; // by segment; null where none was started or once gone
    int64_t oldest_stream = 0;         // any: streams before this one are all gone
    Stream* tip = nullptr;             // the last true stream
    int64_t next_speculation = 1;      // the next segment that may get a speculative stream
    int64_t thrown_away = 0;           // input bytes parsed for nothing, as far as known
    // Speculative streams started and not yet true or dead, and how many may be: one more for
    // each that turns true, half as many after each that dies, between 1 and threads + 2.
    int unconfirmed = 0;
    int speculation_credit = 1;
    // Streams that died in a row, none turning true in between; from the second on, no stream
    // starts until the true stream has gone a segment further, then two, four and so on.
    int failures_in_a_row = 0;
    int64_t speculation_resumes_at = 0; // a decision point of the true stream
    // No speculation starts before the true stream has decided its first PROBE_NBYTES, which
    // show whether parses may never meet on the input (looks_never_meeting).
    bool probed = false;
    bool met_once = false;             // a stream has turned true

    // The pools of the run (run_memory.h), any thread: made once, used again once free, so that
    // their pages are touched once.
    SlotArena state_arena;
    SlotArena buffer_arena;
    SlotArena item_arena;
    std::vector<CompressorState*> spare_states;
    std::vector<std::unique_ptr<SegmentBuffer>> spare_buffers;
    // The tests' limit on the chunks' copies of their items (copy_items), set before the threads
    // start, and the copies made: atomic, since a worker makes them with the lock let go.
    int64_t item_copy_limit = 0;
    std::atomic<int64_t> item_copies{0};

    bool parse_done = false;           // workers: the true stream has reached the end of the input
    bool stopping = false;             // stop(): the end, or a failure; workers leave
    Failure failure = Failure::none;   // stop(): the first failure, and its errno
    int failure_error = 0;
};

inline int64_t segment_start(const Shared& sh, int64_t segment)
{
    return segment * sh.segment_nbytes;
}

// The segment whose buffer a parse at decision point `pos` uses.
inline int64_t segment_of(const Shared& sh, int64_t pos)
{
    return std::min(pos / sh.segment_nbytes, sh.last_segment);
}

inline Stream* stream_at(Shared& sh, int64_t segment)
{
    if (segment < 0 || segment >= static_cast<int64_t>(sh.streams.size()))
        return nullptr;
    return sh.streams[segment].get();
}

// The one way a run stops: at its end (Failure::none), or at the first failure, whose cause and
// errno are kept. Every worker leaves at its next look at the record, and the calling thread
// stops reading and writing. Called with the lock held.
void stop(Shared& sh, Failure failure, int error);

// Room for the items of a worker's chunks, taken once by each worker: a slot of the arena.
ItemBuffer take_item_room(Shared& sh);

// The items parsed into `room`, in bytes of their own size, for a chunk. Called with the lock let
// go. Throws std::bad_alloc when there is no memory for them.
ItemBuffer copy_items(Shared& sh, const ItemBuffer& room);

// A state from the spares, or a new one from the arena, all zero.
CompressorState* take_state(Shared& sh);

// The state of `s` goes back to the spares.
void give_back_state(Shared& sh, Stream& s);

// The stream is done with: its state goes back to the spares, and its slot is emptied.
void drop_stream(Shared& sh, Stream& s);

// A segment buffer from the spares, or a new one.
std::unique_ptr<SegmentBuffer> take_buffer(Shared& sh);

} // namespace parallel
