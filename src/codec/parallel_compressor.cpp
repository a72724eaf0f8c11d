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
// first byte with a state of its own. Its items go into chunks of at most 16 KiB of input, each
// published when parse_until returns; a published chunk never changes, and a stream's boundaries
// are found by walking the control bytes of its items from the segment start. Past the end of
// its own segment a stream looks for the first boundary it shares with the stream of the segment
// its boundaries are in (its candidate): then it links to it and stops. Its items up to the link
// and the other's from it are the true stream there.
//
// True and speculative. Stream 0 is true. A stream linked from a true one is true from the link
// on, and so is everything it links to in turn; the last true stream is the tip. Only a true
// stream parses without limit. A speculative stream gives up an eighth of a segment past its own
// segment, keeping its state; if the tip links to it later, the thread that ran the tip resumes
// it at once. So the true parse never waits for speculative work: it runs on the thread that ran
// the tip before, goes on from its own state, and takes over a linked stream's items only once
// they are published. If no stream ever links (inputs where every position has a 16-byte match:
// both parses step by 16 on other residues), the tip parses the whole input itself, at the speed
// of one thread.
//
// Bounding the work. Speculation starts only for segments after the tip's and at most threads + 2
// segments ahead of it; only while fewer speculative streams are unconfirmed (started, neither
// true nor dead yet) than a credit that grows by one for each stream that turns true and halves
// for each one the tip passes without linking; only while the work thrown away so far (streams
// the tip passed, the overlaps of links) is at most a sixteenth of the input decided so far plus
// two segments; and, once two streams in a row have died, not before the tip has gone one segment
// further, then two, four and so on for each further death in a row (a stream that turns true
// ends the pause). A link is looked for only in the first 32 KiB of a segment (search_link). And
// with more than two threads no speculation starts before the true stream has decided its first
// 8 KiB: where those end in 16-byte copies on boundaries off the segments' grid of 16
// (looks_never_meeting), parses may never meet, and speculation begins as after two deaths, one
// stream at a time, instead of a first round on every thread, until one turns true. On inputs
// where streams never link the true
// stream then parses nearly alone, walks no other stream's items for most of the input, and the
// run costs well under twice the CPU time of one thread; on real files streams link within a few
// KB and nearly nothing is thrown away.
//
// Threads. `threads` workers parse; the calling thread writes, and reads ahead. Segments are
// read with pread by whichever thread gets to them, several at once, each into a buffer of its
// own that also holds the 4096 bytes before the segment and 64 after it. Those are copied from the
// buffer before when a segment is published, in order, so that every byte is read from the file
// once and every parse sees the same bytes; the first short read ends the input. Each segment's
// CRC is taken by its reader and combined with the others' in order (crc16_combine). The calling
// thread writes the true stream's items as they become known, in order. Reads stay within the
// window of speculation, and buffers, states and item buffers are used again once free, so memory
// does not depend on the input's size: about threads + 5 segments of input, the items of
// threads + 3 streams and up to 2 * threads + 3 parse states. With one thread compress_stream
// runs instead, unchanged.
//
// Errors. A failed read or write stops every worker at its next chunk; all of them are joined
// before the call returns, with the errno in the result. The workers block SIGINT, SIGTERM and
// SIGHUP, so a handler that removes the output runs on the calling thread, the only one that
// writes.
#include "codec/parallel_compressor.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/compressor_state.h"
#include "codec/fast_compressor.h"
#include "codec/item_format.h"
#include "codec/parse.h"
#include "format/crc16.h"

