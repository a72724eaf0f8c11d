// The parse loop: decisions in stretches, the mode machine between them, and the last decisions
// near the end of the input.
//
// At a decision point p with `pending` literals not yet written, the search (match_search.h)
// gives the nearest of the longest matches (L, D); match_becomes_copy says whether it is a copy
// item or p's byte a literal. The decisions run in stretches (decide_stretch) between the points
// where the view ends, the heads must be swept or the mode looked at, so that the loop over the
// bytes checks none of these, and keeps its state in locals.
//
// Near the end of the input, where fewer than 16 bytes are left, the cap is n - p and the last
// starts cannot be entered; those few decisions are made by a plain scan of the reach.
#include "codec/parse.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "codec/item_format.h"
#include "codec/match_search.h"

namespace {

// Mode changes: quick mode counts chain steps; more than STEP_LIMIT over CHECK_NBYTES input bytes
// switches to full mode for FULL_MODE_NBYTES. The corpus averages about one step a byte; the
// inputs built against the quick keys take 10 to 60 (records of 15 fixed bytes and a counter:
// 2.3 MB/s in quick mode alone). A limit of 16 instead of 8 gains the corpus 5% (some stretches
// of perl-pods.txt enter full mode) but leaves random text over 4 letters at 16 MB/s.
// Quick mode switches as soon as its steps pass the limit, so a stretch of full mode can be
// short: 64 KiB instead of 256 KiB took perl-pods.txt from 60 to 66 MB/s (the corpus 93 to 96)
// for about 3% on the inputs that live in full mode; 16 KiB lost those up to 20%. A stretch that
// begins within the first check after the last one is twice as long as that one, up to 1 MiB:
// records of 3 fixed bytes and a counter 44 to 49 MB/s, the corpus unchanged.
// With the lazy levels of full mode, 6 a byte instead of 8 took records of 4 fixed bytes and a
// counter (6.4 steps a byte in quick mode) from 41 to 90 MB/s with the corpus unchanged (96.0 and
// 95.9, best of 5, same run); 4 a byte lost the corpus 5% (magic.mgc 142 to 123, unicode-data.txt
// 86 to 73). After links became positions (qz_microbench and whole process, alternating runs): 5 a
// byte took records of 11 fixed bytes and a counter from 29.9 to 23.8 ms and those of 9 from 25.8
// to 24.5, but the corpus lost 1.4% (unicode-data.txt 7%); 4 a byte lost it 5.7%.
constexpr int CHECK_NBYTES = 1024;
constexpr int64_t STEP_LIMIT = 6 * CHECK_NBYTES;
constexpr int64_t FULL_MODE_NBYTES = 1 << 16;
constexpr int64_t MAX_FULL_MODE_NBYTES = 1 << 20;
constexpr int64_t NEVER = INT64_MIN / 2; // quick_from before any full mode: far in the past

// The item bytes that `decisions` decisions can write: a copy writes 2 bytes for its decision; a
// literal run of k bytes writes k + 1, at most 2 for each of its literal decisions, but up to 15
// of them may have been decided before the stretch; the last run moves MAX_ITEM_LEN bytes.
constexpr size_t max_items_nbytes(int64_t decisions)
{
    return 2 * static_cast<size_t>(decisions) + MAX_ITEM_NBYTES + WIDE_LITERAL_RUN_NBYTES;
}

// Decisions from p while p <= last, where last + 16 is within the view and no start at or past
// next_sweep is entered (last <= next_sweep). Inside a stretch the input goes on for at least 16
// bytes past p, so a copy never reaches the end of the input and a 2-byte match is a copy only
// with nothing pending. Running these without the checks of the outer loop (view end, mode,
// sweep), together with the sweep of only the tables in use, took the corpus from 82 to 88 MB/s
// whole process (random bytes, adwaita-d.webp, from 89 to 118).
//
// The state lives in locals here: every item byte written is a char store, which as far as the
// compiler knows may change anything reachable from the state, so its fields would be reloaded
// after each one. Locals took random bytes (adwaita-d.webp) from 80 to 73 instructions a byte,
// the corpus 4% fewer.
template <bool full>
void decide_stretch(CompressorState& state, const InputView& view, int64_t last, ItemBuffer& items)
{
    MatchIndex& index = state.index;
    ParseState& parse = state.parse;
    int64_t p = parse.decision_point;
    int64_t next_entered = parse.entered;
    int literals = parse.pending;
    const uint8_t* const data = view.data;
    const int64_t base = view.base;
    assert(last + MATCH_CAP <= base + view.nbytes && last <= parse.next_sweep && p - literals >= base);

    const size_t room = max_items_nbytes(last - p + 1);
    uint8_t* out = reserve_items(items, room);
    [[maybe_unused]] uint8_t* const out_limit = out + room;
    // The byte at p becomes a literal; a run of 16 is written at once.
    auto take_literal = [&] {
        p++;
        if (++literals == MAX_ITEM_LEN) {
            out = encode_literal_run_wide(out, data + (p - literals - base), literals);
            literals = 0;
        }
    };
    bool long_first = false;
    // The candidates looked at in this stretch, counted in a local: a field of the index would be
    // reloaded after every item byte written.
    int64_t steps = 0;
    while (p <= last) {
        // Quick mode stops as soon as its steps pass the limit, not only at the check.
        if (!full && index.chain_steps + steps > STEP_LIMIT)
            break;
        // Every start before p has its 16 bytes in the view: enter the ones not yet in.
        enter_starts<full>(index, next_entered, p, data + (next_entered - base));
        next_entered = p;
        const uint8_t* cur = data + (p - base);
        Match m = find_match<full>(index, p, cur, long_first, steps);
        long_first = m.len == MATCH_CAP;
        assert(m.len < MIN_COPY_LEN || (m.dist >= 1 && m.dist <= MAX_DISTANCE && m.dist <= p));
        if (match_becomes_copy(m.len, literals, false)) {
            if (literals > 0)
                out = encode_literal_run_wide(out, cur - literals, literals); // reads up to cur + 15
            literals = 0;
            out = encode_copy(out, m.len, m.dist);
            p += m.len;
        } else {
            take_literal();
            // No pair in reach at the byte just decided: in data that does not repeat, the next
            // bytes are likely the same, and each is decided by the pair table alone here, with
            // its start entered, without the rest of the search.
            while (m.len <= 1 && p <= last) {
                enter_starts<full>(index, next_entered, p, data + (next_entered - base));
                next_entered = p;
                if (pair_distance(index, p, data + (p - base)) <= MAX_DISTANCE)
                    break;
                take_literal();
            }
        }
        // The scratch bytes of a wide literal run stay inside the room reserved.
        assert(out + MAX_ITEM_LEN <= out_limit);
    }
    index.chain_steps += steps;
    index.walk_steps += steps;
    parse.decision_point = p;
    parse.entered = next_entered;
    parse.pending = literals;
    items.nbytes = static_cast<size_t>(out - items.bytes.get());
}

// After a stretch: quick mode looks at its step count, full mode at its end.
void update_mode(CompressorState& state, const InputView& view)
{
    ParseState& parse = state.parse;
    int64_t p = parse.decision_point;
    if (parse.full) {
        if (p > parse.full_until) {
            parse.full = false;
            state.index.chain_steps = 0;
            parse.mode_check = p + CHECK_NBYTES;
            parse.quick_from = p;
        }
    } else if (p > parse.mode_check || state.index.chain_steps > STEP_LIMIT) {
        if (state.index.chain_steps > STEP_LIMIT) {
            // Back in full mode within the first check: the next stretch is twice as long, so
            // that input made against the quick keys pays for few rebuilds.
            bool at_once = p - parse.quick_from <= CHECK_NBYTES;
            parse.full_nbytes = at_once ? std::min(2 * parse.full_nbytes, MAX_FULL_MODE_NBYTES) : FULL_MODE_NBYTES;
            build_other_levels(state.index, view.data, view.base, parse.entered);
            parse.full = true;
            parse.full_until = p + parse.full_nbytes;
        }
        state.index.chain_steps = 0;
        parse.mode_check = p + CHECK_NBYTES;
    }
}

// One decision where fewer than 16 bytes are left and the view ends the input.
void decide_near_end(ParseState& parse, const InputView& view, ItemBuffer& items)
{
    int64_t p = parse.decision_point;
    int64_t end = view.base + view.nbytes;
    const uint8_t* cur = view.data + (p - view.base);
    Match m = scan_match(cur, p, static_cast<int>(end - p));
    uint8_t* out = reserve_items(items, MAX_ITEM_NBYTES + COPY_ITEM_NBYTES);
    if (match_becomes_copy(m.len, parse.pending, p + m.len == end)) {
        if (parse.pending > 0)
            out = encode_literal_run(out, cur - parse.pending, parse.pending);
        parse.pending = 0;
        out = encode_copy(out, m.len, m.dist);
        p += m.len;
    } else {
        p++;
        if (++parse.pending == MAX_ITEM_LEN) {
            out = encode_literal_run(out, cur + 1 - parse.pending, parse.pending);
            parse.pending = 0;
        }
    }
    parse.decision_point = p;
    items.nbytes = static_cast<size_t>(out - items.bytes.get());
}

} // namespace

