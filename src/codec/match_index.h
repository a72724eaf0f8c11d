// The fast compressor's index of earlier starts, and its upkeep.
//
// Every start q whose 16 bytes are in the input view is entered, in order, into
//  - `pair_head`: for each of the 65536 byte pairs, its latest start (exact, no hashing);
//  - hash chains, one per key length k from 3 to 16 (level k - 3): `head` gives the latest start
//    whose first k bytes hash to a bucket, a link from each start the previous start in the same
//    bucket. Chains run newest first, so a walk meets candidates nearest first.
// Positions count by their low 16 bits (heads and links hold position & 0xFFFF, a link sits in
// slot q & 4095), which halves the links and the pair table (the heads of the chains keep them in
// 32-bit words: Head); `sweep_heads` keeps every head either in reach or plainly out of it, and so
// every link, which is a head's value at the time its start was entered.
// Links hold positions rather than distances so that a walk's next load depends on nothing but
// the last one (an `and` and a load a step, against a subtract, an `and`, a load and an add):
// corpus 4% faster, magic.mgc 18%, an input aimed at one draw's key-3 buckets 32%.
//
// Quick mode keeps up only the levels of QUICK_KEYS, and enters starts ahead of its decisions,
// up to ENTER_AHEAD at a time (enter_quick_starts), in one loop of its own instead of a few starts
// after each copy. A decision at p then reads no head: a start's link is the head of its bucket as
// it stood just before the start was entered, so the links of p name the nearest start before p
// in each of p's buckets, and `pair_link` does the same for its pair. Against entering the starts
// a copy covers after each copy (qz_microbench, alternating runs, best of 6, two CPUs): the corpus
// 8.5% faster (perl-pods.txt and git-x86_64.elf 11 to 14%, magic.mgc 14%), adwaita-d.webp 10%
// slower.
//
// Lean mode keeps up, of the keys up to EAGER_MAX_KEY, those its searches keep asking for, and
// brings every other level up to date when a search needs it (match_search.h says why and what
// each costs, parse.cpp when). The buckets come from a hash whose multipliers each state draws
// from the operating system's random source (key_hash.h), so that no input can be made to crowd one
// bucket.
//
// Runs. A start whose 16 bytes equal those of the start just before it makes that older start
// useless: the two match every later decision point alike, and the newer one is nearer. So such an
// older start is taken out of every chain (it is the head of each of its buckets, having been
// entered last), and a long run costs no chain walk. Of a series of such starts only the last is
// entered, once.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "codec/byte_scan.h"
#include "codec/item_format.h"
#include "codec/key_hash.h"

constexpr int MATCH_CAP = MAX_ITEM_LEN; // 16: no match is measured longer
constexpr int START_NBYTES = MATCH_CAP; // a start is entered once its 16 bytes are in the view

// One hash chain for every key length from 3 to 16, level = key length - 3.
constexpr int LEVELS = MATCH_CAP - MIN_KEY + 1; // 14
// Quick mode keeps up keys 3 and 8: of the sets measured, {3, 8} was the fastest on the corpus
// (86 MB/s against 80 for {3, 8, 16}, in process; docs/tuning.md, "Quick keys").
constexpr int QUICK_KEYS[] = {3, 8};
constexpr int QUICK_LEVELS = sizeof QUICK_KEYS / sizeof QUICK_KEYS[0];
// The longest quick key: its chain is kept up in quick mode, and brought up to date in lean mode
// before a shifted walk (find_by_shifted_key) if lean mode does not keep it up.
constexpr int LONG_KEY = QUICK_KEYS[QUICK_LEVELS - 1];
constexpr int LONG_LEVEL = LONG_KEY - MIN_KEY;
// Lean mode may keep the keys up to EAGER_MAX_KEY up at every start, and brings each longer one up
// to date only when a search needs its chain (catch_up): records of k fixed bytes and a counter use
// two levels, 3 and k + 1, and random text over 4 letters seldom goes past 8. Against every level
// kept up, records of 15 fixed bytes and a counter went from 30 to 23 ms for 2 MiB (whole
// process; docs/tuning.md, "Levels kept up and levels on demand").
constexpr int EAGER_MAX_KEY = 8;
constexpr int level_hash_size(int level)
{
    return 1 << key_hash_bits(MIN_KEY + level);
}

// The heads of every level lie in one array, level after level: where those of `level` begin.
constexpr int head_offset(int level)
{
    return level == 0 ? 0 : level_hash_size(0) + (level - 1) * HASH_SIZE;
}

