// Walking item boundaries. A stream's boundaries are found by walking the control bytes of its
// items from the segment start; a published chunk never changes, so a cursor stays good across
// publications. Two streams share a boundary where both cursors stand on the same position,
// always moving the one behind: from there on the two make the same items, and the later
// stream's serve (see parallel_compressor.cpp), or the tip's own where it is further on. All of
// it runs with the lock held.
#include "codec/parallel/item_walk.h"

#include <algorithm>
#include <cassert>

#include "codec/parallel/speculation.h"

namespace parallel {

namespace {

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

void link(Shared& sh, Stream& from, Stream& to)
{
    from.next = &to;
    from.link_mine = from.mine;
    from.link_theirs = from.theirs;
    sh.thrown_away += std::max<int64_t>(0, from.pos - to.start);
    // Items past the link are never written.
    int64_t keep = from.link_mine.chunk - from.first_chunk + 1;
    while (keep < static_cast<int64_t>(from.chunks.size()))
        from.chunks.pop_back();
}

} // namespace

// The search moves on to the next segment once `s` has passed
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
                // From here on the two make the same items. A tip further on than the stream it met
                // keeps its own and parses on, rather than hand over to a stream that parses again
                // what the tip has parsed (a stream whose first pages stalled was met 500 KB behind
                // the tip, docs/tuning.md).
                if (&s == sh.tip && !other->next && !other->finished && other->pos < s.pos) {
                    absorb(sh, *other);
                    next_candidate();
                    continue;
                }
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

} // namespace parallel
