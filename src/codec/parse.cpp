// The parse loop: decisions in stretches, the mode machine between them, and the last decisions
// near the end of the input.
//
// At a decision point p with `pending` literals not yet written, the search (match_search.h)
// gives the nearest of the longest matches (L, D); match_becomes_copy says whether it is a copy
// item or p's byte a literal. The decisions run in stretches (decide_stretch) between the points
// where the view ends, the heads must be swept or the mode looked at, so that the loop over the
// bytes checks none of these, and keeps its state in locals. (Quick mode enters its starts ahead
// of the decisions, thousands at a time, and sweeps the heads as it goes.)
//
// Near the end of the input, where fewer than 16 bytes are left, the cap is n - p and the last
// starts cannot be entered; those few decisions are made by a plain scan of the reach.
#include "codec/parse.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "codec/item_format.h"
#include "codec/match_search.h"

namespace {

// Mode changes: quick mode counts chain steps; more than STEP_LIMIT over CHECK_NBYTES input bytes
// switches to lean mode for LEAN_SPELL_NBYTES, or twice the last spell (up to 1 MiB) when it comes
// back within SOON_BACK_NBYTES. The corpus averages about one step a byte, the inputs built against
// the quick keys 10 to 60. 6 a byte, against 8, took records of 4 fixed bytes and a counter from 41
// to 90 MB/s with the corpus unchanged; 64 KiB spells, against 256 KiB, took perl-pods.txt from 60
// to 66 MB/s (docs/tuning.md, "The mode machine").
constexpr int CHECK_NBYTES = 1024;
constexpr int64_t STEP_LIMIT = 6 * CHECK_NBYTES;
// Quick mode's limit comes down to what the last spell of lean mode cost, counted in steps,
// times STEP_MARGIN, but not below MIN_STEP_LIMIT: where lean mode was cheap, quick mode at a few
// steps a byte is the slower one. The weights are measured: a step (one dependent load) about
// 2.5 ns, a start entered by a catch-up about 1.8 ns, a start kept up in four more levels than
// quick mode keeps about 3.2 ns.
constexpr double CATCH_UP_STEPS = 0.75;
constexpr double KEPT_UP_STEPS = 1.3 / 4;
constexpr double STEP_MARGIN = 2;
constexpr int64_t MIN_STEP_LIMIT = 2 * CHECK_NBYTES;
// Lean mode keeps a key of 3 to 8 up from the first check at which its catch-ups have run above
// what keeping it up costs, about 0.42 entries a byte (in hundredths below), by more than one
// rebuild: the catch-ups of each fill a bucket that drains at that rate, and the key is kept up
// once its bucket holds more than CATCH_UP_EXCESS_LIMIT. A spell of lean mode begins with none
// kept up.
// Each key chosen by its own catch-ups, against all of 3 to 8 at once: the de Bruijn sequence of
// order 6 over 4 letters 0.136 to 0.153 of `lz4 -1`, the rest the same (bench/run.py;
// docs/tuning.md, "Which keys lean mode keeps up").
constexpr int64_t CATCH_UP_DRAIN_HUNDREDTHS = 42;
constexpr int64_t CATCH_UP_EXCESS_LIMIT = MAX_DISTANCE;
// Quick mode leaves shifted walks out for SHIFTED_PAUSE_NBYTES once more than SHIFTED_GIVE_UPS
// of them gave up over a check, 0.0375 a byte (a quarter of a walk's SHIFTED_STEPS): records of 2
// fixed bytes and a random one, where two in three give up, took a third longer with them, while
// the corpus averages 0.04 a byte (docs/tuning.md, "Pausing the shifted walks").
constexpr int64_t SHIFTED_GIVE_UPS = CHECK_NBYTES * 3 / 80;
constexpr int64_t SHIFTED_PAUSE_NBYTES = 16 * CHECK_NBYTES;
constexpr int64_t LEAN_SPELL_NBYTES = 1 << 16;
constexpr int64_t MAX_LEAN_SPELL_NBYTES = 1 << 20;
// Quick mode back for at most SOON_BACK_NBYTES before it gives way again doubles the next spell.
// 16 checks, against one: de Bruijn sequences of orders 10 to 12 over 3 and 4 letters, on which
// quick mode lasted 1 to 23 KiB each time, 3 to 6% faster, the rest the same (in process, paired
// runs; docs/tuning.md, "Lean spells after a short return").
constexpr int64_t SOON_BACK_NBYTES = 16 * CHECK_NBYTES;
constexpr int64_t NEVER = INT64_MIN / 2; // quick_from before any lean mode: far in the past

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
// After a decision of `len` bytes, the key whose chain the next search walks first (find_match),
// or 0: 8 after a copy of 16; in lean mode, after a copy of 4 to 8, its length (measured when keys
// 4 to 8 were kept up; the key is brought up to date first if it is not);
// and where quick mode has paused its shifted walks (text over few letters), 8 after a copy of
// PAUSED_LONG_FIRST_LEN or more too: random text over 2 letters 1.4x faster. Used in every quick
// stretch, that rule cost the corpus 2%.
constexpr int PAUSED_LONG_FIRST_LEN = 11;

// Lean mode, after a copy of 9 to 15 bytes, walks that length's key first too (a level brought up
// on demand), where the lengths repeat and the level is fresh: `repeat_streak` counts up (to
// REPEAT_STREAK_MAX) for each decision that reached the length of the one before, when that was 9
// to 15, and down by 2 for each that did not; the key is walked first at the top of the count,
// and only if the level was brought up within the last REPEAT_FRESH_NBYTES, so that a walk that
// finds nothing costs a few entries, not a catch-up over the reach. A de Bruijn sequence of order
// 12 over 2 letters, 95% of whose copies are 11 bytes, took 0.78 of the time (in process, paired
// runs); from a count of 2, or with the level brought up anywhere within the reach, the
// sequences over 3 letters took 3 to 16% longer (docs/tuning.md, "Lean mode's first key after
// long copies").
constexpr int REPEAT_STREAK_MAX = 4;
constexpr int64_t REPEAT_FRESH_NBYTES = 64;

template <Mode mode, bool quick_shifted>
constexpr int first_key_after(int len)
{
    if (len == MATCH_CAP || (mode == Mode::quick && !quick_shifted && len >= PAUSED_LONG_FIRST_LEN))
        return LONG_KEY;
    if (mode == Mode::lean && len > MIN_KEY && len <= EAGER_MAX_KEY)
        return len;
    return 0;
}

// `quick_shifted`: quick mode tries shifted walks (a stretch of its own where they are paused, so
// that the usual stretch is compiled as if the pause did not exist).
template <Mode mode, bool quick_shifted = mode == Mode::quick>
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
    // Lean mode's set of kept-up levels is known only at run time: its starts are entered through
    // a call.
    [[maybe_unused]] const StartsEntry enter_lean = mode == Mode::quick ? nullptr : starts_entry(kept_levels(index));
    auto enter_up_to = [&](int64_t stop) {
        enter_lean(index, next_entered, stop, data + (next_entered - base));
        next_entered = stop;
    };
    // Quick mode enters the starts ahead of its decisions, ENTER_AHEAD at a time, up to the last
    // whose 16 bytes the view holds, and sweeps the heads on the way, before the start the sweep is
    // due at. Called whenever fewer than 16 starts from p on are in, so that a decision at p finds
    // the links of p and of the starts after it that its shifted walks read.
    const int64_t enter_limit = base + static_cast<int64_t>(view.nbytes) - START_NBYTES + 1;
    auto enter_ahead = [&] {
        const int64_t stop = std::min(next_entered + ENTER_AHEAD, enter_limit);
        while (next_entered < stop) {
            if (next_entered == parse.next_sweep) {
                sweep_heads(index, next_entered, data + (next_entered - base));
                parse.next_sweep += SWEEP_INTERVAL;
            }
            const int64_t upto = std::min(stop, parse.next_sweep);
            enter_quick_starts(index, next_entered, upto, data + (next_entered - base));
            next_entered = upto;
        }
        // p <= last, and last + 16 is within the view: p itself is in.
        assert(next_entered > p);
    };
    // Carried from one stretch to the next within a mode: begun afresh at each of lean mode's
    // checks, it sent one search in 1024 bytes through keys 3 and 4, and their catch-ups were
    // enough for lean mode to keep them up on the de Bruijn sequence (10% slower, qz_microbench).
    int first_key = parse.first_key;
    int repeat_len = parse.repeat_len;
    int repeat_streak = parse.repeat_streak;
    // The candidates looked at in this stretch, counted in a local: a field of the index would be
    // reloaded after every item byte written.
    int64_t steps = 0;
    const int64_t step_budget = parse.step_limit - index.chain_steps; // quick mode's steps left
    int shifted_gave_up = 0;
    while (p <= last) {
        // Quick mode stops as soon as its steps pass the limit, not only at the check.
        if (mode == Mode::quick && steps > step_budget)
            break;
        // Every start before p has its 16 bytes in the view: enter the ones not yet in (quick mode:
        // and those ahead).
        if constexpr (mode == Mode::quick) {
            if (next_entered < p + START_NBYTES)
                enter_ahead();
        } else {
            enter_up_to(p);
        }
        const uint8_t* cur = data + (p - base);
        Match m = find_match<mode, quick_shifted>(index, p, cur, first_key, steps, shifted_gave_up, next_entered);
        first_key = first_key_after<mode, quick_shifted>(m.len);
        if constexpr (mode != Mode::quick) {
            if (repeat_len > 0)
                repeat_streak = m.len >= repeat_len ? std::min(repeat_streak + 1, REPEAT_STREAK_MAX)
                                                    : std::max(repeat_streak - 2, 0);
            repeat_len = m.len > EAGER_MAX_KEY && m.len < MATCH_CAP ? m.len : 0;
            if (repeat_len > 0 && repeat_streak == REPEAT_STREAK_MAX &&
                index.caught_up_to[m.len - MIN_KEY] >= p + m.len - REPEAT_FRESH_NBYTES)
                first_key = m.len;
        }
        assert(m.len < MIN_COPY_LEN || (m.dist >= 1 && m.dist <= MAX_DISTANCE && m.dist <= p));
        if (match_becomes_copy(m.len, literals, false)) {
            if (literals > 0)
                out = encode_literal_run_wide(out, cur - literals, literals); // reads up to cur + 15
            literals = 0;
            out = encode_copy(out, m.len, m.dist);
            p += m.len;
        } else {
            take_literal();
            // In data that does not repeat, the bytes after a literal are likely literals too.
            // Lean mode decides each byte with no pair in reach by the pair table alone, without
            // the rest of the search. Quick mode, after every literal, reads the pair links and
            // key-3 links of the starts entered ahead, 8 a compare (next_search_point), and takes
            // the bytes before the first that needs a search as literals at once; runs of 16 are
            // written in order as they fill. Against the pair links alone, after a literal with no
            // pair in reach (qz_microbench, alternating runs, best of 6, two CPUs): corpus 4%
            // faster, adwaita-d.webp 15 to 19%, git-x86_64.elf 5 to 6%; the key-3 links read
            // after those literals only, 2% slower than after every literal.
            while ((mode == Mode::quick || m.len <= 1) && p <= last) {
                if constexpr (mode == Mode::quick) {
                    if (next_entered < p + START_NBYTES)
                        enter_ahead();
                    const int64_t bound = std::min(last + 1, next_entered);
                    const int64_t paired = next_search_point(index, p, bound, literals);
                    literals += static_cast<int>(paired - p);
                    p = paired;
                    while (literals >= MAX_ITEM_LEN) {
                        out = encode_literal_run_wide(out, data + (p - literals - base), MAX_ITEM_LEN);
                        literals -= MAX_ITEM_LEN;
                    }
                    if (paired < bound)
                        break;
                } else {
                    enter_up_to(p);
                    if (pair_distance(index, p, data + (p - base)) <= MAX_DISTANCE)
                        break;
                    take_literal();
                }
            }
        }
        // The scratch bytes of a wide literal run stay inside the room reserved.
        assert(out + MAX_ITEM_LEN <= out_limit);
    }
    index.chain_steps += steps;
    index.walk_steps += steps;
    parse.shifted_gave_up += shifted_gave_up;
    parse.decision_point = p;
    parse.entered = next_entered;
    parse.pending = literals;
    parse.first_key = first_key;
    parse.repeat_len = repeat_len;
    parse.repeat_streak = repeat_streak;
    items.nbytes = static_cast<size_t>(out - items.bytes.get());
}