namespace {

constexpr int64_t DEFAULT_SEGMENT_NBYTES = 256 << 10;
constexpr int64_t MIN_PLANNED_SEGMENT_NBYTES = 64 << 10;
constexpr int64_t HISTORY_NBYTES = 4096; // kept before a segment: the reach and the pending literals
// Kept after a segment: a parse told to stop at the segment's end may decide up to 15 bytes past
// it, and each decision looks at the 16 bytes from its position.
constexpr int64_t TAIL_NBYTES = 64;
constexpr int64_t VIEW_SLACK = 64;               // readable past the end of a view
constexpr int64_t CHUNK_NBYTES = 16 << 10;       // input parsed between two publications
constexpr int64_t TRUE_CHUNK_NBYTES = 64 << 10;  // the same for the true stream: fewer stops
// The items of the longest chunk: literal runs of 16 bytes take 17, and the last item may end
// 15 bytes past the stop, or the end of the input FINISH_NBYTES past it.
constexpr size_t ITEM_ROOM_NBYTES = (TRUE_CHUNK_NBYTES + 2 * 64) / MAX_ITEM_LEN * MAX_ITEM_NBYTES + 4 * MAX_ITEM_NBYTES;
constexpr int64_t ANNOUNCE_NBYTES = 256 << 10;   // input of true items that wakes the writer
constexpr int64_t FIRST_CHUNK_NBYTES = 2 << 10;  // the first ones of a stream and of a search
constexpr int EXTRA_WINDOW_SEGMENTS = 2;         // speculation runs up to threads + 2 segments ahead
// A link is looked for in the first 32 KiB of a segment (all of a shorter one): twice the longest
// distance at which real files were measured to meet.
constexpr int64_t LINK_HORIZON_NBYTES = 32 << 10;
// Within this many bytes of the end of the input a parse decides everything that is left.
constexpr int64_t FINISH_NBYTES = 64;
// The true stream's first items that tell whether parses may never meet (looks_never_meeting).
constexpr int64_t PROBE_FROM_NBYTES = 6 << 10;
constexpr int64_t PROBE_NBYTES = 8 << 10;

// Memory of one run, handed out in slots of one size: the pages come in as they are first
// touched, in huge pages where the system gives them (one fault for 2 MiB instead of 512), and
// go back all at once when the run ends. A run asks for at most `nslots`; past them each slot is
// an allocation of its own.
constexpr size_t HUGE_PAGE_NBYTES = 2 << 20;

struct SlotArena {
    void* mapping = nullptr;
    size_t mapping_nbytes = 0;
    uint8_t* base = nullptr;
    size_t slot_nbytes = 0;
    size_t nslots = 0;
    size_t used = 0;
    std::vector<std::unique_ptr<uint8_t[]>> extra;
    SlotArena() = default;
    SlotArena(const SlotArena&) = delete;
    ~SlotArena()
    {
        if (mapping)
            munmap(mapping, mapping_nbytes);
    }
};

// Maps room for `nslots` slots, on a huge-page boundary: the kernel gives the pages one 2 MiB
// page at a time where it can, one fault and a zeroing at memory speed for 512 faults of 4 KiB
// (8 MiB touched page by page took 9.4 ms on this machine, in huge pages 1.0 ms).
void make_arena(SlotArena& arena, size_t slot_nbytes, size_t nslots)
{
    arena.slot_nbytes = (slot_nbytes + 63) / 64 * 64;
    size_t nbytes = (arena.slot_nbytes * nslots + HUGE_PAGE_NBYTES - 1) / HUGE_PAGE_NBYTES * HUGE_PAGE_NBYTES;
    void* at = mmap(nullptr, nbytes + HUGE_PAGE_NBYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return;
    arena.mapping = at;
    arena.mapping_nbytes = nbytes + HUGE_PAGE_NBYTES;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(at) + HUGE_PAGE_NBYTES - 1) & ~(HUGE_PAGE_NBYTES - 1);
    arena.base = reinterpret_cast<uint8_t*>(aligned);
    madvise(arena.base, nbytes, MADV_HUGEPAGE);
    arena.nslots = nslots;
}

// A slot of zero bytes.
uint8_t* take_slot(SlotArena& arena)
{
    if (arena.used < arena.nslots)
        return arena.base + arena.slot_nbytes * arena.used++;
    arena.extra.push_back(std::make_unique<uint8_t[]>(arena.slot_nbytes));
    return arena.extra.back().get();
}

// A segment of the input with the bytes around it that parsing it needs: input bytes
// [base, end) at bytes[0..], then VIEW_SLACK readable bytes.
struct SegmentBuffer {
    int64_t base;
    int64_t end;
    bool ends_input;
    uint16_t read_crc;     // CRC of the bytes this buffer's own read brought, up to the segment's end
    uint8_t* bytes; // room for the longest segment with its history, tail and slack (an arena slot)
};

// The items of one parse_until call: they begin at input position first_pos and their last one
// ends at end_pos. Never changed once published.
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

struct Stream {
    int64_t segment;
    int64_t start;          // first byte of the segment: the parse begins here with nothing pending
    int64_t bound;          // a speculative stream stops once its decision point reaches this
    CompressorState* state = nullptr; // null once linked or dead
    bool begun = false;     // parse_begin has run
    int64_t pos = 0;        // decision point
    int64_t items_end = 0;  // where the last published item ends
    int64_t next_chunk_nbytes = FIRST_CHUNK_NBYTES;
    std::deque<Chunk> chunks;
    int64_t first_chunk = 0; // absolute index of chunks[0]; the writer frees written chunks

    int64_t chunk_segment = -1; // the segment its last chunk was parsed in
    bool running = false;   // a worker is parsing it (or about to)
    bool is_true = false;
    bool dead = false;      // the true stream passed it without linking
    bool finished = false;  // it reached the end of the input

    // The search for a shared boundary with the stream of segment `candidate`.
    int64_t candidate = 0;
    bool mine_ready = false;   // `mine`: this stream's first boundary at or past the candidate's start
    bool theirs_ready = false; // `theirs`: a boundary of the candidate
    ItemCursor mine{};
    ItemCursor theirs{};

    // Once linked: items before `link_mine` are this stream's part, `next` goes on at `link_theirs`.
    Stream* next = nullptr;
    ItemCursor link_mine{};
    ItemCursor link_theirs{};
};

// What the reads of the input have brought so far.
struct Reader {
    int fd;
    int64_t origin;            // file offset of input position 0
    int64_t bytes_in = 0;
    uint16_t crc = 0;          // of the segments published, in order
    int error = 0;
};

// Everything the threads share, under `mutex`.
struct Shared {
    std::mutex mutex;
    std::condition_variable work_cv;   // workers without a stream: speculation may start, or the end
    std::condition_variable buffer_cv; // workers waiting for a segment to be read
    std::condition_variable main_cv;   // the calling thread: true items to write, the end
    int64_t unannounced_nbytes = 0;    // true items published since the calling thread was woken

    int threads = 1;
    int64_t segment_nbytes = DEFAULT_SEGMENT_NBYTES;
    int64_t give_up_nbytes = DEFAULT_SEGMENT_NBYTES / 8; // how far past its segment a speculative stream goes
    int64_t link_horizon = DEFAULT_SEGMENT_NBYTES / 8;   // how far into a segment a link is looked for

    std::vector<std::unique_ptr<SegmentBuffer>> buffers; // by segment; null before it is read and once freed
    Reader reader;
    int64_t next_claim = 0;            // the next segment that a thread may take to read
    int64_t next_read = 0;             // the next segment to publish, once it is read
    std::vector<std::unique_ptr<SegmentBuffer>> reads_done; // read, not published yet
    int64_t last_segment = INT64_MAX;  // known once a read meets the end of the input