constexpr int HEADS_SIZE = head_offset(LEVELS);
constexpr int PAIR_TABLE_SIZE = 1 << 16;
constexpr int SLOTS = 4096; // links are kept for the last 4096 starts, slot q & SLOT_MASK
constexpr int SLOT_MASK = SLOTS - 1;
static_assert(SLOTS > MAX_DISTANCE, "a start in reach must not share its slot with a newer one");
// Quick mode enters the starts up to ENTER_AHEAD past the 16 after a decision point, so its links
// and the pair links are kept for the reach and that span ahead: slot q & QUICK_MASK. 4064
// against 1024: the corpus 0 to 4% faster (qz_microbench; docs/tuning.md, "Entering ahead").
constexpr int ENTER_AHEAD = 4064;
constexpr int QUICK_SLOTS = 8192;
constexpr int QUICK_MASK = QUICK_SLOTS - 1;
constexpr int PAIR_LINK = 0; // the two links of a start in pair_and_long_link
constexpr int LONG_LINK = 1;
static_assert(QUICK_SLOTS > MAX_DISTANCE + START_NBYTES + ENTER_AHEAD,
              "a start in reach must not share its slot with one entered ahead");

constexpr bool is_quick_key(int key)
{
    for (int k : QUICK_KEYS)
        if (k == key)
            return true;
    return false;
}

constexpr bool is_lazy_key(int key)
{
    return !is_quick_key(key) && key > EAGER_MAX_KEY;
}

constexpr int count_lazy_levels()
{
    int n = 0;
    for (int key = MIN_KEY; key <= MATCH_CAP; key++)
        n += is_lazy_key(key);
    return n;
}
constexpr int LAZY_LEVELS = count_lazy_levels();
constexpr int OTHER_LEVELS = LEVELS - QUICK_LEVELS - LAZY_LEVELS;

// A level brought up to date on demand whose chain holds no start in reach.
constexpr int64_t LEVEL_STALE = INT64_MIN / 2;
// A level that every start is entered into as it comes: never behind.
constexpr int64_t LEVEL_KEPT = INT64_MAX / 2;

// How the index is searched (parse.cpp chooses):
//  - quick: the quick levels are kept up at every start, and the search walks them alone
//    (level_for);
//  - lean: the levels of a chosen set of keys up to EAGER_MAX_KEY are kept up at every start,
//    every other level is brought up to date when a search needs it (catch_up), and the search
//    walks from the head of exactly the next length.
enum class Mode { quick, lean };

// Levels, one bit each (bit `level`); the levels kept up at every start are such a set.
using LevelSet = unsigned;
// Lean mode chooses its kept-up levels among the first KEEPABLE_LEVELS (keys 3 to EAGER_MAX_KEY).
constexpr int KEEPABLE_LEVELS = EAGER_MAX_KEY - MIN_KEY + 1;
constexpr int KEPT_SETS = 1 << KEEPABLE_LEVELS;

constexpr bool in_set(LevelSet set, int level)
{
    return (set >> level & 1) != 0;
}

// Every head in use is rewritten at least this often, so that a 16-bit position never wraps onto
// a start that is in reach (see sweep_heads). The sweep runs before start `next_sweep` is entered.
// A link keeps a head's value for as long as its start is in reach, up to MAX_DISTANCE after the
// head was read, hence the third bound.
constexpr uint16_t FAR_BACK = MAX_DISTANCE + 16; // a swept head reads as at least this far back
constexpr int SWEEP_INTERVAL = 65535 - FAR_BACK - MAX_DISTANCE;
static_assert(MAX_DISTANCE < FAR_BACK && MAX_DISTANCE + SWEEP_INTERVAL < 65536 &&
              FAR_BACK + SWEEP_INTERVAL + MAX_DISTANCE < 65536);

// A head of a hash chain: a start, of which the low 16 bits count (head_distance), kept in a word
// of 32: against 16-bit words, the corpus 3.6% faster (qz_microbench; docs/tuning.md, "Heads").
// A state holds 545 KiB.
using Head = uint32_t;

