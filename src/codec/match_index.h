// The fast compressor's index of earlier starts, and its upkeep.
//
// Every start q whose 16 bytes are in the input view is entered, in order, into
//  - `pair_head`: for each of the 65536 byte pairs, its latest start (exact, no hashing);
//  - hash chains, one per key length k from 3 to 16 (level k - 3): `head` gives the latest start
//    whose first k bytes hash to a bucket, a link the distance from each start back to the
//    previous start in the same bucket. Chains run newest first, so a walk meets candidates
//    nearest first.
// Positions are kept as 16-bit values (heads hold position & 0xFFFF, links hold distances, slot
// q & 4095), which halves the tables; `sweep_heads` keeps every head either in reach or plainly
// out of it.
//
// Quick mode keeps up only the levels of QUICK_KEYS; full mode keeps up all fourteen
// (match_search.h says why and parse.cpp when).
//
// Runs. A start whose 16 bytes equal those of the start just before it makes that older start
// useless: the two match every later decision point alike, and the newer one is nearer. So such an
// older start is taken out of every chain (it is the head of each of its buckets, having been
// entered last), and a long run costs no chain walk. Of a stretch of such starts only the last is
// entered, once.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/item_format.h"

constexpr int MATCH_CAP = MAX_ITEM_LEN; // 16: no match is measured longer
constexpr int START_NBYTES = MATCH_CAP; // a start is entered once its 16 bytes are in the view

// One hash chain for every key length from 3 to 16, level = key length - 3.
constexpr int MIN_KEY = 3;
constexpr int LEVELS = MATCH_CAP - MIN_KEY + 1; // 14
// Measured in process on the corpus (32.4 MB, one pinned CPU, best of 5), with the mode switch
// and the link layout below: quick keys {3, 8} 86 MB/s, the slowest adversarial input (random
// text over 4 letters) 30 MB/s, records of 15 fixed bytes and a counter 37 MB/s (they live in
// full mode); {3, 8, 16} 80 MB/s, 31 and 114. Before the link layout: {3, 6, 16} 71 and
// {3, 8, 16} 73-76. Without modes: {3, 5, 8, 16} 77, {3, 4, 5, 6, 8, 11, 16} 63 MB/s.
// Tried and dropped: head-only tables ("probes") for keys 4 to 6 that settle the next length
// without a walk when their head is no other key: 86-78 MB/s against 89 on the same run; and a
// key-3 table of 65536 buckets looked at before the pair table: no change.
constexpr int QUICK_KEYS[] = {3, 8};
constexpr int QUICK_LEVELS = sizeof QUICK_KEYS / sizeof QUICK_KEYS[0];
constexpr int OTHER_LEVELS = LEVELS - QUICK_LEVELS;
constexpr int HASH_BITS = 12; // 11 to 14 bits measured the same within noise (74-76 MB/s)
constexpr int HASH_SIZE = 1 << HASH_BITS;
constexpr int PAIR_TABLE_SIZE = 1 << 16;
constexpr int SLOTS = 4096; // links are kept for the last 4096 starts, slot q & SLOT_MASK
constexpr int SLOT_MASK = SLOTS - 1;
static_assert(SLOTS > MAX_DISTANCE, "a start in reach must not share its slot with a newer one");

constexpr bool is_quick_key(int key)
{
    for (int k : QUICK_KEYS)
        if (k == key)
            return true;
    return false;
}

// Every head in use is rewritten at least this often, so that a 16-bit position never wraps onto
// a start that is in reach (see sweep_heads). The sweep runs before start `next_sweep` is entered.
constexpr uint16_t FAR_BACK = MAX_DISTANCE + 16; // a swept head reads as at least this far back
constexpr int SWEEP_INTERVAL = 65535 - FAR_BACK;
static_assert(MAX_DISTANCE < FAR_BACK && MAX_DISTANCE + SWEEP_INTERVAL < 65536 &&
              FAR_BACK + SWEEP_INTERVAL < 65536);