    std::vector<std::unique_ptr<Stream>> streams; // by segment; null where none was started or once gone
    int64_t oldest_stream = 0;         // streams before this one are all gone
    int64_t oldest_buffer = 0;         // buffers before this one are all freed
    Stream* tip = nullptr;
    int64_t next_speculation = 1;      // the next segment that may get a speculative stream
    int64_t thrown_away = 0;           // input bytes parsed for nothing, as far as known
    // Speculative streams started and not yet true or dead, and how many may be: one more for
    // each that turns true, half as many after each that dies, between 1 and threads + 2.
    int unconfirmed = 0;
    int speculation_credit = 1;
    // Streams that died in a row, none turning true in between; from the second on, no stream
    // starts until the true stream has gone a segment further, then two, four and so on.
    int failures_in_a_row = 0;
    int64_t speculation_resumes_at = 0; // decision point of the true stream
    // No speculation starts before the true stream has decided its first PROBE_NBYTES, which
    // show whether parses may never meet on the input (looks_never_meeting).
    bool probed = false;
    bool met_once = false;             // a stream has turned true
    std::vector<CompressorState*> spare_states;
    SlotArena state_arena;   // taken under the lock
    SlotArena buffer_arena;
    SlotArena item_arena;
    std::vector<std::unique_ptr<SegmentBuffer>> spare_buffers; // freed ones, used again: no new pages
    std::vector<ItemBuffer> spare_items;