struct MatchIndex {
    HashDraw draw;
    uint16_t pair_head[PAIR_TABLE_SIZE];
    Head heads[HEADS_SIZE]; // for each level, the latest start of each bucket (head_table)
    // Links of the quick levels lie apart from the others, so that quick mode writes them in
    // order; those of the other levels lie slot by slot, so that lean mode, keeping them up,
    // writes all the links of a start into one or two cache lines: against level by level for
    // all, the corpus 3% faster (docs/tuning.md, "Where the links lie").
    // Key 3's links are alone, since its walks are the most frequent; key 8's lie beside the pair
    // links, slot by slot, so that quick mode writes both with one store. The pair link, written
    // in quick mode, is `pair_head` of the start's pair as it stood before the start was entered,
    // so the nearest start before it with the same first two bytes; in a run, the first start of
    // each series of repeating ones links to the start before it.
    uint16_t key3_link[QUICK_SLOTS];
    uint16_t pair_and_long_link[QUICK_SLOTS][2]; // [PAIR_LINK] and key 8's [LONG_LINK]
    uint16_t other_link[SLOTS][OTHER_LEVELS];
    // The lazy levels, level by level, as each is brought up to date on its own.
    uint16_t lazy_link[LAZY_LEVELS][SLOTS];
    // For a level brought up to date on demand: the starts before caught_up_to[level] are in
    // it, or none in reach (LEVEL_STALE). LEVEL_KEPT: every start is entered as it comes.
    int64_t caught_up_to[LEVELS];
    int64_t caught_up_nbytes;                // starts entered by catch-ups since the parse began
    int64_t level_caught_up_nbytes[LEVELS]; // of them, into each level
    int64_t chain_steps; // candidates looked at since quick mode last looked at its count
    int64_t walk_steps;  // candidates looked at since the parse began (for tests and benchmarks)
    int long_streak;     // lean mode: searches in a row that found 16 bytes (match_search.h)
};

// Where the links of a level are: the first one and the step from slot to slot.
struct LinkColumn {
    uint16_t* first;
    int stride;
    int mask; // of the slot
};

// The three kinds of level, by where their links lie: quick (kept up in quick mode), other (keys
// up to EAGER_MAX_KEY that lean mode may keep up), lazy (always brought up on demand).
enum class LevelKind { quick, other, lazy };

constexpr LevelKind kind_of(int level)
{
    return is_quick_key(MIN_KEY + level) ? LevelKind::quick
                                         : is_lazy_key(MIN_KEY + level) ? LevelKind::lazy : LevelKind::other;
}

// The place of `level` among the levels of its kind.
constexpr int rank_of(int level)
{
    int rank = 0;
    for (int l = 0; l < level; l++)
        if (kind_of(l) == kind_of(level))
            rank++;
    return rank;
}

struct LevelRanks {
    int of[LEVELS];
};

constexpr LevelRanks level_ranks()
{
    LevelRanks ranks{};
    for (int level = 0; level < LEVELS; level++)
        ranks.of[level] = rank_of(level);
    return ranks;
}

inline constexpr LevelRanks LEVEL_RANKS = level_ranks();

constexpr int rank_among(int level)
{
    return LEVEL_RANKS.of[level];
}

constexpr LevelSet quick_set()
{
    LevelSet set = 0;
    for (int key : QUICK_KEYS)
        set |= 1u << (key - MIN_KEY);
    return set;
}
constexpr LevelSet QUICK_SET = quick_set();

inline LinkColumn link_column(MatchIndex& index, int level)
{
    switch (kind_of(level)) {
    case LevelKind::quick:
        return rank_among(level) == 0 ? LinkColumn{index.key3_link, 1, QUICK_MASK}
                                      : LinkColumn{&index.pair_and_long_link[0][LONG_LINK], 2, QUICK_MASK};
    case LevelKind::other:
        return {&index.other_link[0][rank_among(level)], OTHER_LEVELS, SLOT_MASK};
    default:
        return {index.lazy_link[rank_among(level)], 1, SLOT_MASK};
    }
}

// The heads of `level`: level_hash_size(level) of them.
inline Head* head_table(MatchIndex& index, int level)
{
    return index.heads + head_offset(level);
}

template <int level>
inline uint16_t& link_at(MatchIndex& index, int64_t q)
{
    if constexpr (kind_of(level) == LevelKind::quick)
    {
        static_assert(QUICK_LEVELS == 2, "key 3's links alone, the other quick level's beside the pair links");
        if constexpr (rank_among(level) == 0)
            return index.key3_link[q & QUICK_MASK];
        else
            return index.pair_and_long_link[q & QUICK_MASK][LONG_LINK];
    }
    else if constexpr (kind_of(level) == LevelKind::other)
        return index.other_link[q & SLOT_MASK][rank_among(level)];
    else
        return index.lazy_link[rank_among(level)][q & SLOT_MASK];
}

