// The fast compressor's search: at a decision point p, the nearest of the longest matches.
//
// What has to be found. At each decision point p, with n the input's length, the parse needs L,
// the longest common prefix of input[p..] and input[q..] over the earlier starts
// q = p-4080 .. p-1 (q >= 0), capped at min(16, n - p), and D, the smallest distance p - q among
// the starts that reach L. A candidate may overlap p: its bytes are input bytes like any other.
// The step-by-step reference loop (reference/reference_compressor.h) finds exactly this pair, so
// any search that finds it writes the same stream.
//
// The search, from the shortest key up. The pair table gives the nearest start with L >= 2; if
// there is none the byte is a literal. Then the state (l, D) is the best so far, with
//   invariant A: every start nearer than D matches fewer than l bytes;
// and a walk runs along the chain of the longest key k <= l + 1 that is kept up, looking at starts
// from D on. A start that is not in that bucket differs from p within its first k bytes, so it
// matches at most l bytes; a start in the bucket is rejected by one byte (the one at l) or
// measured with a single 16-byte compare. A start that matches more than l bytes becomes (l, D),
// which keeps A since every start between the old and the new D was looked at. When the walk
// leaves the 4080 bytes of reach, every start farther than D matches at most l bytes: (l, D) is
// the nearest of the longest. After an improvement the walk goes on in the chain of the new key:
// from the new best start itself when that key is at most l (the start matches the key, so it is
// in the bucket, and the nearer part of the bucket holds only shorter matches), or from the
// bucket's head when the key is exactly l + 1; then every real member of the bucket matches more
// than l bytes, so the first one met wins, and an empty bucket ends the search at once.
//
// Two modes. Keeping a chain up costs about 0.7 ns a byte, so quick mode keeps only keys 3 and 8
// and walks a chain to its end when the best length lies between two keys. Inputs made against
// those keys (records of k fixed bytes and one varying byte, random text over a few letters)
// make such walks thousands of steps long. Quick mode counts its steps; when they pass a limit,
// lean mode takes over: it brings the chain of a key up to date only when a search needs it
// (catch_up in match_index.h), so that records, which need one or two keys, pay for those alone.
// Where a key up to 8 is needed so often that catching it up costs more than keeping it up
// (random text over a few letters needs 3 to 8 at most decisions, a de Bruijn sequence of order
// 6 over 4 letters 5 and 6), lean mode keeps that key up from there on; the chains of 9 to 16
// always come up to date on demand. Every walk starts at the head of the chain of exactly l + 1,
// so it meets only hash collisions before it wins or ends. After a spell of lean mode the search
// goes back to quick mode and measures again, against a limit set by what that spell cost
// (parse.cpp). Both modes give the same (L, D); only the time differs.
//
// The cost, for every input. Counted per input byte, in entries (a start written into the pair
// table or one chain), steps (a candidate looked at: one byte compare, sometimes a 16-byte one)
// and hashes; "expected" is over the draw of the hash (match_index.h), for an input fixed before
// the draw, whatever it is. Nothing below cuts a walk short: every bound comes from what is kept
// and where a walk starts.
//  - Pair table: one entry per start, one lookup per decision; exact, no walk.
//  - Quick levels (keys 3 and 8): at most one entry per start each (of a series of repeating
//    starts, one), and one pair link per start. A quick walk only moves back, so it takes at most
//    4080 steps per chain and a search at most 8160. Quick mode stops before the next decision
//    once its steps since the last check pass its limit (at most STEP_LIMIT, 6 a byte over 1024
//    bytes): so it costs at most 6 steps a byte over each check it passes, and a check it fails at
//    most 6144 + 8160 steps.
//  - Mode switch: a failed check is followed by at least 64 KiB of lean mode and costs, besides
//    its at most 6144 + 8160 steps, at most one rebuild of each of keys 3 to 8 when lean mode
//    begins to keep it up, and of keys 3 and 8 when quick mode takes over again (8 x 4080
//    entries, counted with the catch-ups below): at most 0.5 entries or steps a byte over the
//    spell, plus once per input for a last spell cut short by the end. Quick mode has entered
//    up to ENTER_AHEAD + 16 starts past the switch, so lean mode begins by building the pair table
//    and keys 3 and 8 again from the reach (reenter_reach: 65536 + 16384 + 4096 heads cleared and
//    swept, 4080 starts entered) and enters those starts again: about 1.4 more writes a byte over
//    the spell.
//  - Lean mode's kept-up levels (of keys 3 to 8): one entry per start each, six at most.
//  - Levels brought up on demand (keys 9 to 16 in lean mode, and those of 3 to 8 it does not keep
//    up): a catch-up enters each start at most once, so a level used again within 4080 bytes
//    costs at most one entry per byte since its last use; one used after a longer gap, or marked
//    stale by a sweep or by the start of lean mode, is emptied and rebuilt from the 4080 starts in
//    reach (4080 entries and two vector passes over its heads, 4096 of them, 16384 for key 3) once
//    per such gap of at least 4080 bytes or per stale mark (one per 57359 or 65536 bytes). At
//    most about 3.4 entries a byte per level, 27 for keys 9 to 16; in practice a level used that
//    seldom costs less than keeping it up would. A key of 3 to 8 costs at most 0.42 entries a byte
//    over its first rebuild and one check's catch-ups (4080 + 4080 + 1024 entries), or lean mode
//    keeps it up from there on: at most 0.56 a byte over a spell of 64 KiB, 3.4 for the six.
//  - Lean-mode walks: a search walks at most one chain per key length (the lengths
//    only grow), 14 at most, each from its head, and before them, at times, key 16 and the key
//    of the last copy's length from their heads (one of 9 to 15 only where its level was brought
//    up within the last 64 bytes, so that its catch-up enters at most 64 starts). A first key
//    whose walk finds nothing bounds L from above, and the walks after it stop below that key.
//    Before its first true member (a start that matches at least k bytes: it wins, and
//    ends the walk) a walk of key k meets only collisions, starts whose key differs from p's and
//    hashes alike. Each of the at most 4080 starts in reach is one with probability at most
//    2 / 4096, so a walk meets fewer than 2 in expectation, whatever the input: at most
//    16 x (2 + 1) = 48 expected steps and 16 hashes per decision, and there is at most one
//    decision per byte. True matches never make a lean-mode walk long; in
//    quick mode they are what the step limit bounds.
//  - Shifted walks (find_by_shifted_key): at most SHIFTED_STEPS (16) steps and one hash before
//    each walk from a best start in quick mode and each walk of a level brought up on demand:
//    at most 14 x 17 more a decision, counted in quick mode's steps like any other. (Quick mode
//    takes the first FIRST_USUAL_STEPS steps of a walk of key 3 from a best start before its
//    shifted walk, and goes on from there after it: no step is taken twice.)
//  - Sweeps (every 57359 starts): one vector pass over the pair table and the heads in use,
//    less than 0.1 operations a byte; a lazy level in use is brought up to date first (counted
//    above).
//  - Once per parse: parse_begin enters up to 4080 starts, and the last fewer-than-16 decisions
//    scan the reach (at most 15 x 4080 starts of up to 15 bytes each).
// So, per byte, quick mode costs at most 3 entries and 6 steps (over each check it passes), and 3
// hashes (one multiply) and one pair lookup a decision; lean mode at most 1 + 6 + 3.4 + 27
// entries, and in expectation 48 + 56 steps and 30 hashes a decision; the switches 0.5 more, plus
// constants per input. Measured
// (walk_steps, whole input):
// an input aimed at the key-3 buckets of one draw walks 405 candidates a byte under that draw and
// 0.33 under another; with the fixed hash of earlier versions every input could be aimed so.
#pragma once