// A spell of lean mode begins after quick mode, at decision point p.
void begin_lean_spell(ParseState& parse, MatchIndex& index, const InputView& view, int64_t p)
{
    // Quick mode entered starts ahead of p, which lean mode's heads must not hold: the pair table
    // and the quick levels are built again from the reach, as they stood at p.
    // Those tables are then swept at p, which may be up to ENTER_AHEAD + 16 before the sweep that
    // quick mode made ahead and counted the next one from: the next sweep comes SWEEP_INTERVAL
    // after p at the latest, or a link read up to 4080 bytes after it was written could hold a
    // head swept more than 65535 bytes before and read as in reach.
    if (parse.entered > p) {
        reenter_reach(index, p, view.data + (p - view.base));
        parse.entered = p;
        parse.next_sweep = std::min(parse.next_sweep, p + SWEEP_INTERVAL);
    }
    // Back within SOON_BACK_NBYTES: the next spell is twice as long, so that input made against
    // the quick keys pays for few returns.
    bool soon = p - parse.quick_from <= SOON_BACK_NBYTES;
    parse.lean_spell_nbytes = soon ? std::min(2 * parse.lean_spell_nbytes, MAX_LEAN_SPELL_NBYTES) : LEAN_SPELL_NBYTES;
    begin_on_demand(index, parse.entered);
    parse.mode = Mode::lean;
    parse.first_key = 0;
    parse.repeat_len = 0;
    parse.repeat_streak = 0;
    parse.lean_until = p + parse.lean_spell_nbytes;
    parse.spell_from = p;
    parse.spell_steps = index.walk_steps;
    parse.spell_caught_up = index.caught_up_nbytes;
    parse.kept_up_starts = 0;
    parse.checked_at = p;
    for (int level = 0; level < KEEPABLE_LEVELS; level++) {
        parse.checked_caught_up[level] = index.level_caught_up_nbytes[level];
        parse.catch_up_excess[level] = 0;
    }
}