uint8_t* reserve_items(ItemBuffer& items, size_t extra)
{
    if (items.capacity - items.nbytes < extra) {
        size_t capacity = std::max(2 * items.capacity, items.nbytes + extra);
        auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (items.nbytes > 0)
            std::memcpy(bytes.get(), items.bytes.get(), items.nbytes);
        items.bytes = std::move(bytes);
        items.capacity = capacity;
    }
    return items.bytes.get() + items.nbytes;
}

void parse_begin(CompressorState& state, const InputView& view, int64_t start)
{
    // The hash is drawn once for the state: a parse resumed or begun again on it keeps its draw.
    if (state.index.draw.key == 0)
        draw_hash(state.index);
    // Cleared heads read FAR_BACK back from `start`: out of reach of every start from there on,
    // up to the first sweep. The warm-up starts below link to them, and so out of reach too.
    clear_index(state.index, start);
    ParseState& parse = state.parse;
    parse.decision_point = start;
    parse.pending = 0;
    parse.next_sweep = start + SWEEP_INTERVAL;
    parse.full = false;
    parse.mode_check = start + CHECK_NBYTES;
    parse.full_until = 0;
    parse.quick_from = NEVER;
    parse.full_nbytes = FULL_MODE_NBYTES;

    // The starts in reach of `start` whose 16 bytes the view holds. The first of them has no
    // predecessor in the index, so it is entered as it stands.
    int64_t first = std::max<int64_t>(0, start - MAX_DISTANCE);
    int64_t stop = std::min(start, view.base + view.nbytes - START_NBYTES + 1);
    parse.entered = first;
    if (first < stop) {
        assert(first >= view.base);
        const uint8_t* s = view.data + (first - view.base);
        state.index.pair_head[load16(s)] = static_cast<uint16_t>(first);
        enter_levels<Levels::quick>(state.index, first, s, 0);
        enter_starts<false>(state.index, first + 1, stop, s + 1);
        parse.entered = stop;
    }
}