#include <algorithm>

#include "codec/match_index.h"

struct Match {
    int len;  // GAVE_UP: a walk with a step limit stopped before the candidate at `dist`
    int dist;
};

constexpr int GAVE_UP = -1;

// The level whose chain the search walks when the best match so far has `len` bytes: the one of
// the longest key that is at most len + 1.
template <Mode mode>
inline int level_for(int len)
{
    if constexpr (mode != Mode::quick) {
        return len + 1 - MIN_KEY;
    } else {
        int key = MIN_KEY;
        for (int k : QUICK_KEYS)
            if (k <= len + 1)
                key = k;
        return key - MIN_KEY;
    }
}

// One walk along the chain of `level` from the start `dist` back, with the best match so far of
// `best_len` bytes: the first start met that matches more, or a distance past the reach. A start
// nearer than the best one matches fewer than best_len bytes (invariant A), so it fails the test
// without a test of its own. The level is a constant, so a link is one load at a fixed stride.
// Measuring every candidate with the 16-byte compare, without the test of byte best_len first:
// corpus the same (0.3% slower, qz_microbench).
template <int level>
inline Match walk_chain(MatchIndex& index, const uint8_t* cur, int64_t p, int dist, int best_len, int64_t& steps)
{
    // The walk follows positions: the load of the next link depends on the last one alone, and the
    // distance, which the test and the end of the walk need, is worked out beside it.
    uint16_t pos = static_cast<uint16_t>(p - dist);
    while (dist <= MAX_DISTANCE) {
        // Every link names an older start, so the walk only goes back, and stays within the reach.
        assert(dist >= 1);
        steps++;
        const uint8_t* cand = cur - dist;
        if (cand[best_len] == cur[best_len]) {
            int len = common_prefix16(cur, cand);
            if (len > best_len)
                return {len, dist};
        }
        pos = link_at<level>(index, pos);
        int farther = head_distance(p, pos);
        // A link names an older start, so the distance grows at every step: a link read as
        // nearer than it is (a 16-bit position wrapped) would stop here, not walk in a circle.
        assert(farther > dist);
        dist = farther;
    }
    return {0, dist};
}