struct MatchIndex {
    uint16_t pair_head[PAIR_TABLE_SIZE];
    uint16_t head[LEVELS][HASH_SIZE];
    // Links of the quick levels lie level by level, so that quick mode writes its arrays in
    // order; those of the other levels lie slot by slot, so that full mode writes all the links
    // of a start into one or two cache lines. Measured with quick keys {3, 8, 16}: level by level
    // for all fourteen, full mode ran random text over 4 letters at 23 MB/s and records of 9
    // fixed bytes and a random one at 25; slot by slot for all, 33 and 49, but the corpus lost 9%
    // in quick mode; this split, 31 and 45 with the corpus 3% faster than level by level.
    uint16_t quick_link[QUICK_LEVELS][SLOTS];
    uint16_t other_link[SLOTS][OTHER_LEVELS];
    int64_t chain_steps; // candidates looked at since quick mode last looked at its count
};

// Where the links of a level are: the first one and the step from slot to slot.
struct LinkColumn {
    uint16_t* first;
    int stride;
};

constexpr int rank_among(int level, bool quick)
{
    int rank = 0;
    for (int l = 0; l < level; l++)
        if (is_quick_key(MIN_KEY + l) == quick)
            rank++;
    return rank;
}

inline LinkColumn link_column(MatchIndex& index, int level)
{
    if (is_quick_key(MIN_KEY + level))
        return {index.quick_link[rank_among(level, true)], 1};
    return {&index.other_link[0][rank_among(level, false)], OTHER_LEVELS};
}

template <int level>
inline uint16_t& link_at(MatchIndex& index, int64_t q)
{
    int slot = static_cast<int>(q & SLOT_MASK);
    if constexpr (is_quick_key(MIN_KEY + level))
        return index.quick_link[rank_among(level, true)][slot];
    else
        return index.other_link[slot][rank_among(level, false)];
}

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Hash of the first `nbytes` bytes at p (3 <= nbytes <= 16) into HASH_BITS bits. The bytes past
// the key are shifted out, so only the key decides the bucket. Reads 16 bytes at p.
inline uint32_t key_hash(const uint8_t* p, int nbytes)
{
    constexpr uint64_t MUL = 0x9E3779B97F4A7C15ull;
    uint64_t low = load64(p);
    if (nbytes <= 8)
        return static_cast<uint32_t>(((low << (64 - 8 * nbytes)) * MUL) >> (64 - HASH_BITS));
    uint64_t high = load64(p + 8) << (128 - 8 * nbytes);
    // One multiply per key beyond the low * MUL that every long key shares (a third multiply
    // here cost about 1% on random text over 4 letters, which runs in full mode).
    return static_cast<uint32_t>((low * MUL + high * 0xC2B2AE3D27D4EB4Full) >> (64 - HASH_BITS));
}

// Number of equal leading bytes of the 16 at a and at b.
inline int common_prefix16(const uint8_t* a, const uint8_t* b)
{
#if defined(__SSE2__)
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu;
    return differ ? __builtin_ctz(differ) : 16;
#else
    uint64_t d = load64(a) ^ load64(b);
    if (d)
        return __builtin_ctzll(d) >> 3;
    d = load64(a + 8) ^ load64(b + 8);
    return d ? 8 + (__builtin_ctzll(d) >> 3) : 16;
#endif
}

// Distance from `pos` back to a 16-bit head; above MAX_DISTANCE means none in reach.
inline int head_distance(int64_t pos, uint16_t h)
{
    return static_cast<uint16_t>(static_cast<uint16_t>(pos) - h);
}

// Sets every head of the pair table and of the levels in use to read FAR_BACK back from `now`,
// each that is out of reach from `now`. REQUIRES: every start before `now` is entered, none after.
void sweep_heads(MatchIndex& index, int64_t now, bool full);