    bool parse_done = false;           // the true stream has reached the end of the input
    bool stopping = false;             // the end, or an error: workers leave
};

int64_t segment_start(const Shared& sh, int64_t segment)
{
    return segment * sh.segment_nbytes;
}

// The segment whose buffer a parse at decision point `pos` uses.
int64_t segment_of(const Shared& sh, int64_t pos)
{
    return std::min(pos / sh.segment_nbytes, sh.last_segment);
}

Stream* stream_at(Shared& sh, int64_t segment)
{
    if (segment < 0 || segment >= static_cast<int64_t>(sh.streams.size()))
        return nullptr;
    return sh.streams[segment].get();
}

// Room for the items of one chunk: a spare, or a new slot of the arena.
ItemBuffer take_item_room(Shared& sh)
{
    if (!sh.spare_items.empty()) {
        ItemBuffer items = std::move(sh.spare_items.back());
        sh.spare_items.pop_back();
        return items;
    }
    ItemBuffer items;
    items.bytes = ItemRoom(take_slot(sh.item_arena), ItemRoomDelete{false});
    items.capacity = sh.item_arena.slot_nbytes;
    return items;
}

// A state from the spares, or a new one from the arena.
CompressorState* take_state(Shared& sh, std::unique_lock<std::mutex>&)
{
    if (sh.spare_states.empty())
        return reinterpret_cast<CompressorState*>(take_slot(sh.state_arena));
    CompressorState* state = sh.spare_states.back();
    sh.spare_states.pop_back();
    return state;
}

// The stream is done with: the room of its chunks serves others.
void drop_stream(Shared& sh, Stream& s)
{
    for (Chunk& chunk : s.chunks)
        sh.spare_items.push_back(std::move(chunk.items));
    sh.streams[s.segment].reset();
}

void give_back_state(Shared& sh, Stream& s)
{
    if (s.state)
        sh.spare_states.push_back(s.state);
    s.state = nullptr;
}

// Moves `at` over the item it stands on (item_format.h reads its lengths from the control byte).
inline void step_item(const uint8_t* items, ItemCursor& at)
{
    uint8_t control = items[at.offset];
    at.offset += static_cast<size_t>(item_nbytes(control));
    at.pos += item_len(control);
}

// Moves `at` over items of `s` until it stands at or past `target`; false when the items published
// end first. The walk inside a chunk is a tight loop over control bytes.
bool advance_to(const Stream& s, ItemCursor& at, int64_t target)
{
    while (at.pos < target) {
        int64_t index = at.chunk - s.first_chunk;
        assert(index >= 0);
        if (index >= static_cast<int64_t>(s.chunks.size()))
            return false;
        const Chunk& chunk = s.chunks[index];
        const uint8_t* items = chunk.items.bytes.get();
        while (at.pos < target && at.offset < chunk.items.nbytes)
            step_item(items, at);
        if (at.offset >= chunk.items.nbytes && at.pos < target) {
            at.chunk++;
            at.offset = 0;
        }
    }
    return true;
}

enum class Walk { met, mine_ended, theirs_ended, passed };

// The published chunk that cursor `at` of `s` stands in, or null past them.
const Chunk* chunk_at(const Stream& s, const ItemCursor& at)
{
    int64_t index = at.chunk - s.first_chunk;
    assert(index >= 0);
    return index < static_cast<int64_t>(s.chunks.size()) ? &s.chunks[index] : nullptr;
}

// Walks the boundaries of two streams in step, always moving the cursor that is behind, until
// both stand on the same position (met), `mine` reaches `end` (passed), or the one behind has no
// more published items. Where parses never meet, the two cursors take turns item by item: the
// inner loop steps them with no call and no chunk lookup while both stay inside their chunks.
Walk walk_to_shared(const Stream& s, ItemCursor& mine, const Stream& other, ItemCursor& theirs, int64_t end)
{
    for (;;) {
        if (mine.pos >= end)
            return Walk::passed;
        if (mine.pos == theirs.pos)
            return Walk::met;
        bool mine_behind = mine.pos < theirs.pos;
        const Stream& behind_stream = mine_behind ? s : other;
        ItemCursor& behind = mine_behind ? mine : theirs;
        int64_t index = behind.chunk - behind_stream.first_chunk;
        assert(index >= 0);
        if (index >= static_cast<int64_t>(behind_stream.chunks.size()))
            return mine_behind ? Walk::mine_ended : Walk::theirs_ended;
        if (behind.offset >= behind_stream.chunks[index].items.nbytes) {
            behind.chunk++;
            behind.offset = 0;
            continue;
        }
        // The one behind has items left in its chunk; step the two in turn while each stays inside
        // its chunk.
        const Chunk* mine_chunk = chunk_at(s, mine);
        const Chunk* theirs_chunk = chunk_at(other, theirs);
        while (mine.pos != theirs.pos && mine.pos < end) {
            if (mine.pos < theirs.pos) {
                if (!mine_chunk || mine.offset >= mine_chunk->items.nbytes)
                    break;
                // a cursor with items left in its chunk stands on one of the chunk's positions
                assert(mine.pos >= mine_chunk->first_pos && mine.pos < mine_chunk->end_pos);
                step_item(mine_chunk->items.bytes.get(), mine);
            } else {
                if (!theirs_chunk || theirs.offset >= theirs_chunk->items.nbytes)
                    break;
                assert(theirs.pos >= theirs_chunk->first_pos && theirs.pos < theirs_chunk->end_pos);
                step_item(theirs_chunk->items.bytes.get(), theirs);
            }
        }
    }
}

// The first boundary of `s` at or past `target`, from the chunks' positions and a walk inside
// one chunk; false when `s` has not published that far.
bool seek(const Stream& s, int64_t target, ItemCursor& at)
{
    if (s.items_end < target)
        return false;
    // The last chunk that begins at or before target (chunks tile the stream's items in order).
    int64_t index = static_cast<int64_t>(s.chunks.size()) - 1;
    while (index > 0 && s.chunks[index].first_pos > target)
        index--;
    if (index < 0 || s.chunks[index].first_pos > target) {
        // target lies before everything still kept: only the stream's own start can be it
        at = {s.first_chunk, 0, s.chunks.empty() ? s.items_end : s.chunks[0].first_pos};
        return true;
    }
    at = {s.first_chunk + index, 0, s.chunks[index].first_pos};
    return advance_to(s, at, target);
}

void mark_dead(Shared& sh, Stream& s)
{
    if (s.dead)
        return;
    s.dead = true;
    sh.unconfirmed--;
    if (s.pos > s.start) {
        sh.thrown_away += s.pos - s.start;
        sh.speculation_credit = std::max(1, sh.speculation_credit / 2);
        int shift = std::min(++sh.failures_in_a_row - 2, 24);
        if (shift >= 0)
            sh.speculation_resumes_at = sh.tip->pos + (sh.segment_nbytes << shift);
    }
    if (!s.running) {
        give_back_state(sh, s);
        drop_stream(sh, s);
    }
}

// Every stream before the tip's candidate that is not true can no longer join the true stream.
void sweep_dead(Shared& sh)
{
    int64_t limit = sh.tip->finished ? static_cast<int64_t>(sh.streams.size()) : sh.tip->candidate;
    int64_t nstreams = static_cast<int64_t>(sh.streams.size());
    while (sh.oldest_stream < nstreams && !sh.streams[sh.oldest_stream])
        sh.oldest_stream++;
    for (int64_t segment = sh.oldest_stream; segment < limit && segment < static_cast<int64_t>(sh.streams.size()); segment++) {
        Stream* s = stream_at(sh, segment);
        if (s && !s->is_true && s != sh.tip)
            mark_dead(sh, *s);
    }
}

// `s` has just become true: everything it links to is true too. Returns the stream the caller
// must run now (the new tip, when it had given up and waits with its state), or null.
Stream* make_true(Shared& sh, Stream* s)
{
    for (;;) {
        assert(!s->is_true && !s->dead);
        s->is_true = true;
        sh.unconfirmed--;
        sh.speculation_credit = std::min(sh.threads + EXTRA_WINDOW_SEGMENTS, sh.speculation_credit + 1);
        // Parses meet on this input after all: a full round.
        if (!sh.met_once)
            sh.speculation_credit = sh.threads + EXTRA_WINDOW_SEGMENTS;
        sh.met_once = true;
        sh.failures_in_a_row = 0;
        sh.speculation_resumes_at = 0;
        if (!s->next)
            break;
        s = s->next;
    }
    sh.tip = s;
    sweep_dead(sh);
    sh.work_cv.notify_all(); // the window of speculation moved
    sh.main_cv.notify_one();
    if (s->finished) {
        sh.parse_done = true;
        return nullptr;
    }
    if (s->running)
        return nullptr; // its worker sees is_true at its bound and goes on
    s->running = true;
    return s;
}

void link(Shared& sh, Stream& from, Stream& to)
{
    from.next = &to;
    from.link_mine = from.mine;
    from.link_theirs = from.theirs;
    sh.thrown_away += std::max<int64_t>(0, from.pos - to.start);
    // Items past the link are never written.
    int64_t keep = from.link_mine.chunk - from.first_chunk + 1;
    while (keep < static_cast<int64_t>(from.chunks.size())) {
        sh.spare_items.push_back(std::move(from.chunks.back().items));
        from.chunks.pop_back();
    }
}

// Looks for the first boundary that `s` shares with its candidate, as far as both have
// published; links when it finds one. The search moves on to the next segment once `s` has passed
// the candidate's first link_horizon bytes, or when there is no candidate and `s` has parsed past
// its segment. Parses that meet at all meet within a few KB of a segment's start on real files;
// past the horizon, walking both item streams would cost the true stream up to a fifth of its
// time on inputs where they never meet, for nothing. Giving up a link changes no item: the true
// stream parses on by itself.
void search_link(Shared& sh, Stream& s)
{
    // On to the next segment's stream; the cursors are sought again from its start.
    auto next_candidate = [&s] {
        s.mine_ready = false;
        s.theirs_ready = false;
        s.candidate++;
    };
    while (!s.next && s.candidate <= sh.last_segment) {
        int64_t candidate_start = segment_start(sh, s.candidate);
        int64_t candidate_end = std::min(segment_start(sh, s.candidate + 1), candidate_start + sh.link_horizon);
        Stream* other = stream_at(sh, s.candidate);
        if (other && other->dead)
            other = nullptr;
        if (!other && &s == sh.tip && s.pos >= candidate_start) {
            next_candidate(); // no stream can start at a segment the tip has reached
            continue;
        }
        if (!s.mine_ready) {
            if (!seek(s, candidate_start, s.mine))
                return;
            s.mine_ready = true;
        }
        if (other) {
            if (!s.theirs_ready) {
                s.theirs = {0, 0, other->start};
                s.theirs_ready = true;
            }
            switch (walk_to_shared(s, s.mine, *other, s.theirs, candidate_end)) {
            case Walk::met:
                link(sh, s, *other);
                return;
            case Walk::mine_ended:
                return;
            case Walk::theirs_ended:
                // The candidate may publish more while it is parsed, or true and waiting to be
                // resumed; otherwise it has given up short of here: nothing to share in this segment.
                if (!other->finished && (other->running || other->is_true))
                    return;
                break;
            case Walk::passed:
                break;
            }
        }
        if (s.mine.pos < candidate_end && s.items_end < candidate_end)
            return; // a candidate may still be started, or s has not got there yet
        next_candidate();
    }
}

// The view of a segment's buffer for a parse.
InputView view_of(const SegmentBuffer& buffer)
{
    return {buffer.bytes, buffer.base, buffer.end - buffer.base, buffer.ends_input};
}

bool read_next_segment(Shared& sh, std::unique_lock<std::mutex>& lock);

// Whether the next segment to read is within the window of speculation.
bool read_wanted(const Shared& sh)
{
    int64_t window_end = segment_of(sh, sh.tip->pos) + sh.threads + EXTRA_WINDOW_SEGMENTS + 1;
    return !sh.stopping && sh.next_claim <= sh.last_segment && sh.next_claim <= window_end;
}

// The next segment a speculative stream may start at, or -1: after the tip's segment, within the
// window, with credit left, and while the work thrown away is within the budget.
int64_t speculation_to_start(const Shared& sh)
{
    int64_t tip_segment = segment_of(sh, sh.tip->pos);
    int64_t segment = std::max(sh.next_speculation, tip_segment + 1);
    int64_t allowance = sh.tip->items_end / 16 + 2 * (sh.segment_nbytes + sh.give_up_nbytes);
    bool may = sh.probed && segment <= sh.last_segment &&
               segment <= tip_segment + sh.threads + EXTRA_WINDOW_SEGMENTS &&
               sh.thrown_away <= allowance && sh.unconfirmed < sh.speculation_credit &&
               sh.tip->pos >= sh.speculation_resumes_at && !sh.tip->finished &&
               !sh.parse_done;
    return may ? segment : -1;
}

int64_t read_fully(int fd, uint8_t* to, int64_t nbytes, int64_t offset);

// Whether the first items of the true stream look like an input on which parses never meet:
// from PROBE_FROM_NBYTES to PROBE_NBYTES every item a copy of 16 bytes, on boundaries that are
// not a multiple of 16 from the start. Every segment starts on a multiple of 16, and where every
// position has a 16-byte match a parse begun there steps by 16 on its own residue for ever.
// Only how much speculation starts depends on the answer, never an item.
bool looks_never_meeting(const Stream& s)
{
    ItemCursor at{s.first_chunk, 0, 0};
    bool seen = false;
    for (const Chunk& chunk : s.chunks) {
        at.offset = 0;
        while (at.offset < chunk.items.nbytes && at.pos < PROBE_NBYTES) {
            uint8_t control = chunk.items.bytes[at.offset];
            if (at.pos >= PROBE_FROM_NBYTES) {
                if (item_len(control) != MAX_ITEM_LEN || !is_copy_control(control) || at.pos % MAX_ITEM_LEN == 0)
                    return false;
                seen = true;
            }
            step_item(chunk.items.bytes.get(), at);
        }
    }
    return seen;
}

// Runs streams until there is nothing to do. Holds the lock except while parsing.
void worker(Shared& sh)
{
    std::unique_lock<std::mutex> lock(sh.mutex);
    Stream* s = nullptr;
    ItemBuffer items;
    for (;;) {
        if (sh.stopping || sh.parse_done) {
            if (s) {
                s->running = false;
                give_back_state(sh, *s);
            }
            return;
        }
        if (!s) {
            // Stream 0 first, then speculation within the window and the budget.
            Stream* first = stream_at(sh, 0);
            if (first && !first->begun && !first->running) {
                s = first;
                s->running = true;
            } else {
                int64_t segment = speculation_to_start(sh);
                if (segment >= 0) {
                    if (sh.spare_states.empty()) {
                        // Make one with the lock let go, then look again: things may have moved.
                        sh.spare_states.push_back(take_state(sh, lock));
                        continue;
                    }
                    if (static_cast<int64_t>(sh.streams.size()) <= segment)
                        sh.streams.resize(static_cast<size_t>(segment) + 1);
                    auto fresh = std::make_unique<Stream>();
                    fresh->segment = segment;
                    fresh->start = segment_start(sh, segment);
                    fresh->pos = fresh->items_end = fresh->start;
                    fresh->bound = segment_start(sh, segment + 1) + sh.give_up_nbytes;
                    fresh->candidate = segment + 1;
                    fresh->running = true;
                    fresh->state = take_state(sh, lock); // a spare: the lock stays
                    s = fresh.get();
                    sh.streams[segment] = std::move(fresh);
                    sh.unconfirmed++;
                    sh.next_speculation = segment + 1;
                }
            }
            if (!s) {
                sh.work_cv.wait(lock);
                continue;
            }
        }

        if (s->segment > sh.last_segment)
            mark_dead(sh, *s); // started before the end of the input was known: there is no such segment
        if (s->dead) {
            s->running = false;
            give_back_state(sh, *s);
            drop_stream(sh, *s);
            s = nullptr;
            continue;
        }
        if (!s->finished) {
            int64_t candidate = s->candidate;
            search_link(sh, *s);
            if (s == sh.tip && s->candidate != candidate)
                sweep_dead(sh); // the true stream can no longer link to what it has passed
        }
        if (s->next) {
            s->running = false;
            give_back_state(sh, *s);
            s = s->is_true ? make_true(sh, s->next) : nullptr;
            continue;
        }
        if (!s->is_true && s->pos >= s->bound) {
            s->running = false; // gives up; keeps its state in case the true stream links to it
            s = nullptr;
            continue;
        }

        int64_t segment = segment_of(sh, s->pos);
        SegmentBuffer* buffer = segment < static_cast<int64_t>(sh.buffers.size()) ? sh.buffers[segment].get() : nullptr;
        if (!buffer) {
            // Segments are read in order, by whichever thread gets to it first; this one is at
            // most a segment past the window, which the reading has reached or soon will.
            if (sh.next_claim > segment || !read_next_segment(sh, lock))
                sh.buffer_cv.wait(lock); // another thread is reading it, or one before it
            continue;
        }
        assert(s->state); // a stream that has given up keeps its state until it is linked or dead
        InputView view = view_of(*buffer);
        // Small chunks where a shared boundary is likely soon: the first ones of a stream (so that
        // the stream before it sees its first boundaries early) and the first ones in each later
        // segment (so that it stops soon after the boundary it shares); 16 KiB otherwise.
        if (segment != s->chunk_segment)
            s->next_chunk_nbytes = FIRST_CHUNK_NBYTES;
        s->chunk_segment = segment;
        // Stop after one chunk, at the end of this buffer's segment, and at the bound.
        int64_t segment_end = buffer->ends_input ? buffer->end : segment_start(sh, segment + 1);
        int64_t chunk_nbytes = s->next_chunk_nbytes;
        Stream* candidate = stream_at(sh, s->candidate);
        if (s->is_true && (!candidate || candidate->dead))
            chunk_nbytes = TRUE_CHUNK_NBYTES; // nothing to look for: the longest chunks at once
        int64_t stop = std::min(s->pos + chunk_nbytes, segment_end);
        if (!s->is_true)
            stop = std::min(stop, s->bound);
        s->next_chunk_nbytes = std::min(2 * s->next_chunk_nbytes, s->is_true ? TRUE_CHUNK_NBYTES : CHUNK_NBYTES);
        bool to_the_end = buffer->ends_input && stop + FINISH_NBYTES >= buffer->end;
        // Every item of the chunk fits in its room (a literal run of 16 takes 17 bytes, and the
        // last item may end 15 bytes past the stop): no copy on growth.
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

        lock.lock();
        if (items.nbytes > 0) {
            s->chunks.push_back({s->items_end, items_end, std::move(items)});
            items = ItemBuffer{};
        }
        assert(items_end >= s->items_end);
        s->items_end = items_end;
        s->pos = reached;
        if (to_the_end) {
            sh.probed = true;
            s->finished = true;
            s->running = false;
            give_back_state(sh, *s);
            if (s->is_true) {
                sh.parse_done = true;
                sweep_dead(sh);
                sh.work_cv.notify_all();
                sh.buffer_cv.notify_all();
                sh.main_cv.notify_one();
            }
            s = nullptr;
        } else if (s->is_true) {
            if (!sh.probed && s->items_end >= PROBE_NBYTES) {
                sh.probed = true;
                if (looks_never_meeting(*s)) {
                    // As if two streams had died: one at a time, after the tip's first segment.
                    sh.speculation_credit = 1;
                    sh.failures_in_a_row = 2;
                    sh.speculation_resumes_at = sh.segment_nbytes;
                }
                sh.work_cv.notify_all();
            }
            // Wake the writer once enough is there, and an idle worker once speculation may go on.
            sh.unannounced_nbytes += items_end - from;
            // The calling thread also reads ahead, so that the true stream finds its next segments
            // read.
            if (sh.unannounced_nbytes >= ANNOUNCE_NBYTES || read_wanted(sh)) {
                sh.unannounced_nbytes = 0;
                sh.main_cv.notify_one();
            }
            if (speculation_to_start(sh) >= 0)
                sh.work_cv.notify_one();
        }
    }
}

// pread until `nbytes` bytes or the end of the file; -1 on a read error.
int64_t read_fully(int fd, uint8_t* to, int64_t nbytes, int64_t offset)
{
    int64_t got = 0;
    while (got < nbytes) {
        ssize_t n = pread(fd, to + got, static_cast<size_t>(nbytes - got), offset + got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Where a segment's own read begins: its first bytes and the history before them come from the
// buffer of the segment before, so that every byte is read from the file once.
int64_t read_start(const Shared& sh, int64_t segment)
{
    return segment == 0 ? 0 : segment_start(sh, segment) + TAIL_NBYTES;
}

// Publishes the segments read, in order: each takes its history and first bytes from the one
// before, adds its CRC to the input's, and the first short read ends the input.
void publish_reads(Shared& sh)
{
    while (sh.next_read <= sh.last_segment && sh.next_read < static_cast<int64_t>(sh.reads_done.size()) &&
           sh.reads_done[sh.next_read]) {
        int64_t segment = sh.next_read;
        std::unique_ptr<SegmentBuffer> buffer = std::move(sh.reads_done[segment]);
        int64_t first = segment_start(sh, segment);
        int64_t from = read_start(sh, segment);
        if (segment > 0) {
            const SegmentBuffer& before = *sh.buffers[segment - 1]; // kept until this one is published
            std::memcpy(buffer->bytes, before.bytes + (buffer->base - before.base),
                        static_cast<size_t>(from - buffer->base));
        }
        int64_t own_end = buffer->ends_input ? buffer->end : segment_start(sh, segment + 1);
        // The segment's own bytes: those it took from the buffer before, then those it read.
        uint16_t head_crc = crc16_update(0, buffer->bytes + (first - buffer->base), static_cast<size_t>(from - first));
        uint16_t own_crc = crc16_combine(head_crc, buffer->read_crc, static_cast<uint64_t>(own_end - from));
        sh.reader.crc = crc16_combine(sh.reader.crc, own_crc, static_cast<uint64_t>(own_end - first));
        sh.reader.bytes_in = buffer->end;
        if (static_cast<int64_t>(sh.buffers.size()) <= segment)
            sh.buffers.resize(static_cast<size_t>(segment) + 1);
        if (buffer->ends_input)
            sh.last_segment = segment;
        sh.buffers[segment] = std::move(buffer);
        sh.next_read = segment + 1;
    }
    // Reads past the end of the input are of no use.
    int64_t nreads = static_cast<int64_t>(sh.reads_done.size());
    for (int64_t segment = std::min(sh.last_segment, nreads - 1) + 1; segment < nreads; segment++)
        if (sh.reads_done[segment])
            sh.spare_buffers.push_back(std::move(sh.reads_done[segment]));
    sh.buffer_cv.notify_all();
}

// Takes the next segment to read, if it is within the window of speculation, and reads it with
// the lock let go; segments are read by whichever threads get to them, several at once. Returns
// false when there was none to take. A read error stops the run.
bool read_next_segment(Shared& sh, std::unique_lock<std::mutex>& lock)
{
    if (!read_wanted(sh))
        return false;
    int64_t segment = sh.next_claim++;
    std::unique_ptr<SegmentBuffer> buffer;
    if (!sh.spare_buffers.empty()) {
        buffer = std::move(sh.spare_buffers.back());
        sh.spare_buffers.pop_back();
    }
    if (!buffer) {
        buffer = std::make_unique<SegmentBuffer>();
        buffer->bytes = take_slot(sh.buffer_arena);
    }
    const Reader& reader = sh.reader;
    lock.unlock();

    buffer->base = std::max<int64_t>(0, segment_start(sh, segment) - HISTORY_NBYTES);
    int64_t from = read_start(sh, segment);
    int64_t wanted_end = segment_start(sh, segment + 1) + TAIL_NBYTES;
    int64_t got = read_fully(reader.fd, buffer->bytes + (from - buffer->base), wanted_end - from, reader.origin + from);
    int error = got < 0 ? (errno ? errno : EIO) : 0;
    if (got >= 0) {
        buffer->end = from + got;
        buffer->ends_input = buffer->end < wanted_end;
        int64_t own_end = buffer->ends_input ? buffer->end : segment_start(sh, segment + 1);
        buffer->read_crc = crc16_update(0, buffer->bytes + (from - buffer->base), static_cast<size_t>(own_end - from));
    }

    lock.lock();
    if (error) {
        if (!sh.reader.error)
            sh.reader.error = error;
        sh.stopping = true;
        sh.work_cv.notify_all();
        sh.buffer_cv.notify_all();
        sh.main_cv.notify_one();
        return true;
    }
    if (static_cast<int64_t>(sh.reads_done.size()) <= segment)
        sh.reads_done.resize(static_cast<size_t>(segment) + 1);
    sh.reads_done[segment] = std::move(buffer);
    publish_reads(sh);
    return true;
}

// Frees the buffers that no stream stands in any more, nor will: every stream that may still
// parse stands at or after `oldest`.
void free_buffers(Shared& sh)
{
    int64_t nstreams = static_cast<int64_t>(sh.streams.size());
    while (sh.oldest_stream < nstreams && !sh.streams[sh.oldest_stream])
        sh.oldest_stream++;
    int64_t oldest = segment_of(sh, sh.tip->pos);
    for (int64_t segment = sh.oldest_stream; segment < nstreams; segment++) {
        const Stream* s = sh.streams[segment].get();
        // A stream that is being parsed holds a view of its buffer, dead or not.
        if (s && (s->running || (!s->dead && !s->next && !s->finished)))
            oldest = std::min(oldest, segment_of(sh, s->pos));
    }
    // The last one published gives the next its history.
    oldest = std::min(oldest, sh.next_read - 1);
    for (; sh.oldest_buffer < oldest && sh.oldest_buffer < static_cast<int64_t>(sh.buffers.size()); sh.oldest_buffer++)
        if (sh.buffers[sh.oldest_buffer])
            sh.spare_buffers.push_back(std::move(sh.buffers[sh.oldest_buffer]));
}

struct Writer {
    FILE* output;
    Stream* stream;    // the true stream being written
    ItemCursor at;     // its next item to write
    int64_t bytes_out = 0;
    int error = 0;
};

// Writes what is known of the true stream and frees what is written; `wrote` says whether there
// was anything (the lock was let go meanwhile). Returns false on a write error. Called with the
// lock held; writes without it.
bool write_items(Shared& sh, Writer& writer, std::unique_lock<std::mutex>& lock, bool& wrote)
{
    for (;;) {
        Stream& s = *writer.stream;
        // This stream's part ends at its link. Before it has one, its items are final only up to
        // where a link could still be found: the search's cursor, or the start of the segment the
        // search is to look in next (whole chunks up to there).
        ItemCursor limit{s.first_chunk + static_cast<int64_t>(s.chunks.size()), 0, s.items_end};
        if (s.next) {
            limit = s.link_mine;
        } else if (!s.finished && s.candidate <= sh.last_segment) {
            if (s.mine_ready) {
                limit = s.mine;
            } else {
                int64_t candidate_start = segment_start(sh, s.candidate);
                for (int64_t index = 0; index < static_cast<int64_t>(s.chunks.size()); index++)
                    if (s.chunks[index].end_pos > candidate_start) {
                        limit = {s.first_chunk + index, 0, s.chunks[index].first_pos};
                        break;
                    }
            }
        }
        if (limit.chunk < writer.at.chunk || (limit.chunk == writer.at.chunk && limit.offset < writer.at.offset))
            limit = writer.at;
        struct Piece {
            const uint8_t* data;
            size_t nbytes;
        };
        std::vector<Piece> pieces;
        for (int64_t chunk = writer.at.chunk; chunk <= limit.chunk; chunk++) {
            int64_t index = chunk - s.first_chunk;
            if (index >= static_cast<int64_t>(s.chunks.size()))
                break;
            const Chunk& c = s.chunks[index];
            size_t from = chunk == writer.at.chunk ? writer.at.offset : 0;
            size_t to = chunk == limit.chunk ? limit.offset : c.items.nbytes;
            if (to > from)
                pieces.push_back({c.items.bytes.get() + from, to - from});
        }
        if (!pieces.empty()) {
            wrote = true;
            lock.unlock();
            bool failed = false;
            for (const Piece& piece : pieces) {
                errno = 0;
                if (std::fwrite(piece.data, 1, piece.nbytes, writer.output) != piece.nbytes) {
                    writer.error = errno ? errno : EIO;
                    failed = true;
                    break;
                }
                writer.bytes_out += static_cast<int64_t>(piece.nbytes);
            }
            lock.lock();
            if (failed)
                return false;
        }
        writer.at = limit;
        if (s.next && writer.at.pos < s.link_mine.pos)
            continue; // it linked while the lock was let go: the rest of its part first
        if (!s.next) {
            // Free written chunks that the search for a link has passed too.
            int64_t needed_from = s.mine_ready ? s.mine.pos : segment_start(sh, s.candidate);
            // (strictly before it: a cursor may stand at the very end of a chunk)
            while (!s.chunks.empty() && s.first_chunk < writer.at.chunk && s.chunks.front().end_pos < needed_from) {
                // Its room serves the next chunks: no new pages for every one.
                sh.spare_items.push_back(std::move(s.chunks.front().items));
                s.chunks.pop_front();
                s.first_chunk++;
            }
            return true;
        }
        // On into the stream it links to; this one is done with.
        Stream* next = s.next;
        writer.at = s.link_theirs;
        writer.stream = next;
        if (!s.running)
            drop_stream(sh, s);
    }
}

StreamResult run_threads(FILE* input, FILE* output, const ParallelPlan& plan)
{
    Shared sh;
    sh.threads = plan.threads;
    sh.speculation_credit = plan.threads + EXTRA_WINDOW_SEGMENTS;
    sh.segment_nbytes = plan.segment_nbytes;
    sh.give_up_nbytes = std::max<int64_t>(plan.segment_nbytes / 8, 1);
    sh.link_horizon = std::min(plan.segment_nbytes, std::max<int64_t>(sh.give_up_nbytes, LINK_HORIZON_NBYTES));
    // With two threads the first round is one stream: not worth a look.
    sh.probed = plan.threads <= 2;

    sh.reader.fd = fileno(input);
    off_t origin = ftello(input);
    sh.reader.origin = origin > 0 ? origin : 0;

    auto first = std::make_unique<Stream>();
    first->segment = 0;
    first->start = first->pos = first->items_end = 0;
    first->bound = INT64_MAX;
    first->candidate = 1;
    first->is_true = true;
    make_arena(sh.state_arena, sizeof(CompressorState), static_cast<size_t>(2 * plan.threads + 4));
    make_arena(sh.buffer_arena, static_cast<size_t>(HISTORY_NBYTES + plan.segment_nbytes + TAIL_NBYTES + VIEW_SLACK),
               static_cast<size_t>(plan.threads + 6));
    make_arena(sh.item_arena, ITEM_ROOM_NBYTES, static_cast<size_t>(24 * (plan.threads + 3)));
    first->state = reinterpret_cast<CompressorState*>(take_slot(sh.state_arena));
    sh.tip = first.get();
    sh.streams.push_back(std::move(first));
    Writer writer{output, sh.tip, {0, 0, 0}};

    // The workers take no signals: a handler that removes the output runs on this thread, which
    // is the only one that writes it.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // Threads are started while the first segments are read, so that the true stream's first
    // bytes are there when its thread begins, and a thread starts every segment read.
    std::vector<std::thread> workers;
    for (int i = 0; i < plan.threads; i++) {
        try {
            workers.emplace_back(worker, std::ref(sh));
        } catch (const std::system_error&) {
            break; // fewer threads: still the same items
        }
        std::unique_lock<std::mutex> lock(sh.mutex);
        read_next_segment(sh, lock);
        if (sh.stopping)
            break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (workers.empty())
        return compress_stream(input, output); // nothing has been read yet
    {
        std::unique_lock<std::mutex> lock(sh.mutex);
        for (;;) {
            bool read_more = read_next_segment(sh, lock);
            if (sh.stopping)
                break;
            bool wrote = false;
            if (!write_items(sh, writer, lock, wrote))
                break;
            free_buffers(sh);
            Stream& w = *writer.stream;
            if (w.finished && !w.next && writer.at.pos >= w.items_end && sh.parse_done)
                break;
            if (!read_more && !wrote)
                sh.main_cv.wait(lock); // nothing changed since the last look: all of it was under the lock
        }
        sh.stopping = true;
        sh.work_cv.notify_all();
        sh.buffer_cv.notify_all();
    }
    for (std::thread& t : workers)
        t.join();
    StreamResult result;
    result.bytes_in = sh.reader.bytes_in;
    result.bytes_out = writer.bytes_out;
    result.crc = sh.reader.crc;
    result.read_error = sh.reader.error;
    result.write_error = writer.error;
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
    int64_t threads = std::max(1, cpus);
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