// The first `max_steps` candidates of walk_chain: its answer, or GAVE_UP and the distance of the
// first candidate not looked at, from which the walk can go on. Apart from walk_chain, whose loop
// compiled with the count in it made the corpus 2.4% slower.
template <int level, int max_steps>
inline Match walk_chain_start(MatchIndex& index, const uint8_t* cur, int64_t p, int dist, int best_len, int64_t& steps)
{
    uint16_t pos = static_cast<uint16_t>(p - dist);
    for (int looked = 0; dist <= MAX_DISTANCE; looked++) {
        if (looked == max_steps)
            return {GAVE_UP, dist};
        steps++;
        const uint8_t* cand = cur - dist;
        if (cand[best_len] == cur[best_len]) {
            int len = common_prefix16(cur, cand);
            if (len > best_len)
                return {len, dist};
        }
        pos = link_at<level>(index, pos);
        int farther = head_distance(p, pos);
        assert(farther > dist);
        dist = farther;
    }
    return {0, dist};
}

// walk_chain for a level known only at run time: one of the quick levels, or any in lean mode.
template <Mode mode, int level = 0>
inline Match walk_level(MatchIndex& index, int which, const uint8_t* cur, int64_t p, int dist, int best_len,
                        int64_t& steps)
{
    if constexpr (level == LEVELS) {
        return {0, dist}; // not reached
    } else if constexpr (mode == Mode::quick && !is_quick_key(MIN_KEY + level)) {
        return walk_level<mode, level + 1>(index, which, cur, p, dist, best_len, steps);
    } else {
        if (which == level)
            return walk_chain<level>(index, cur, p, dist, best_len, steps);
        return walk_level<mode, level + 1>(index, which, cur, p, dist, best_len, steps);
    }
}

// Candidates a shifted walk (find_by_shifted_key) looks at before it gives up: 16 made the corpus
// 5 to 6% faster than 4, and 32 1% slower than 16 (qz_microbench; docs/tuning.md, "Shifted walks").
constexpr int SHIFTED_STEPS = 16;

