// The production compressor: the greedy parse of compressor.h, found with an index that reaches
// the same copy without walking every earlier occurrence of a byte.
//
// What has to be found. At each decision point p, with `pending` literals not yet written and n
// the input's length, the parse needs L, the longest common prefix of input[p..] and input[q..]
// over the earlier starts q = p-4080 .. p-1 (q >= 0), capped at min(16, n - p), and D, the
// smallest distance p - q among the starts that reach L. A candidate may overlap p: its bytes are
// input bytes like any other. Then: L >= 3 is a copy (L, D); L == 2 is a copy only with nothing
// pending or at the very end of the input; anything else is a literal. The step-by-step loop in
// compressor.cpp finds exactly this pair, so any search that finds it writes the same stream.
//
// The index. Every start q whose 16 bytes are in the buffer is entered, in order, into
//  - `pair_head`: for each of the 65536 byte pairs, its latest start (exact, no hashing);
//  - hash chains, one per key length k: `head` gives the latest start whose first k bytes hash to
//    a bucket, `link` the distance from each start back to the previous start in the same
//    bucket. Chains run newest first, so a walk meets candidates nearest first.
// Positions are kept as 16-bit values (heads hold position & 0xFFFF, links hold distances, slot
// q & 4095), which halves the tables; `sweep_heads` keeps every head either in reach or plainly
// out of it.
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
// Two modes. Keeping a chain up costs about 0.7 ns a byte, so quick mode keeps only keys 3 and
// 8 and walks a chain to its end when the best length lies between two keys. Inputs made
// against those keys (records of k fixed bytes and one varying byte, random text over a few
// letters) make such walks thousands of steps long. Quick mode counts its steps; when they pass
// a limit, full mode rebuilds the other chains from the 4080 starts in reach and keeps up all
// fourteen, 3 to 16. There every walk starts at the head of the chain of exactly l + 1, so it
// meets only hash collisions before it wins or ends: a search costs at most about one bucket
// head per length. After a stretch in full mode the search goes back to quick mode and measures
// again. Both modes give the same (L, D); only the time differs.
//
// Runs. A start whose 16 bytes equal those of the start just before it makes that older start
// useless: the two match every p alike, and the newer one is nearer. So such an older start is
// taken out of every chain (it is the head of each of its buckets, having been entered last), and
// a long run costs no chain walk. Of a stretch of such starts only the last is entered, once.
//
// The decisions run in stretches (decide_stretch) between the points where the buffer must be
// refilled, the heads swept or the mode looked at, so that the loop over the bytes checks none of
// these, and keeps its state in locals.
//
// Near the end of the input, where fewer than 16 bytes are left, the cap is n - p and the last
// starts cannot be entered; those few decisions are made by a plain scan of the reach.
//
// Input is read in blocks of 256 KiB, with the 4096 bytes before the decision point kept across
// a refill; items are written in blocks of 64 KiB. Peak memory does not depend on the input.
#include "codec/compressor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec_state.h"
#include "format/crc16.h"