// The starts since lean mode's last check entered into the levels it chose to keep up, but the
// quick ones (which quick mode keeps up as well).
void count_kept_up(ParseState& parse, const MatchIndex& index, int64_t p)
{
    parse.kept_up_starts += std::popcount(kept_levels(index) & ~QUICK_SET) * (p - parse.checked_at);
    parse.checked_at = p;
}

// The spell of lean mode ends: what it cost a byte, in steps, sets quick mode's limit.
void end_lean_spell(ParseState& parse, MatchIndex& index, const InputView& view)
{
    int64_t p = parse.decision_point;
    count_kept_up(parse, index, p);
    double nbytes = static_cast<double>(p - parse.spell_from);
    double cost = static_cast<double>(index.walk_steps - parse.spell_steps) +
                  CATCH_UP_STEPS * static_cast<double>(index.caught_up_nbytes - parse.spell_caught_up) +
                  KEPT_UP_STEPS * static_cast<double>(parse.kept_up_starts);
    double limit = STEP_MARGIN * CHECK_NBYTES * cost / std::max(nbytes, 1.0);
    parse.step_limit = std::clamp(static_cast<int64_t>(limit), MIN_STEP_LIMIT, STEP_LIMIT);
    keep_quick_levels(index, parse.entered, view.data + (parse.entered - view.base));
    parse.mode = Mode::quick;
    parse.first_key = 0;
    index.chain_steps = 0;
    parse.mode_check = p + CHECK_NBYTES;
    parse.quick_from = p;
}