// Distance from `pos` back to a head or a link, of which the low 16 bits count; above
// MAX_DISTANCE means none in reach.
inline int head_distance(int64_t pos, uint32_t h)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(pos) - h);
}

// The 16-bit position that reads FAR_BACK back from `now`: out of reach (what sweeps and clears
// write into heads, and a run's link that has fallen out of reach).
inline uint16_t far_head(int64_t now)
{
    return static_cast<uint16_t>(static_cast<uint16_t>(now) - FAR_BACK);
}

// Distance back from p to the nearest start with the same first two bytes as `cur`, the bytes at
// p; above MAX_DISTANCE means none in reach (exact: the pair table is not hashed).
inline int pair_distance(const MatchIndex& index, int64_t p, const uint8_t* cur)
{
    return head_distance(p, index.pair_head[load16(cur)]);
}

// Distance back from start q to the nearest start with the same pair, by its pair link (quick
// mode); above MAX_DISTANCE means none in reach.
inline int pair_link_distance(const MatchIndex& index, int64_t q)
{
    return head_distance(q, index.pair_and_long_link[q & QUICK_MASK][PAIR_LINK]);
}

// Draws the multipliers of `index` from the operating system's random source.
void draw_hash(MatchIndex& index);

// Sets every head of the pair table and of the levels in use to read FAR_BACK back from `now`,
// each that is out of reach from `now`; a level brought up on demand that is in use is first
// brought up to `now`, one not used within the reach is marked stale. `now_bytes` holds the input
// at position `now`, with the 4080 bytes before it. REQUIRES: every start before `now` is entered
// in the levels kept up, none after.
void sweep_heads(MatchIndex& index, int64_t now, const uint8_t* now_bytes);

// Empties the pair table and every level: the heads of the pair table and of the quick levels read
// FAR_BACK back from `now`, and so as none in reach from any start up to now + SWEEP_INTERVAL;
// every other level is marked stale. The quick levels are kept up from there.
void clear_index(MatchIndex& index, int64_t now);

// Enters the starts from `first` (REQUIRES: < stop) up to `stop` into the pair table and the quick
// levels, whose bytes are at s on; the first one as it stands, since none before it is in the
// index to repeat (a parse's first starts, or the reach when the index is built again).
void enter_first_starts(MatchIndex& index, int64_t first, int64_t stop, const uint8_t* s);

// Empties the pair table and the quick levels and enters the starts in reach of p into them, as
// at p. `cur` holds the input at p, with the 4080 bytes before it.
void reenter_reach(MatchIndex& index, int64_t p, const uint8_t* cur);

// Lean mode begins after quick mode at the first start not yet entered, `entered`: the quick
// levels are brought up on demand from there.
void begin_on_demand(MatchIndex& index, int64_t entered);

// Quick mode begins after lean mode: the quick levels are brought up to `entered` and kept up from
// there, and every other level is marked stale. `cur` holds the input at `entered`, with the 4080
// bytes before it.
void keep_quick_levels(MatchIndex& index, int64_t entered, const uint8_t* cur);

// Enters start q at level `level`; `replaces` > 0 says that the starts q - replaces + 1 .. q each
// repeat the one before (see repeats_previous_start), so that q stands for them all and for
// q - replaces.
template <int level>
inline void enter_level(MatchIndex& index, int64_t q, const uint8_t* s, uint64_t product, int replaces)
{
    Head& bucket = head_table(index, level)[key_hash(index.draw, product, s, MIN_KEY + level)];
    uint16_t& back = link_at<level>(index, q);
    if (replaces == 0) {
        back = static_cast<uint16_t>(bucket);
    } else {
        // q - replaces is this bucket's head; q takes its place and links past it. The starts in
        // between are in no chain, so their links are never read. Over a long run the start linked
        // to falls behind; once out of reach it is written as the far position, so that a link
        // never reads as nearer than it is (see sweep_table in match_index.cpp).
        uint16_t past = link_at<level>(index, q - replaces);
        back = head_distance(q, past) > MAX_DISTANCE ? far_head(q) : past;
    }
    bucket = static_cast<Head>(q);
}

// Start q repeats the one before it (same_16_bytes_as_before), and q is not the parse's first.
inline bool repeats_previous_start(int64_t q, const uint8_t* s)
{
    return q > 0 && same_16_bytes_as_before(s);
}

