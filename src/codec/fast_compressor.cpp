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
//  - one hash chain per key length in KEY_NBYTES: `head` gives the latest start whose first k
//    bytes hash to a bucket, `link` the distance from each start back to the previous start in
//    the same bucket. Chains run newest first, so a walk meets candidates nearest first.
// Positions are kept as 16-bit values (heads hold position & 0xFFFF, links hold distances, slot
// q & 4095), which halves the tables; `sweep_heads` keeps every head either in reach or plainly
// out of it (see there).
//
// The search, from the shortest key up. The pair table gives the nearest start with L >= 2; if
// there is none the byte is a literal. Then the state (l, D) is the best so far, with
//   invariant A: every start nearer than D matches fewer than l bytes;
// and a walk runs along the chain of the longest key k <= l + 1, looking at starts farther than
// D. A start that is not in that bucket differs from p within its first k bytes, so it matches
// at most l bytes; a start in the bucket is rejected by one byte (the one at l) or measured with a
// single 16-byte compare. A start that matches more than l bytes becomes (l, D), which keeps A
// since every start between the old and the new D was looked at. When the walk leaves the 4080
// bytes of reach, every start farther than D matches at most l bytes: (l, D) is the nearest of
// the longest. After an improvement the walk goes on in the chain of the new key: from the new
// best start itself when its key is at most l (that start matches the key, so it is in the
// bucket), or from the bucket's head when the key is exactly l + 1, because then only a start
// matching l + 1 bytes can win and an empty bucket ends the search at once.
//
// Runs. A start whose 16 bytes equal those of the start just before it makes that older start
// useless: the two match every p alike, and the newer one is nearer. So such an older start is
// taken out of every chain (it is the head of each of its buckets, having been entered last), and
// a long run costs no chain walk. This is what keeps long runs and the records made of them fast.
//
// Near the end of the input, where fewer than 16 bytes are left, the cap is n - p and the last
// starts cannot be entered; those few decisions are made by a plain scan of the reach.
#include "codec/compressor.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec_state.h"