// Empties the pair table and every level: each head reads FAR_BACK back from `now`, and so as none
// in reach from any start up to now + SWEEP_INTERVAL.
void clear_index(MatchIndex& index, int64_t now);

// Full mode begins: the levels that quick mode leaves alone are built afresh from the starts in
// reach of `entered`, the first start not yet entered; `data` holds the input from position
// `data_base` on and covers them with their 16 bytes.
void build_other_levels(MatchIndex& index, const uint8_t* data, int64_t data_base, int64_t entered);

// Enters start q at level `level`; `replaces` > 0 says that the starts q - replaces + 1 .. q each
// repeat the one before (see repeats_previous_start), so that q stands for them all and for
// q - replaces.
template <int level>
inline void enter_level(MatchIndex& index, int64_t q, const uint8_t* s, int replaces)
{
    uint16_t& bucket = index.head[level][key_hash(s, MIN_KEY + level)];
    uint16_t& back = link_at<level>(index, q);
    if (replaces > 0) {
        // q - replaces is this bucket's head; q takes its place and links past it. The starts
        // in between are in no chain, so their links are never read.
        unsigned skip = link_at<level>(index, q - replaces) + static_cast<unsigned>(replaces);
        back = static_cast<uint16_t>(skip > 0xFFFF ? 0xFFFF : skip);
    } else {
        back = static_cast<uint16_t>(head_distance(q, bucket));
    }
    bucket = static_cast<uint16_t>(q);
}

// Equal 16 bytes at q - 1 and q mean a run of 17 equal bytes, and then q - 1 can never be the
// copy named: q matches every later p alike and is nearer. Dropping such starts takes magic.mgc
// from 10 to 97 MB/s and the corpus from 26 to 78 MB/s; a plain run of zeros pays for the check
// (221 to 163 MB/s). REQUIRES: q - 1 is entered (or q is the first start of the parse, q == 0).
inline bool repeats_previous_start(int64_t q, const uint8_t* s)
{
    return q > 0 && s[-1] == s[15] && common_prefix16(s - 1, s) == 16;
}

// Enters start q into the levels that `which` selects: the quick ones, the others, or all.
enum class Levels { quick, others, all };

template <Levels which, int level = 0>
inline void enter_levels(MatchIndex& index, int64_t q, const uint8_t* s, int replaces)
{
    if constexpr (level < LEVELS) {
        constexpr bool quick = is_quick_key(MIN_KEY + level);
        if constexpr (which == Levels::all || (which == Levels::quick) == quick)
            enter_level<level>(index, q, s, replaces);
        enter_levels<which, level + 1>(index, q, s, replaces);
    }
}

// Enters the starts from `first` up to `stop` (exclusive), whose 16 bytes are in the view at s
// on, into the pair table and the levels in use. REQUIRES: first - 1 is entered, unless first is
// the parse's first start. Inside a run only the last start of each stretch of repeating starts
// is entered, for all of them at once: in a run of one byte, the start after a repeating one
// repeats too exactly when the byte 16 further on is the run's byte, one compare a start.
// Measured on magic.mgc (most of it runs): 578M to 366M instructions, 99 to 128 MB/s whole
// process.
template <bool full>
inline void enter_starts(MatchIndex& index, int64_t first, int64_t stop, const uint8_t* s)
{
    constexpr Levels levels = full ? Levels::all : Levels::quick;
    for (int64_t q = first; q < stop; q++, s++) {
        if (!repeats_previous_start(q, s)) {
            index.pair_head[load16(s)] = static_cast<uint16_t>(q);
            enter_levels<levels>(index, q, s, 0);
            continue;
        }
        // q - 1 .. q + 15 hold one byte; so do q - 1 .. last + 15.
        int replaces = 1;
        while (q + 1 < stop && s[16] == s[-1]) {
            q++;
            s++;
            replaces++;
        }
        index.pair_head[load16(s)] = static_cast<uint16_t>(q);
        enter_levels<levels>(index, q, s, replaces);
    }
}