// Enters start q into the levels of `kept`.
template <LevelSet kept, int level = 0>
inline void enter_levels_of(MatchIndex& index, int64_t q, const uint8_t* s, uint64_t product, int replaces)
{
    if constexpr (level < LEVELS) {
        if constexpr (in_set(kept, level))
            enter_level<level>(index, q, s, product, replaces);
        enter_levels_of<kept, level + 1>(index, q, s, product, replaces);
    }
}

template <LevelSet kept>
inline void enter_levels(MatchIndex& index, int64_t q, const uint8_t* s, int replaces)
{
    enter_levels_of<kept>(index, q, s, key_product(index.draw, s), replaces);
}

// Brings `level` (not a quick one) up to p: enters the starts since it was last brought up, or,
// when that is farther back than the reach, empties it and enters the 4080 starts in reach. `cur`
// holds the input at p with the reach before it. Each start is entered at most once per level, and
// an emptied level costs at most 4080 starts and two passes over its heads, after at least 4080
// bytes in which it cost nothing.
void catch_up_level(MatchIndex& index, int level, int64_t p, const uint8_t* cur);

inline void catch_up(MatchIndex& index, int level, int64_t p, const uint8_t* cur)
{
    if (index.caught_up_to[level] < p)
        catch_up_level(index, level, p, cur);
}

// Keeps `level` up from `entered`, the first start not yet entered, on: brings it up to there and
// marks it LEVEL_KEPT. The one place a level is switched to kept-up. `cur` holds the input at
// `entered`, with the 4080 bytes before it.
inline void keep_level_up(MatchIndex& index, int level, int64_t entered, const uint8_t* cur)
{
    catch_up(index, level, entered, cur);
    // Every catch-up brings a level up to a decision point whose starts were entered, so none goes
    // past `entered`, and the kept-up loop enters each start once.
    assert(index.caught_up_to[level] == LEVEL_KEPT || index.caught_up_to[level] == entered);
    index.caught_up_to[level] = LEVEL_KEPT;
}

// The levels whose links lie slot by slot in other_link.
constexpr LevelSet other_set()
{
    LevelSet set = 0;
    for (int level = 0; level < LEVELS; level++)
        if (kind_of(level) == LevelKind::other)
            set |= 1u << level;
    return set;
}
constexpr LevelSet OTHER_SET = other_set();

// Enters start q, which does not repeat the one before it, into every level of OTHER_SET: their
// links in one store of the slot's whole row instead of one store each. Lean mode's upkeep of keys
// 3 to 8 alone: 4.9 to 5.5 ns a start against 7.2 to 7.4; the inputs that live in lean mode 4%
// faster whole process (docs/tuning.md, "Fewer branches on the data in the search").
inline void enter_other_levels(MatchIndex& index, int64_t q, const uint8_t* s, uint64_t product)
{
    uint16_t row[OTHER_LEVELS];
    Head* buckets[OTHER_LEVELS];
    int rank = 0;
    for (int level = 0; level < LEVELS; level++) {
        if (kind_of(level) != LevelKind::other)
            continue;
        buckets[rank] = &head_table(index, level)[key_hash(index.draw, product, s, MIN_KEY + level)];
        row[rank] = static_cast<uint16_t>(*buckets[rank]);
        rank++;
    }
    std::memcpy(index.other_link[q & SLOT_MASK], row, sizeof row);
    for (Head* bucket : buckets)
        *bucket = static_cast<Head>(q);
}

// Enters start q, which does not repeat the one before it, into the pair table and the levels of
// `kept`, and its pair link if `pair_links` (quick mode): enter_starts without the repeat check.
// `multiplier` is index.draw.key, which the caller holds in a register (a store into the tables
// could, as far as the compiler knows, change it). REQUIRES: !repeats_previous_start(q, s).
template <LevelSet kept, bool pair_links = false>
inline void enter_start_alone(MatchIndex& index, int64_t q, const uint8_t* s, uint64_t multiplier)
{
    assert(!repeats_previous_start(q, s) && multiplier == index.draw.key);
    uint16_t& pair = index.pair_head[load16(s)];
    const uint64_t product = load64(s) * multiplier;
    if constexpr (pair_links) {
        // Quick mode: the pair link and key 8's link in one store.
        static_assert(kept == QUICK_SET);
        Head& key3 = head_table(index, 0)[key_hash(index.draw, product, s, MIN_KEY)];
        Head& long_key = head_table(index, LONG_LEVEL)[key_hash(index.draw, product, s, LONG_KEY)];
        link_at<0>(index, q) = static_cast<uint16_t>(key3);
        const uint16_t pair_and_long[2] = {pair, static_cast<uint16_t>(long_key)};
        std::memcpy(index.pair_and_long_link[q & QUICK_MASK], pair_and_long, sizeof pair_and_long);
        pair = static_cast<uint16_t>(q);
        key3 = static_cast<Head>(q);
        long_key = static_cast<Head>(q);
    } else if constexpr ((kept & OTHER_SET) == OTHER_SET) {
        pair = static_cast<uint16_t>(q);
        enter_levels_of<kept & ~OTHER_SET>(index, q, s, product, 0);
        enter_other_levels(index, q, s, product);
    } else {
        pair = static_cast<uint16_t>(q);
        enter_levels_of<kept>(index, q, s, product, 0);
    }
}