namespace {

constexpr int MAX_DISTANCE = LOOKAHEAD_START;            // 4080: the farthest start a copy names
constexpr int MATCH_CAP = MAX_ITEM_LEN;                  // 16
constexpr int HISTORY_NBYTES = 4096;                      // kept before the decision point on a refill
constexpr int BLOCK_NBYTES = 1 << 18;                     // read at a time
constexpr int OUT_BLOCK_NBYTES = 1 << 16;                 // written at a time
constexpr int OUT_SLACK = 64;                             // room for the items of one decision

// Key lengths of the hash chains, shortest first. The first must be 3 (the pair table covers 2)
// and the last 16, the longest match.
constexpr int KEY_NBYTES[] = {3, 5, 8, 16};
constexpr int LEVELS = sizeof KEY_NBYTES / sizeof KEY_NBYTES[0];
constexpr int HASH_BITS = 14;
constexpr int HASH_SIZE = 1 << HASH_BITS;
constexpr int SLOT_MASK = 4095;

// Every head is rewritten at least this often, so that a 16-bit position never wraps onto a
// start that is in reach (see sweep_heads).
constexpr int SWEEP_INTERVAL = 32768;
constexpr uint16_t FAR_BACK = 8192; // a swept head reads as at least this far back

static_assert(MAX_DISTANCE + SWEEP_INTERVAL < 65536 && FAR_BACK + SWEEP_INTERVAL < 65536);

// Input bytes [buf_base, buf_base + buf_nbytes) sit at in_buf[0 ..]; a refill keeps the 4096 bytes
// before the decision point, which covers the reach and the pending literals.
uint8_t in_buf[HISTORY_NBYTES + BLOCK_NBYTES + 32];
int64_t buf_base;
int64_t buf_nbytes;
bool input_ended;

uint8_t out_buf[OUT_BLOCK_NBYTES + OUT_SLACK];
int out_nbytes;
FILE* item_input;
FILE* item_output;

uint16_t pair_head[65536];
uint16_t head[LEVELS][HASH_SIZE];
uint16_t link[LEVELS][SLOT_MASK + 1];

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

// Hash of the first `nbytes` bytes at p (3 <= nbytes <= 16) into HASH_BITS bits.
template <int nbytes>
inline uint32_t key_hash(const uint8_t* p)
{
    constexpr uint64_t MUL = 0x9E3779B97F4A7C15ull;
    uint64_t low = load64(p);
    if constexpr (nbytes < 8) {
        low <<= 64 - 8 * nbytes;
        return static_cast<uint32_t>((low * MUL) >> (64 - HASH_BITS));
    } else if constexpr (nbytes == 8) {
        return static_cast<uint32_t>((low * MUL) >> (64 - HASH_BITS));
    } else {
        uint64_t high = load64(p + 8);
        if constexpr (nbytes < 16)
            high <<= 128 - 8 * nbytes;
        return static_cast<uint32_t>(((low * MUL) ^ (high * 0xC2B2AE3D27D4EB4Full)) * MUL >> (64 - HASH_BITS));
    }
}

template <int level>
inline uint32_t level_hash(const uint8_t* p)
{
    return key_hash<KEY_NBYTES[level]>(p);
}

inline uint32_t hash_at_level(int level, const uint8_t* p)
{
    switch (level) {
    case 0: return level_hash<0>(p);
    case 1: return level_hash<1>(p);
    case 2: return level_hash<2>(p);
    default: return level_hash<3>(p);
    }
}
static_assert(LEVELS == 4, "hash_at_level and enter_start name every level");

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

inline bool same16(const uint8_t* a, const uint8_t* b)
{
    return common_prefix16(a, b) == 16;
}

// Distance from `pos` back to a 16-bit head; above MAX_DISTANCE means none in reach.
inline int head_distance(int64_t pos, uint16_t h)
{
    return static_cast<uint16_t>(static_cast<uint16_t>(pos) - h);
}

// Heads hold 16 bits of a position, so a head older than 65535 bytes would read as a near one.
// Every SWEEP_INTERVAL positions each head that is out of reach is set to read FAR_BACK back.
// Between sweeps a head in reach is at most MAX_DISTANCE + SWEEP_INTERVAL back, and a swept one
// FAR_BACK + SWEEP_INTERVAL, both below 65536: the 16-bit difference is the true distance for the
// first and above MAX_DISTANCE for the second.
void sweep_heads(int64_t now)
{
    uint16_t far = static_cast<uint16_t>(static_cast<uint16_t>(now) - FAR_BACK);
    auto sweep = [&](uint16_t* table, int size) {
        for (int i = 0; i < size; i++)
            if (head_distance(now, table[i]) > MAX_DISTANCE)
                table[i] = far;
    };
    sweep(pair_head, 65536);
    for (auto& table : head)
        sweep(table, HASH_SIZE);
}

void reset_index()
{
    uint16_t far = static_cast<uint16_t>(0 - FAR_BACK);
    for (uint16_t& h : pair_head)
        h = far;
    for (auto& table : head)
        for (uint16_t& h : table)
            h = far;
}

template <int level>
inline void enter_level(int64_t q, const uint8_t* s, bool repeats_previous)
{
    uint16_t& bucket = head[level][level_hash<level>(s)];
    uint16_t& back = link[level][q & SLOT_MASK];
    if (repeats_previous) {
        // q - 1 is this bucket's head; q takes its place and links past it.
        unsigned skip = link[level][(q - 1) & SLOT_MASK] + 1u;
        back = static_cast<uint16_t>(skip > 0xFFFF ? 0xFFFF : skip);
    } else {
        back = static_cast<uint16_t>(head_distance(q, bucket));
    }
    bucket = static_cast<uint16_t>(q);
}

// Enters start q, whose 16 bytes are in the buffer, into the pair table and every chain.
inline void enter_start(int64_t q)
{
    if ((q & (SWEEP_INTERVAL - 1)) == 0 && q > 0)
        sweep_heads(q);
    const uint8_t* s = at(q);
    // Equal 16 bytes at q - 1 and q: a run of 17 equal bytes, and q - 1 can never be the copy
    // named, since q matches every later p alike and is nearer.
    bool repeats_previous = q > 0 && same16(s - 1, s);
    pair_head[load16(s)] = static_cast<uint16_t>(q);
    enter_level<0>(q, s, repeats_previous);
    enter_level<1>(q, s, repeats_previous);
    enter_level<2>(q, s, repeats_previous);
    enter_level<3>(q, s, repeats_previous);
}

struct Match {
    int len;
    int dist;
};

// The nearest of the longest matches at p, where at least 16 bytes from p are in the buffer and
// every start before p has been entered. A result of length 0 or 1 is a literal.
inline Match find_match(int64_t p)
{
    const uint8_t* cur = at(p);
    int best_dist = head_distance(p, pair_head[load16(cur)]);
    if (best_dist > MAX_DISTANCE)
        return {1, 0};
    int best_len = 2;

    int level = 0;
    int dist = head_distance(p, head[0][level_hash<0>(cur)]);
    for (;;) {
        // Invariant A holds for (best_len, best_dist), and every start in this level's bucket
        // nearer than `dist` and farther than best_dist matches at most best_len bytes.
        const uint16_t* level_link = link[level];
        int64_t q = 0;
        int len = 0;
        for (; dist <= MAX_DISTANCE; dist += level_link[q & SLOT_MASK]) {
            q = p - dist;
            if (dist < best_dist || at(q)[best_len] != cur[best_len])
                continue;
            len = common_prefix16(cur, at(q));
            if (len > best_len)
                break;
        }
        if (dist > MAX_DISTANCE)
            return {best_len, best_dist};

        best_len = len;
        best_dist = dist;
        if (best_len == MATCH_CAP)
            return {best_len, best_dist};
        while (level + 1 < LEVELS && KEY_NBYTES[level + 1] <= best_len + 1)
            level++;
        if (KEY_NBYTES[level] == best_len + 1)
            dist = head_distance(p, head[level][hash_at_level(level, cur)]);
        else
            dist = best_dist + link[level][q & SLOT_MASK];
    }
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

// Writes the `count` literals that end just before p as one literal run.
inline void put_literal_run(int64_t p, int count)
{
    out_buf[out_nbytes] = static_cast<uint8_t>(count - 1);
    std::memcpy(out_buf + out_nbytes + 1, at(p - count), static_cast<size_t>(count));
    out_nbytes += count + 1;
}

inline void put_copy(int len, int dist)
{
    int displacement = dist - 1;
    out_buf[out_nbytes] = static_cast<uint8_t>((len - 1) << 4 | displacement >> 8);
    out_buf[out_nbytes + 1] = static_cast<uint8_t>(displacement & 0xFF);
    out_nbytes += 2;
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
    buf_nbytes += static_cast<int64_t>(got);
    run_counters.bytes_in += static_cast<int64_t>(got);
    if (got < room)
        input_ended = true;
}

} // namespace

void compress_stream(FILE* input, FILE* output)
{
    item_input = input;
    item_output = output;
    buf_base = 0;
    buf_nbytes = 0;
    input_ended = false;
    out_nbytes = 0;
    reset_index();

    int64_t p = 0;          // the decision point: every byte before it is decided
    int64_t entered = 0;    // starts before this one are in the index
    int pending = 0;        // literals decided and not written: the bytes just before p
    for (;;) {
        if (p + MATCH_CAP > buf_base + buf_nbytes && !input_ended)
            refill(p);
        int64_t end = buf_base + buf_nbytes;
        if (p == end && input_ended)
            break;
        if (out_nbytes >= OUT_BLOCK_NBYTES)
            flush_output();

        Match m;
        if (p + MATCH_CAP <= end) {
            // Every start before p has its 16 bytes in the buffer: enter the ones not yet in.
            for (; entered < p; entered++)
                enter_start(entered);
            m = find_match(p);
        } else {
            // Fewer than 16 bytes are left, and the input has ended.
            m = scan_match(p, static_cast<int>(end - p));
        }

        bool at_end = input_ended && p + m.len == end;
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
    }
    if (pending > 0)
        put_literal_run(p, pending);
    // The last byte goes through the stream's own buffer, so the caller's flush still has
    // something to write: a device that refuses every write (a full disk) is then reported by
    // that flush with its own reason, as it was when every byte went out one at a time.
    if (out_nbytes > 0) {
        out_nbytes--;
        uint8_t last = out_buf[out_nbytes];
        flush_output();
        std::putc(last, item_output);
        run_counters.bytes_out++;
    }
}