// Quick mode, with a best match of 3 to 7 bytes, first looks at this many candidates of the usual
// walk, along key 3 from the best start on, before it tries a shifted walk. The shifted walk begins
// at p's own end of its chain, and on perl-pods.txt 36% of its steps went to candidates nearer than
// the best one, which cannot win; the next starts beyond the best that share p's first 3 bytes
// often settle the search at once: 3 took the corpus 4.0% faster, whole process (docs/tuning.md,
// "Shifted walks").
constexpr int FIRST_USUAL_STEPS = 3;

struct ShiftedAnswer {
    bool known;  // false: the answer must come from the usual walk
    bool walked; // the walk was tried (not a run's key)
    Match match;
};

// With the best match so far (best_len >= key_len bytes, best_dist back), the nearest start that
// matches more than best_len bytes at p, found through the chain of key_len (REQUIRES: up to
// date at p) at p + shift, shift = best_len + 1 - key_len: the key of the bytes of p that end at
// byte best_len. Such a start c shares those bytes, so c + shift is in that chain, at the same
// distance from p + shift as c is from p, and the chain, newest first, meets it before any
// farther one. `from_links` (quick mode, whose starts are entered ahead): the chain begins at the
// link of p + shift, the head as it stood before p + shift was entered, which holds the starts
// from p to p + shift - 1 as well (the first kind of c below, measured like the others), or the
// walk is not tried when p + shift is not entered yet (`entered`).
// The usual walk would instead go through the chain of best_len + 1, which may have to be brought
// up to date first (lean mode), or through the starts that share p's first key_len bytes
// (quick mode), which in records and tables are every record in reach. Two kinds of c are not met
// in the shifted chain:
//  - c + shift not entered yet, at or past p: then c is at most shift back, less than best_len.
//    If best_dist < p - c, the bytes from p - best_dist to p + best_len - 1 repeat at both
//    distances, and, being at least as long as their sum, at their greatest common divisor (Fine
//    and Wilf); so byte best_len of p, equal to the one p - c back, is equal to the one best_dist
//    back too, and the best match would be longer. No such c exists.
//  - c + shift left out of the chain as a start that repeats the one before it (a run of 17
//    equal bytes): then the key is one byte key_len times, and the search does not come here.
// Gives up after SHIFTED_STEPS candidates (chains of starts that share those bytes but not the
// ones before them): the answer then comes from the usual walk.
template <int key_len, bool from_links = false>
inline ShiftedAnswer find_by_shifted_key(MatchIndex& index, int64_t p, const uint8_t* cur, int best_len, int best_dist,
                                         int64_t& steps, int64_t entered = 0)
{
    constexpr int level = key_len - MIN_KEY;
    const int shift = best_len + 1 - key_len;
    const uint8_t* shifted_bytes = cur + shift;
    uint64_t key = load64(shifted_bytes);
    constexpr uint64_t key_mask = ~0ull >> (64 - 8 * (key_len - 1));
    if (((key ^ (key >> 8)) & key_mask) == 0)
        return {false, false, {0, 0}}; // one byte key_len times: its run's inner starts are in no chain
    const int64_t shifted = p + shift;
    uint16_t pos;
    if constexpr (from_links) {
        if (shifted >= entered)
            return {false, false, {0, 0}};
        pos = link_at<level>(index, shifted);
    } else {
        pos = static_cast<uint16_t>(head_table(index, level)[key_hash(index.draw, shifted_bytes, key_len)]);
    }
    int dist = head_distance(shifted, pos);
    for (int looked = 0; dist <= MAX_DISTANCE; looked++) {
        if (looked == SHIFTED_STEPS)
            return {false, true, {0, 0}};
        steps++;
        // Nearer than best_dist a start matches fewer than best_len bytes (invariant A); farther
        // than p, before the input. Such a start is compared with p itself and counts as no
        // match, so that a candidate takes one branch: a test of byte best_len before the compare
        // took two, each mispredicted about a quarter of the time (qz_microbench, alternating
        // runs, best of 6: corpus 3.5% faster, perl-pods.txt 5 to 7%).
        const bool counts = (dist > best_dist) & (dist <= p);
        const uint8_t* cand = cur - (counts ? dist : 0);
        int len = common_prefix16(cur, cand);
        len = counts ? len : 0;
        if (len > best_len)
            return {true, true, {len, dist}};
        pos = link_at<level>(index, pos);
        int farther = head_distance(shifted, pos);
        assert(farther > dist);
        dist = farther;
    }
    return {true, true, {0, dist}};
}

