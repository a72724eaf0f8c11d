// The speculation policy. Stream 0 is true; a stream linked from a true one is true from the link
// on, and so is everything it links to in turn; the last true stream is the tip. A speculative
// stream starts only for a segment after the tip's, at most threads + 2 segments ahead of it;
// only while fewer speculative streams are unconfirmed (started, neither true nor dead yet) than
// a credit that grows by one for each stream that turns true (or that the tip meets while further
// on than it, and so drops) and halves for each one the tip passes without meeting; only while
// the work thrown away so far (streams the tip passed, the overlaps of links) is at most a
// sixteenth of the input decided so far plus two segments; and,
// once two streams in a row have died, not before the tip has gone one segment further, then
// two, four and so on for each further death in a row (a stream that turns true ends the pause).
//
// With more than two threads no speculation starts before the true stream has decided its first
// 8 KiB, which serve as the test of whether parses meet at all: where they end in 16-byte copies
// on boundaries off the segments' grid of 16 (looks_never_meeting), parses may never meet, and
// speculation begins as after three deaths, one stream at a time, until a first stream turns true.
// The test costs no state and no parse of its own. On inputs where streams never link the true
// stream then parses nearly alone; on real files streams link within a few KB and nearly nothing
// is thrown away. Only how much is parsed depends on the policy, never an item.
#include "codec/parallel/speculation.h"

#include <algorithm>
#include <cassert>

#include "codec/parallel/item_walk.h"

namespace parallel {

namespace {

// The true stream's first items that tell whether parses may never meet (looks_never_meeting).
constexpr int64_t PROBE_FROM_NBYTES = 6 << 10;
constexpr int64_t PROBE_NBYTES = 8 << 10;

// Whether the first items of the true stream look like an input on which parses never meet:
// from PROBE_FROM_NBYTES to PROBE_NBYTES every item a copy of 16 bytes, on boundaries that are
// not a multiple of 16 from the start. Every segment starts on a multiple of 16, and where every
// position has a 16-byte match a parse begun there steps by 16 on its own residue for ever.
// Only how much speculation starts depends on the answer, never an item.
bool looks_never_meeting(const Stream& s)
{
    if (s.first_chunk != 0)
        return false; // the writer has freed the first items: long past the test
    ItemCursor at{0, 0, 0};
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

// A stream met the true stream: one more stream may be unconfirmed, a full round after the first
// meeting, and no pause.
void note_meeting(Shared& sh)
{
    sh.speculation_credit = sh.met_once ? std::min(sh.window_segments, sh.speculation_credit + 1) : sh.window_segments;
    sh.met_once = true;
    sh.failures_in_a_row = 0;
    sh.speculation_resumes_at = 0;
}

} // namespace

int64_t speculation_to_start(const Shared& sh)
{
    int64_t tip_segment = segment_of(sh, sh.tip->pos);
    int64_t segment = std::max(sh.next_speculation, tip_segment + 1);
    int64_t allowance = sh.tip->items_end / 16 + 2 * (sh.segment_nbytes + sh.give_up_nbytes);
    bool may = sh.probed && segment <= sh.last_segment &&
               segment <= tip_segment + sh.window_segments &&
               sh.thrown_away <= allowance && sh.unconfirmed < sh.speculation_credit &&
               sh.tip->pos >= sh.speculation_resumes_at && !sh.tip->finished &&
               !sh.parse_done;
    return may ? segment : -1;
}

Stream* start_speculation(Shared& sh, int64_t segment)
{
    CompressorState* state = take_state(sh);
    if (static_cast<int64_t>(sh.streams.size()) <= segment)
        sh.streams.resize(static_cast<size_t>(segment) + 1);
    auto fresh = std::make_unique<Stream>();
    fresh->segment = segment;
    fresh->start = segment_start(sh, segment);
    fresh->pos = fresh->items_end = fresh->start;
    fresh->bound = segment_start(sh, segment + 1) + sh.give_up_nbytes;
    fresh->candidate = segment + 1;
    fresh->running = true;
    fresh->state = state;
    Stream* s = fresh.get();
    sh.streams[segment] = std::move(fresh);
    sh.unconfirmed++;
    sh.next_speculation = segment + 1;
    return s;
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
    if (!s.running)
        drop_stream(sh, s);
}

void absorb(Shared& sh, Stream& s)
{
    assert(!s.is_true && !s.dead);
    s.dead = true;
    sh.unconfirmed--;
    sh.thrown_away += s.pos - s.start;
    note_meeting(sh);
    sh.work_cv.notify_all(); // room for more speculation
    if (!s.running)
        drop_stream(sh, s);
}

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

Stream* make_true(Shared& sh, Stream* s)
{
    for (;;) {
        assert(!s->is_true && !s->dead);
        s->is_true = true;
        sh.unconfirmed--;
        note_meeting(sh);
        if (!s->next)
            break;
        s = s->next;
    }
    sh.tip = s;
    sweep_dead(sh);
    sh.work_cv.notify_all(); // the window of speculation moved
    sh.buffer_cv.notify_all();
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

void note_true_items(Shared& sh, const Stream& s)
{
    if (!sh.probed && (s.items_end >= PROBE_NBYTES || s.finished)) {
        sh.probed = true;
        if (looks_never_meeting(s)) {
            // As if three streams had died: one at a time, after the tip's first two segments,
            // and from the first death on pauses of 4 segments, 8, 16... (on 16 MiB of one byte
            // repeated, 4 streams die where 6 did with a first pause of one segment).
            sh.speculation_credit = 1;
            sh.failures_in_a_row = 3;
            sh.speculation_resumes_at = 2 * sh.segment_nbytes;
        }
        sh.work_cv.notify_all();
    }
    if (speculation_to_start(sh) >= 0)
        sh.work_cv.notify_one();
}

} // namespace parallel