namespace {

constexpr int MAX_DISTANCE = LOOKAHEAD_START;            // 4080: the farthest start a copy names
constexpr int MATCH_CAP = MAX_ITEM_LEN;                  // 16
constexpr int HISTORY_NBYTES = 4096;                      // kept before the decision point on a refill
constexpr int BLOCK_NBYTES = 1 << 18;                     // read at a time
constexpr int OUT_BLOCK_NBYTES = 1 << 16;                 // written at a time
constexpr int OUT_SLACK = 64;                             // room for the items of one decision

// One hash chain for every key length from 3 to 16, level = key length - 3. Quick mode keeps up
// only the levels of QUICK_KEYS; full mode keeps up all of them.
constexpr int MIN_KEY = 3;
constexpr int LEVELS = MATCH_CAP - MIN_KEY + 1;           // 14
// Measured in process on the corpus (32.4 MB, one pinned CPU, best of 5), with the mode switch
// and the link layout below: quick keys {3, 8} 86 MB/s, the slowest adversarial input (random
// text over 4 letters) 30 MB/s, records of 15 fixed bytes and a counter 37 MB/s (they live in
// full mode); {3, 8, 16} 80 MB/s, 31 and 114. Before the link layout: {3, 6, 16} 71 and
// {3, 8, 16} 73-76. Without modes: {3, 5, 8, 16} 77, {3, 4, 5, 6, 8, 11, 16} 63 MB/s.
// Tried and dropped: head-only tables ("probes") for keys 4 to 6 that settle the next length
// without a walk when their head is no other key: 86-78 MB/s against 89 on the same run; and a
// key-3 table of 65536 buckets looked at before the pair table: no change.
constexpr int QUICK_KEYS[] = {3, 8};
constexpr int HASH_BITS = 12; // 11 to 14 bits measured the same within noise (74-76 MB/s)
constexpr int HASH_SIZE = 1 << HASH_BITS;
constexpr int SLOT_MASK = 4095;

constexpr bool is_quick_key(int key)
{
    for (int k : QUICK_KEYS)
        if (k == key)
            return true;
    return false;
}

// Every head in use is rewritten at least this often, so that a 16-bit position never wraps onto
// a start that is in reach (see sweep_heads). The sweep runs before start next_sweep is entered.
constexpr uint16_t FAR_BACK = MAX_DISTANCE + 16; // a swept head reads as at least this far back
constexpr int SWEEP_INTERVAL = 65535 - FAR_BACK;

static_assert(MAX_DISTANCE < FAR_BACK && MAX_DISTANCE + SWEEP_INTERVAL < 65536 &&
              FAR_BACK + SWEEP_INTERVAL < 65536);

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
constexpr int CHECK_NBYTES = 1024;
constexpr int64_t STEP_LIMIT = 8 * CHECK_NBYTES;
constexpr int64_t FULL_MODE_NBYTES = 1 << 16;
constexpr int64_t MAX_FULL_MODE_NBYTES = 1 << 20;

// Input bytes [buf_base, buf_base + buf_nbytes) sit at in_buf[0 ..]; a refill keeps the 4096 bytes
// before the decision point, which covers the reach and the pending literals.
uint8_t in_buf[HISTORY_NBYTES + BLOCK_NBYTES + 32];
int64_t buf_base;
int64_t buf_nbytes;
bool input_ended;
FILE* item_input;

uint8_t out_buf[OUT_BLOCK_NBYTES + OUT_SLACK];
int out_nbytes;
FILE* item_output;

uint16_t pair_head[65536];
uint16_t head[LEVELS][HASH_SIZE];
// Links of the quick levels lie level by level, so that quick mode writes its arrays in order;
// those of the other levels lie slot by slot, so that full mode writes all the links of a start
// into one or two cache lines. Measured with quick keys {3, 8, 16}: level by level for all
// fourteen, full mode ran random text over 4 letters at 23 MB/s and records of 9 fixed bytes and
// a random one at 25; slot by slot for all, 33 and 49, but the corpus lost 9% in quick mode;
// this split, 31 and 45 with the corpus 3% faster than level by level.
constexpr int QUICK_LEVELS = sizeof QUICK_KEYS / sizeof QUICK_KEYS[0];
constexpr int OTHER_LEVELS = LEVELS - QUICK_LEVELS;
uint16_t quick_link[QUICK_LEVELS][SLOT_MASK + 1];
uint16_t other_link[SLOT_MASK + 1][OTHER_LEVELS];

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

inline LinkColumn link_column(int level)
{
    if (is_quick_key(MIN_KEY + level))
        return {quick_link[rank_among(level, true)], 1};
    return {&other_link[0][rank_among(level, false)], OTHER_LEVELS};
}

template <int level>
inline uint16_t& link_at(int64_t q)
{
    int slot = static_cast<int>(q & SLOT_MASK);
    if constexpr (is_quick_key(MIN_KEY + level))
        return quick_link[rank_among(level, true)][slot];
    else
        return other_link[slot][rank_among(level, false)];
}
int64_t chain_steps; // candidates looked at since the last check

inline const uint8_t* at(int64_t pos)
{
    return in_buf + (pos - buf_base);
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
// the key are shifted out, so only the key decides the bucket.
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

inline uint16_t far_head(int64_t now)
{
    return static_cast<uint16_t>(static_cast<uint16_t>(now) - FAR_BACK);
}

// Heads hold 16 bits of a position, so a head older than 65535 bytes would read as a near one.
// Every SWEEP_INTERVAL starts, before the next one is entered, each head that is out of reach is
// set to read FAR_BACK back (a table cleared later reads FAR_BACK back from a later start). Seen
// from any p up to the next sweep, a head in reach is at most MAX_DISTANCE + SWEEP_INTERVAL back,
// and a swept one FAR_BACK + SWEEP_INTERVAL, both below 65536: the 16-bit difference is the true
// distance for the first and above MAX_DISTANCE for the second.
void sweep_table(uint16_t* table, int size, int64_t now)
{
    uint16_t far = far_head(now);
    // Written as a select over every entry so that it compiles to vector code: the sweep then
    // costs about 0.3% of the run instead of 20% (perl-pods.txt).
    for (int i = 0; i < size; i++)
        table[i] = head_distance(now, table[i]) > MAX_DISTANCE ? far : table[i];
}

// Only the tables in use: quick mode leaves the other levels alone, and full mode builds them
// afresh when it begins. Sweeping only these, at the longest interval that 16 bits allow, took
// the sweep from 5% of the instructions (all tables every 32768 bytes) to about 1.5%.
void sweep_heads(int64_t now, bool full)
{
    sweep_table(pair_head, 65536, now);
    for (int level = 0; level < LEVELS; level++)
        if (full || is_quick_key(MIN_KEY + level))
            sweep_table(head[level], HASH_SIZE, now);
}

void clear_table(uint16_t* table, int size, int64_t now)
{
    uint16_t far = far_head(now);
    for (int i = 0; i < size; i++)
        table[i] = far;
}

// Enters start q; `replaces` > 0 says that the starts q - replaces + 1 .. q each repeat the one
// before (see repeats_previous_start), so that q stands for them all and for q - replaces.
template <int level>
inline void enter_level(int64_t q, const uint8_t* s, int replaces)
{
    uint16_t& bucket = head[level][key_hash(s, MIN_KEY + level)];
    uint16_t& back = link_at<level>(q);
    if (replaces > 0) {
        // q - replaces is this bucket's head; q takes its place and links past it. The starts
        // in between are in no chain, so their links are never read.
        unsigned skip = link_at<level>(q - replaces) + static_cast<unsigned>(replaces);
        back = static_cast<uint16_t>(skip > 0xFFFF ? 0xFFFF : skip);
    } else {
        back = static_cast<uint16_t>(head_distance(q, bucket));
    }
    bucket = static_cast<uint16_t>(q);
}

// Equal 16 bytes at q - 1 and q mean a run of 17 equal bytes, and then q - 1 can never be the
// copy named: q matches every later p alike and is nearer. Dropping such starts takes magic.mgc
// from 10 to 97 MB/s and the corpus from 26 to 78 MB/s; a plain run of zeros pays for the check
// (221 to 163 MB/s).
inline bool repeats_previous_start(int64_t q, const uint8_t* s)
{
    return q > 0 && s[-1] == s[15] && common_prefix16(s - 1, s) == 16;
}

// Enters start q into the levels that `which` selects: the quick ones, the others, or all.
enum class Levels { quick, others, all };

template <Levels which, int level = 0>
inline void enter_levels(int64_t q, const uint8_t* s, int replaces)
{
    if constexpr (level < LEVELS) {
        constexpr bool quick = is_quick_key(MIN_KEY + level);
        if constexpr (which == Levels::all || (which == Levels::quick) == quick)
            enter_level<level>(q, s, replaces);
        enter_levels<which, level + 1>(q, s, replaces);
    }
}

// Enters start q, whose 16 bytes are in the buffer, into the pair table and the levels in use.
template <bool full>
inline void enter_start(int64_t q, const uint8_t* s)
{
    bool repeats_previous = repeats_previous_start(q, s);
    pair_head[load16(s)] = static_cast<uint16_t>(q);
    enter_levels<full ? Levels::all : Levels::quick>(q, s, repeats_previous ? 1 : 0);
}

// Enters the starts from `first` up to `stop` (exclusive), whose 16 bytes are in the buffer at s
// on. Inside a run only the last start of each stretch of repeating starts is entered, for all
// of them at once: in a run of one byte, the start after a repeating one repeats too exactly
// when the byte 16 further on is the run's byte, one compare a start. Measured on magic.mgc
// (most of it runs): 578M to 366M instructions, 99 to 128 MB/s whole process.
template <bool full>
inline void enter_starts(int64_t first, int64_t stop, const uint8_t* s)
{
    for (int64_t q = first; q < stop; q++, s++) {
        if (!repeats_previous_start(q, s)) {
            pair_head[load16(s)] = static_cast<uint16_t>(q);
            enter_levels<full ? Levels::all : Levels::quick>(q, s, 0);
            continue;
        }
        // q - 1 .. q + 15 hold one byte; so do q - 1 .. last + 15.
        int replaces = 1;
        while (q + 1 < stop && s[16] == s[-1]) {
            q++;
            s++;
            replaces++;
        }
        pair_head[load16(s)] = static_cast<uint16_t>(q);
        enter_levels<full ? Levels::all : Levels::quick>(q, s, replaces);
    }
}

// Full mode begins: the levels that quick mode leaves alone are built afresh from the starts in
// reach, `entered` being the first start not yet entered.
void build_other_levels(int64_t entered)
{
    for (int level = 0; level < LEVELS; level++)
        if (!is_quick_key(MIN_KEY + level))
            clear_table(head[level], HASH_SIZE, entered);
    int64_t first = entered - MAX_DISTANCE > 0 ? entered - MAX_DISTANCE : 0;
    for (int64_t q = first; q < entered; q++) {
        const uint8_t* s = at(q);
        // The first start rebuilt has no predecessor in these chains.
        enter_levels<Levels::others>(q, s, q > first && repeats_previous_start(q, s) ? 1 : 0);
    }
}

struct Match {
    int len;
    int dist;
};

// The level whose chain the search walks when the best match so far has `len` bytes: the one of
// the longest key that is at most len + 1.
template <bool full>
inline int level_for(int len)
{
    if constexpr (full) {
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
// nearer than the best one matches fewer than best_len bytes (invariant A below), so it fails the
// test without a test of its own. The level is a constant, so a link is one load at a fixed
// stride.
template <int level>
inline Match walk_chain(const uint8_t* cur, int p_slot, int dist, int best_len, int64_t& steps)
{
    for (; dist <= MAX_DISTANCE; dist += link_at<level>(p_slot - dist)) {
        steps++;
        const uint8_t* cand = cur - dist;
        if (cand[best_len] != cur[best_len])
            continue;
        int len = common_prefix16(cur, cand);
        if (len > best_len)
            return {len, dist};
    }
    return {0, dist};
}

// walk_chain for a level known only at run time: one of the quick levels, or any in full mode.
template <bool full, int level = 0>
inline Match walk_level(int which, const uint8_t* cur, int p_slot, int dist, int best_len, int64_t& steps)
{
    if constexpr (level == LEVELS) {
        return {0, dist}; // not reached
    } else if constexpr (!full && !is_quick_key(MIN_KEY + level)) {
        return walk_level<full, level + 1>(which, cur, p_slot, dist, best_len, steps);
    } else {
        if (which == level)
            return walk_chain<level>(cur, p_slot, dist, best_len, steps);
        return walk_level<full, level + 1>(which, cur, p_slot, dist, best_len, steps);
    }
}

// The nearest of the longest matches at p, where at least 16 bytes from p are in the buffer and
// every start before p has been entered. A result of length 0 or 1 is a literal.
template <bool full>
inline Match find_match(int64_t p, const uint8_t* cur)
{
    int best_dist = head_distance(p, pair_head[load16(cur)]);
    if (best_dist > MAX_DISTANCE)
        return {1, 0};
    int best_len = 2;

    int p_slot = static_cast<int>(p & SLOT_MASK);
    int level = 0;
    int dist = head_distance(p, head[0][key_hash(cur, MIN_KEY)]);
    int64_t steps = 0;
    for (;;) {
        // Invariant A holds for (best_len, best_dist); the walk looks at the starts of this
        // level's bucket from `dist` on, the nearer ones being done or known to be shorter.
        Match found = walk_level<full>(level, cur, p_slot, dist, best_len, steps);
        if (found.dist > MAX_DISTANCE)
            break;

        best_len = found.len;
        best_dist = found.dist;
        if (best_len == MATCH_CAP)
            break;
        level = level_for<full>(best_len);
        if (MIN_KEY + level == best_len + 1) {
            dist = head_distance(p, head[level][key_hash(cur, best_len + 1)]);
        } else {
            LinkColumn links = link_column(level);
            dist = best_dist + links.first[((p_slot - best_dist) & SLOT_MASK) * links.stride];
        }
    }
    chain_steps += steps;
    return {best_len, best_dist};
}

// The same result by looking at every start in reach, with the cap `limit` (< 16) that the end of
// the input sets; used for the last decisions only.
Match scan_match(int64_t p, int limit)
{
    const uint8_t* cur = at(p);
    Match best{0, 0};
    for (int dist = 1; dist <= MAX_DISTANCE && dist <= p; dist++) {
        const uint8_t* cand = at(p - dist);
        int len = 0;
        while (len < limit && cand[len] == cur[len])
            len++;
        if (len > best.len)
            best = {len, dist};
    }
    return best;
}

void flush_output()
{
    if (out_nbytes > 0)
        std::fwrite(out_buf, 1, static_cast<size_t>(out_nbytes), item_output);
    run_counters.bytes_out += out_nbytes;
    out_nbytes = 0;
}

// Writes the `count` literals from `first` as one literal run at `out`; returns the end.
inline uint8_t* write_literal_run(uint8_t* out, const uint8_t* first, int count)
{
    out[0] = static_cast<uint8_t>(count - 1);
    // Always 16 bytes, of which the first `count` count: the output has OUT_SLACK bytes of room
    // and the input buffer 32 bytes past its end. A copy of exactly `count` bytes is a call with
    // a mispredicted branch inside for about half the literal runs.
    std::memcpy(out + 1, first, MAX_ITEM_LEN);
    return out + count + 1;
}

inline uint8_t* write_copy(uint8_t* out, int len, int dist)
{
    int displacement = dist - 1;
    out[0] = static_cast<uint8_t>((len - 1) << 4 | displacement >> 8);
    out[1] = static_cast<uint8_t>(displacement & 0xFF);
    return out + 2;
}

// Writes the `count` literals that end just before p as one literal run.
inline void put_literal_run(int64_t p, int count)
{
    out_nbytes = static_cast<int>(write_literal_run(out_buf + out_nbytes, at(p - count), count) - out_buf);
}

inline void put_copy(int len, int dist)
{
    out_nbytes = static_cast<int>(write_copy(out_buf + out_nbytes, len, dist) - out_buf);
}

// Makes at least 16 bytes from p available unless the input ends first. Keeps the 4096 bytes
// before p (the reach and the pending literals) and reads the rest of the buffer full. A short
// read is the end of the input, for a read error too; the caller checks the stream's state.
void refill(int64_t p)
{
    int64_t keep_from = p - HISTORY_NBYTES > buf_base ? p - HISTORY_NBYTES : buf_base;
    int64_t kept = buf_base + buf_nbytes - keep_from;
    std::memmove(in_buf, in_buf + (keep_from - buf_base), static_cast<size_t>(kept));
    buf_base = keep_from;
    buf_nbytes = kept;
    size_t room = HISTORY_NBYTES + BLOCK_NBYTES - static_cast<size_t>(kept);
    size_t got = std::fread(in_buf + kept, 1, room, item_input);
    run_counters.input_crc = crc16_update(run_counters.input_crc, in_buf + kept, got);
    buf_nbytes += static_cast<int64_t>(got);
    run_counters.bytes_in += static_cast<int64_t>(got);
    if (got < room)
        input_ended = true;
}

// The state of the parse, shared by compress_stream and the stretches it runs.
int64_t decision_point; // p: every byte before it is decided
int64_t entered;        // starts before this one are in the index
int64_t next_sweep;     // the start before which the heads are next swept
int pending;            // literals decided and not written: the bytes just before p

// Decisions from p while p <= last, where last + 16 is within the buffer and no start at or past
// next_sweep is entered (last <= next_sweep). Inside a stretch the input goes on for at least 16
// bytes past p, so a copy never reaches the end of the input and a 2-byte match is a copy only
// with nothing pending. Running these without the checks of the outer loop (refill, end, mode,
// sweep), together with the sweep of only the tables in use, took the corpus from 82 to 88 MB/s
// whole process (random bytes, adwaita-d.webp, from 89 to 118).
//
// The state lives in locals here: every item byte written is a char store, which as far as the
// compiler knows may change any global, so globals would be reloaded after each one. Locals took
// random bytes (adwaita-d.webp) from 80 to 73 instructions a byte, the corpus 4% fewer.
template <bool full>
void decide_stretch(int64_t last)
{
    int64_t p = decision_point;
    int64_t next_entered = entered;
    int literals = pending;
    const int64_t base = buf_base; // position of in_buf[0]
    uint8_t* out = out_buf + out_nbytes;
    while (p <= last) {
        // Quick mode stops as soon as its steps pass the limit, not only at the check.
        if (!full && chain_steps > STEP_LIMIT)
            break;
        if (out >= out_buf + OUT_BLOCK_NBYTES) {
            out_nbytes = static_cast<int>(out - out_buf);
            flush_output();
            out = out_buf;
        }
        // Every start before p has its 16 bytes in the buffer: enter the ones not yet in.
        enter_starts<full>(next_entered, p, in_buf + (next_entered - base));
        next_entered = p;
        const uint8_t* cur = in_buf + (p - base);
        Match m = find_match<full>(p, cur);
        if (m.len >= 3 || (m.len == 2 && literals == 0)) {
            if (literals > 0)
                out = write_literal_run(out, cur - literals, literals);
            literals = 0;
            out = write_copy(out, m.len, m.dist);
            p += m.len;
        } else {
            p++;
            if (++literals == MAX_ITEM_LEN) {
                out = write_literal_run(out, cur + 1 - literals, literals);
                literals = 0;
            }
        }
    }
    decision_point = p;
    entered = next_entered;
    pending = literals;
    out_nbytes = static_cast<int>(out - out_buf);
}

} // namespace

void compress_stream(FILE* input, FILE* output)
{
    item_input = input;
    item_output = output;
    buf_base = 0;
    buf_nbytes = 0;
    input_ended = false;
    run_counters.input_crc = 0;
    out_nbytes = 0;
    clear_table(pair_head, 65536, 0);
    for (auto& table : head)
        clear_table(table, HASH_SIZE, 0);
    chain_steps = 0;

    decision_point = 0;
    entered = 0;
    next_sweep = SWEEP_INTERVAL;
    pending = 0;
    bool full = false;      // full mode: every level is kept up
    int64_t mode_check = CHECK_NBYTES; // where quick mode next looks at its step count
    int64_t full_until = 0;            // where full mode ends
    int64_t quick_from = 0;            // where quick mode last began
    int64_t full_nbytes = FULL_MODE_NBYTES; // the length of the next stretch of full mode
    for (;;) {
        int64_t p = decision_point;
        if (p + MATCH_CAP > buf_base + buf_nbytes && !input_ended)
            refill(p);
        int64_t end = buf_base + buf_nbytes;
        if (p == end && input_ended)
            break;
        if (out_nbytes >= OUT_BLOCK_NBYTES)
            flush_output();

        if (p + MATCH_CAP <= end) {
            // Every start before p has its 16 bytes in the buffer.
            if (p > next_sweep) {
                for (; entered < next_sweep; entered++)
                    full ? enter_start<true>(entered, at(entered)) : enter_start<false>(entered, at(entered));
                sweep_heads(next_sweep, full);
                next_sweep += SWEEP_INTERVAL;
            }
            // The stretch ends where the buffer, the next sweep or the mode check says.
            int64_t last = end - MATCH_CAP;
            if (last > next_sweep)
                last = next_sweep;
            int64_t mode_at = full ? full_until : mode_check;
            if (last > mode_at)
                last = mode_at;
            if (full)
                decide_stretch<true>(last);
            else
                decide_stretch<false>(last);
            p = decision_point;
            if (full) {
                if (p > full_until) {
                    full = false;
                    chain_steps = 0;
                    mode_check = p + CHECK_NBYTES;
                    quick_from = p;
                }
            } else if (p > mode_check || chain_steps > STEP_LIMIT) {
                if (chain_steps > STEP_LIMIT) {
                    // Back in full mode within the first check: the next stretch is twice as
                    // long, so that input made against the quick keys pays for few rebuilds.
                    bool at_once = p - quick_from <= CHECK_NBYTES && quick_from > 0;
                    full_nbytes = at_once ? std::min(2 * full_nbytes, MAX_FULL_MODE_NBYTES) : FULL_MODE_NBYTES;
                    build_other_levels(entered);
                    full = true;
                    full_until = p + full_nbytes;
                }
                chain_steps = 0;
                mode_check = p + CHECK_NBYTES;
            }
            continue;
        }

        // Fewer than 16 bytes are left, and the input has ended: a plain scan of the reach.
        Match m = scan_match(p, static_cast<int>(end - p));
        bool at_end = p + m.len == end;
        if (m.len >= 3 || (m.len == 2 && (pending == 0 || at_end))) {
            if (pending > 0)
                put_literal_run(p, pending);
            pending = 0;
            put_copy(m.len, m.dist);
            p += m.len;
        } else {
            p++;
            if (++pending == MAX_ITEM_LEN) {
                put_literal_run(p, pending);
                pending = 0;
            }
        }
        decision_point = p;
    }
    if (pending > 0)
        put_literal_run(decision_point, pending);
    flush_output(); // a failed write shows in the stream's error state and errno
}