// The nearest start that matches all 16 bytes at p, or a distance past the reach: one walk of
// key 16 from its head. Out of line, so that the search it precedes keeps its registers.
[[gnu::noinline]] inline Match find_longest(MatchIndex& index, int64_t p, const uint8_t* cur, int64_t& steps)
{
    constexpr int LONGEST = LEVELS - 1;
    catch_up(index, LONGEST, p, cur);
    int head = head_distance(p, head_table(index, LONGEST)[key_hash(index.draw, cur, MATCH_CAP)]);
    return walk_chain<LONGEST>(index, cur, p, head, MATCH_CAP - 1, steps);
}

// Whether start q, with `pending` literals before it, needs a search: a byte is a literal at once
// when no start in reach has its pair, or, with literals pending (where a 2-byte match is no
// copy), when none has its first 3 bytes, that is none in its key-3 bucket. The first start of a
// run has no key-3 link of its own; its pair link, one byte back, sends it to the search.
inline bool needs_search(int pair_dist, int key3_dist, int pending)
{
    return pair_dist <= MAX_DISTANCE && (pending == 0 || key3_dist <= MAX_DISTANCE || pair_dist == 1);
}

// The first start from q up to stop (exclusive) that needs a search when the starts before it
// from q on are literals and `pending` literals are pending at q; stop if none. Quick mode only:
// it reads the pair links and the key-3 links. REQUIRES: the starts before stop are entered,
// stop - q < QUICK_SLOTS.
inline int64_t next_search_point(const MatchIndex& index, int64_t q, int64_t stop, int pending)
{
    const uint16_t* key3_link = index.key3_link;
#if defined(__SSE2__)
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i reach = _mm_set1_epi16(MAX_DISTANCE);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    while (stop - q >= 8 && (q & QUICK_MASK) <= QUICK_SLOTS - 8) {
        __m128i pos = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(q)), lanes);
        // The pair links of the 8 starts, the low halves of 32-bit lanes; sign-extended to 32
        // bits, each packs back to itself.
        const uint16_t* pairs = index.pair_and_long_link[q & QUICK_MASK];
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 8));
        __m128i pair = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                                       _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
        __m128i key3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&key3_link[q & QUICK_MASK]));
        __m128i pair_dist = _mm_sub_epi16(pos, pair);
        // A distance of at most MAX_DISTANCE leaves nothing when MAX_DISTANCE is taken off it.
        __m128i pair_in = _mm_cmpeq_epi16(_mm_subs_epu16(pair_dist, reach), zero);
        __m128i key3_in = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(pos, key3), reach), zero);
        // The literals pending at each of the 8 starts, modulo the runs of 16 written as they fill.
        __m128i lane_pending = _mm_and_si128(_mm_add_epi16(_mm_set1_epi16(static_cast<short>(pending)), lanes),
                                             _mm_set1_epi16(MAX_ITEM_LEN - 1));
        __m128i why = _mm_or_si128(_mm_or_si128(key3_in, _mm_cmpeq_epi16(pair_dist, one)),
                                   _mm_cmpeq_epi16(lane_pending, zero));
        unsigned search = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(pair_in, why)));
        if (search)
            return q + (__builtin_ctz(search) >> 1);
        q += 8;
        pending = (pending + 8) % MAX_ITEM_LEN;
    }
#endif
    for (; q < stop; q++, pending = (pending + 1) % MAX_ITEM_LEN)
        if (needs_search(pair_link_distance(index, q), head_distance(q, key3_link[q & QUICK_MASK]), pending))
            return q;
    return stop;
}