// Enters the starts from `first` up to `stop` (exclusive), whose 16 bytes are in the view at s
// on, into the pair table and the levels of `kept` (and the pair links, as enter_start_alone).
// REQUIRES: first - 1 is entered, unless first is the parse's first start. Inside a run only the
// last start of each series of repeating starts is entered, for all of them at once: in a run of
// one byte, the start after a repeating one repeats too exactly when the byte 16 further on is the
// run's byte, so the series ends at the first other byte from there, found 16 bytes a compare.
// Measured on magic.mgc (most of it runs): one compare a start took it from 578M to 366M
// instructions, 99 to 128 MB/s whole process; 16 at once, with the starts entered ahead, 14%
// faster again (qz_microbench).
template <LevelSet kept, bool pair_links = false>
inline void enter_starts(MatchIndex& index, int64_t first, int64_t stop, const uint8_t* s)
{
    const uint64_t multiplier = index.draw.key;
    // The parse's first start has none before it to repeat: each later one is compared with the
    // one before it (repeats_previous_start without its test of q).
    if (first == 0 && stop > 0) {
        enter_start_alone<kept, pair_links>(index, 0, s, multiplier);
        first++;
        s++;
    }
    for (int64_t q = first; q < stop; q++, s++) {
        if (!same_16_bytes_as_before(s)) {
            enter_start_alone<kept, pair_links>(index, q, s, multiplier);
            continue;
        }
        // q - 1 .. q + 15 hold one byte; so do q - 1 .. last + 15. The pair link is written for
        // the first start of the series alone: a later one is a decision point only after a copy,
        // never after a literal, since the start before it has its pair one byte back. (The search
        // reads no link of a repeating start: see find_match.)
        if constexpr (pair_links)
            index.pair_and_long_link[q & QUICK_MASK][PAIR_LINK] = static_cast<uint16_t>(q - 1);
        int64_t more = count_equal(s + 16, s[-1], stop - q - 1);
        q += more;
        s += more;
        int replaces = 1 + static_cast<int>(more);
        index.pair_head[load16(s)] = static_cast<uint16_t>(q);
        enter_levels<kept>(index, q, s, replaces);
    }
}

// Quick mode's upkeep: enter_starts<QUICK_SET> with the pair links, for starts entered ahead of the
// decisions. Out of line, so that its loop has the registers to itself; where 48 starts in a row
// hold no repeating one (repeating_starts), they are entered without the check of each.
void enter_quick_starts(MatchIndex& index, int64_t first, int64_t stop, const uint8_t* s);

// enter_starts for a set of kept-up levels known only at run time: lean mode's, one of the
// KEPT_SETS sets of the first KEEPABLE_LEVELS, or QUICK_SET.
using StartsEntry = void (*)(MatchIndex&, int64_t, int64_t, const uint8_t*);

template <size_t... sets>
constexpr std::array<StartsEntry, sizeof...(sets)> starts_entries(std::index_sequence<sets...>)
{
    return {&enter_starts<static_cast<LevelSet>(sets)>...};
}
inline constexpr std::array<StartsEntry, KEPT_SETS> STARTS_ENTRIES = starts_entries(std::make_index_sequence<KEPT_SETS>{});
static_assert(QUICK_SET < KEPT_SETS);

inline StartsEntry starts_entry(LevelSet kept)
{
    assert(kept < KEPT_SETS);
    return STARTS_ENTRIES[kept];
}

// The levels of the first KEEPABLE_LEVELS that every start is entered into as it comes (those
// whose caught_up_to reads LEVEL_KEPT): QUICK_SET in quick mode.
inline LevelSet kept_levels(const MatchIndex& index)
{
    LevelSet kept = 0;
    for (int level = 0; level < KEEPABLE_LEVELS; level++)
        if (index.caught_up_to[level] == LEVEL_KEPT)
            kept |= 1u << level;
    return kept;
}