int64_t parse_until(CompressorState& state, const InputView& view, int64_t stop, ItemBuffer& items)
{
    ParseState& parse = state.parse;
    const int64_t end = view.base + view.nbytes;
    while (parse.decision_point < stop) {
        int64_t p = parse.decision_point;
        if (p + MATCH_CAP <= end) {
            // Every start before p has its 16 bytes in the view.
            if (p > parse.next_sweep) {
                // The heads were last swept SWEEP_INTERVAL starts ago, and no start at or past
                // next_sweep is in yet: enter up to it, then sweep, before a head can wrap.
                assert(parse.entered <= parse.next_sweep);
                const uint8_t* s = view.data + (parse.entered - view.base);
                if (parse.full)
                    enter_starts<true>(state.index, parse.entered, parse.next_sweep, s);
                else
                    enter_starts<false>(state.index, parse.entered, parse.next_sweep, s);
                parse.entered = parse.next_sweep;
                sweep_heads(state.index, parse.next_sweep, parse.full,
                            view.data + (parse.next_sweep - view.base));
                parse.next_sweep += SWEEP_INTERVAL;
            }
            // The stretch ends where the view, the next sweep, the mode check or `stop` says.
            int64_t mode_at = parse.full ? parse.full_until : parse.mode_check;
            int64_t last = std::min({end - MATCH_CAP, parse.next_sweep, mode_at, stop - 1});
            if (parse.full)
                decide_stretch<true>(state, view, last, items);
            else
                decide_stretch<false>(state, view, last, items);
            update_mode(state, view);
            continue;
        }
        // Fewer than 16 bytes in the view: only the end of the input lets the parse go on.
        if (!view.ends_input || p == end)
            break;
        decide_near_end(parse, view, items);
    }
    return parse.decision_point;
}

void parse_finish(CompressorState& state, const InputView& view, ItemBuffer& items)
{
    assert(view.ends_input);
    ParseState& parse = state.parse;
    parse_until(state, view, view.base + view.nbytes, items);
    assert(parse.decision_point == view.base + view.nbytes);
    if (parse.pending > 0) {
        uint8_t* out = reserve_items(items, MAX_ITEM_NBYTES);
        const uint8_t* first = view.data + (parse.decision_point - parse.pending - view.base);
        items.nbytes = static_cast<size_t>(encode_literal_run(out, first, parse.pending) - items.bytes.get());
        parse.pending = 0;
    }
}