// The nearest of the longest matches at p, whose bytes start at `cur`. REQUIRES: the view holds
// the 16 bytes from p and the 4080 before it, and every start in reach before p is entered. A
// result of length 0 or 1 is a literal. `first_key`: a key whose chain to walk first, from its head
// (0: none; one kept up in `mode`), as the decision before suggests. The
// candidates looked at are added to `steps`. `quick_shifted`: quick mode tries shifted walks
// (find_by_shifted_key) before its walks from a best start; those that give up are added to
// `shifted_gave_up`.
// Quick mode reads the heads of p's buckets from the links of p, and its pair from the pair link
// (match_index.h): the starts before `entered`, p among them, are in, some past p too.
// A start that repeats the one before it has no links of its own to read (inside a run its links
// are not written, and the last one of a series links past the series), and needs none: the
// start one byte back matches all 16 bytes, at the nearest distance there is.
// Inlined into the parse loop whatever its size: a call per decision cost random text over 4
// letters 4% of its instructions.
template <Mode mode, bool quick_shifted>
[[gnu::always_inline]] inline Match find_match(MatchIndex& index, int64_t p, const uint8_t* cur, int first_key,
                                               int64_t& steps, int& shifted_gave_up, int64_t entered)
{
    if constexpr (mode == Mode::quick) {
        assert(p < entered);
        if (repeats_previous_start(p, cur))
            return {MATCH_CAP, 1};
    }
    if constexpr (mode != Mode::quick) {
        // Where searches keep finding 16 bytes by way of a lazy level, lean mode first asks the
        // chain of key 16 for the nearest start that matches all 16 bytes: if there is one it is
        // the answer, in one walk, and the lazy levels between are not needed at all; if not, the
        // search runs as usual. `long_streak` counts up (to 4) for each such search and each probe
        // that finds 16, down by 2 for each probe that does not; it probes from 2. Records of 14
        // fixed bytes and a counter went from 203 to 97 instructions a byte (callgrind;
        // docs/tuning.md, "Probing key 16").
        if (index.long_streak >= 2) {
            Match longest = find_longest(index, p, cur, steps);
            if (longest.dist <= MAX_DISTANCE) {
                index.long_streak = std::min(index.long_streak + 1, 4);
                return longest;
            }
            index.long_streak -= 2;
        }
    }
    [[maybe_unused]] bool used_lazy = false; // lean mode: a level brought up on demand was walked
    const uint64_t product = key_product(index.draw, cur); // the start of every hash of p's keys
    int best_len = 2;
    int best_dist = 0;
    Match found{0, MAX_DISTANCE + 1};
    int below = MATCH_CAP + 1; // L < below: known from walks that found nothing
    if (first_key > 0) {
        // The next match is often as long as the last: the walk of key k from its head, from a
        // best of k - 1 bytes at no distance (for which invariant A holds trivially), finds the
        // nearest start that matches k bytes or more, and so skips the pair table and the shorter
        // keys. If there is none the search begins as usual. Key 8 after a copy of 16: the corpus
        // 4% faster, no file slower (docs/tuning.md, "The first key of a search").
        int level = first_key - MIN_KEY;
        int dist;
        if constexpr (mode != Mode::quick) {
            catch_up(index, level, p, cur);
            dist = head_distance(p, head_table(index, level)[key_hash(index.draw, product, cur, first_key)]);
        } else {
            dist = head_distance(p, link_at<LONG_LEVEL>(index, p));
        }
        found = walk_level<mode>(index, level, cur, p, dist, first_key - 1, steps);
        // None matches first_key bytes: L < first_key, so the usual search below ends once its
        // best has first_key - 1 bytes, without walking first_key's chain a second time.
        if (found.dist > MAX_DISTANCE)
            below = first_key;
    }
    if (found.dist > MAX_DISTANCE) {
        if constexpr (mode == Mode::quick)
            best_dist = pair_link_distance(index, p);
        else
            best_dist = pair_distance(index, p, cur);
        if (best_dist <= MAX_DISTANCE) {
            int dist;
            if constexpr (mode != Mode::quick) {
                catch_up(index, 0, p, cur);
                dist = head_distance(p, head_table(index, 0)[key_hash(index.draw, product, cur, MIN_KEY)]);
            } else {
                dist = head_distance(p, link_at<0>(index, p));
            }
            found = walk_level<mode>(index, 0, cur, p, dist, best_len, steps);
        } else {
            best_len = 1; // no pair in reach: a literal
        }
    }
    while (found.dist <= MAX_DISTANCE) {
        best_len = found.len;
        best_dist = found.dist;
        assert(best_len < below);
        if (best_len == MATCH_CAP || best_len + 1 == below)
            break;
        int level = level_for<mode>(best_len);
        int dist;
        if (MIN_KEY + level == best_len + 1) {
            if constexpr (mode != Mode::quick) {
                if (index.caught_up_to[level] != LEVEL_KEPT) {
                    used_lazy = true;
                    if (best_len >= LONG_KEY) {
                        catch_up(index, LONG_LEVEL, p, cur);
                        ShiftedAnswer answer = find_by_shifted_key<LONG_KEY>(index, p, cur, best_len, best_dist, steps);
                        if (answer.known) {
                            found = answer.match;
                            continue;
                        }
                    }
                    catch_up(index, level, p, cur);
                }
            }
            if constexpr (mode == Mode::quick)
                dist = head_distance(p, link_at<LONG_LEVEL>(index, p)); // the one level of key l + 1
            else
                dist = head_distance(p, head_table(index, level)[key_hash(index.draw, product, cur, best_len + 1)]);
        } else {
            int usual_from = 0; // a usual walk already begun: where it goes on
            if constexpr (mode == Mode::quick) {
                if (best_len < LONG_KEY) {
                    LinkColumn key3 = link_column(index, 0);
                    int next = head_distance(p, key3.first[((p - best_dist) & key3.mask) * key3.stride]);
                    Match first = walk_chain_start<0, FIRST_USUAL_STEPS>(index, cur, p, next, best_len, steps);
                    if (first.len != GAVE_UP) {
                        found = first;
                        continue;
                    }
                    usual_from = first.dist;
                }
                if constexpr (quick_shifted) {
                    ShiftedAnswer answer =
                        best_len >= LONG_KEY
                            ? find_by_shifted_key<LONG_KEY, true>(index, p, cur, best_len, best_dist, steps, entered)
                            : find_by_shifted_key<MIN_KEY, true>(index, p, cur, best_len, best_dist, steps, entered);
                    if (answer.known) {
                        found = answer.match;
                        continue;
                    }
                    shifted_gave_up += answer.walked;
                }
            }
            LinkColumn links = link_column(index, level);
            dist = usual_from > 0 ? usual_from : head_distance(p, links.first[((p - best_dist) & links.mask) * links.stride]);
        }
        // Invariant A holds for (best_len, best_dist); the walk looks at the starts of this
        // level's bucket from `dist` on, the nearer ones being done or known to be shorter.
        found = walk_level<mode>(index, level, cur, p, dist, best_len, steps);
    }
    if constexpr (mode != Mode::quick)
        if (best_len == MATCH_CAP && used_lazy)
            index.long_streak = std::min(index.long_streak + 1, 4);
    return {best_len, best_dist};
}

// The same result by looking at every start in reach, with the cap `limit` (< 16) that the end of
// the input sets; used for the last decisions only. `cur` holds the bytes from p, with the reach
// before it.
inline Match scan_match(const uint8_t* cur, int64_t p, int limit)
{
    Match best{0, 0};
    for (int dist = 1; dist <= MAX_DISTANCE && dist <= p; dist++) {
        const uint8_t* cand = cur - dist;
        int len = 0;
        while (len < limit && cand[len] == cur[len])
            len++;
        if (len > best.len)
            best = {len, dist};
    }
    return best;
}