// Lean mode's check: a level whose catch-ups have run above the cost of keeping it up, by more
// than one rebuild, is kept up from the first start not yet entered on.
void check_catch_ups(ParseState& parse, MatchIndex& index, const InputView& view)
{
    int64_t p = parse.decision_point;
    int64_t checked_nbytes = p - parse.checked_at;
    int64_t drained = CATCH_UP_DRAIN_HUNDREDTHS * checked_nbytes / 100;
    count_kept_up(parse, index, p);
    for (int level = 0; level < KEEPABLE_LEVELS; level++) {
        if (index.caught_up_to[level] == LEVEL_KEPT)
            continue;
        int64_t added = index.level_caught_up_nbytes[level] - parse.checked_caught_up[level];
        parse.checked_caught_up[level] = index.level_caught_up_nbytes[level];
        parse.catch_up_excess[level] = std::max<int64_t>(0, parse.catch_up_excess[level] + added - drained);
        if (parse.catch_up_excess[level] > CATCH_UP_EXCESS_LIMIT) {
            keep_level_up(index, level, parse.entered, view.data + (parse.entered - view.base));
        }
    }
    parse.mode_check = p + CHECK_NBYTES;
}

// After a stretch: quick mode looks at its step count, lean mode at its catch-ups, both at their
// checks; lean mode at its end.
void update_mode(CompressorState& state, const InputView& view)
{
    ParseState& parse = state.parse;
    MatchIndex& index = state.index;
    int64_t p = parse.decision_point;
    switch (parse.mode) {
    case Mode::quick:
        if (p > parse.mode_check || index.chain_steps > parse.step_limit) {
            if (parse.shifted_gave_up > SHIFTED_GIVE_UPS)
                parse.shifted_from = p + SHIFTED_PAUSE_NBYTES;
            parse.shifted_gave_up = 0;
            if (index.chain_steps > parse.step_limit)
                begin_lean_spell(parse, index, view, p);
            index.chain_steps = 0;
            parse.mode_check = p + CHECK_NBYTES;
        }
        break;
    case Mode::lean:
        if (p > parse.lean_until)
            end_lean_spell(parse, index, view);
        else if (p > parse.mode_check)
            check_catch_ups(parse, index, view);
        break;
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
        ItemRoom bytes(std::make_unique_for_overwrite<uint8_t[]>(capacity).release());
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
    parse.mode = Mode::quick;
    parse.first_key = 0;
    parse.repeat_len = 0;
    parse.repeat_streak = 0;
    parse.mode_check = start + CHECK_NBYTES;
    parse.step_limit = STEP_LIMIT;
    parse.shifted_gave_up = 0;
    parse.shifted_from = start;
    parse.lean_until = 0;
    parse.quick_from = NEVER;
    parse.lean_spell_nbytes = LEAN_SPELL_NBYTES;

    // The starts in reach of `start` whose 16 bytes the view holds. The first of them has no
    // predecessor in the index, so it is entered as it stands.
    int64_t first = std::max<int64_t>(0, start - MAX_DISTANCE);
    int64_t stop = std::min(start, view.base + view.nbytes - START_NBYTES + 1);
    parse.entered = first;
    if (first < stop) {
        assert(first >= view.base);
        enter_first_starts(state.index, first, stop, view.data + (first - view.base));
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
                starts_entry(kept_levels(state.index))(state.index, parse.entered, parse.next_sweep, s);
                parse.entered = parse.next_sweep;
                sweep_heads(state.index, parse.next_sweep, view.data + (parse.next_sweep - view.base));
                parse.next_sweep += SWEEP_INTERVAL;
            }
            // The stretch ends where the view, the next sweep, the mode check or `stop` says.
            const LevelSet keepable = KEPT_SETS - 1;
            int64_t mode_at = parse.mode == Mode::quick  ? parse.mode_check
                              : kept_levels(state.index) == keepable ? parse.lean_until
                                                       : std::min(parse.lean_until, parse.mode_check);
            int64_t last = std::min({end - MATCH_CAP, parse.next_sweep, mode_at, stop - 1});
            switch (parse.mode) {
            case Mode::quick:
                if (parse.decision_point >= parse.shifted_from)
                    decide_stretch<Mode::quick>(state, view, last, items);
                else
                    decide_stretch<Mode::quick, false>(state, view, last, items);
                break;
            case Mode::lean:
                decide_stretch<Mode::lean>(state, view, last, items);
                break;
            }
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
