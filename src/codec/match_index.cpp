// The index's upkeep outside the hot loop: sweeps of the 16-bit heads, clearing, and the catch-ups
// of the levels brought up to date on demand.
#include "codec/match_index.h"

#include <cerrno>
#include <chrono>
#include <sys/random.h>

namespace {

uint64_t splitmix64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// 24 bytes from the kernel's random source. Should it fail (a kernel without getrandom, or a
// seccomp filter), the draw falls back to the clock and an address, which an input's author
// cannot know in advance either, though a local observer might.
void random_bytes(void* buffer, size_t nbytes)
{
    auto* out = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < nbytes) {
        ssize_t n = getrandom(out + got, nbytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == nbytes)
        return;
    uint64_t state = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     reinterpret_cast<uintptr_t>(buffer);
    for (size_t i = 0; i < nbytes; i++)
        out[i] ^= static_cast<uint8_t>(splitmix64(state));
}

// Heads count 16 bits of a position, so a head older than 65535 bytes would read as a near one.
// Every SWEEP_INTERVAL starts, before the next one is entered, each head that is out of reach is
// set to read FAR_BACK back (a table cleared later reads FAR_BACK back from a later start). Seen
// from any p up to the next sweep, a head in reach is at most MAX_DISTANCE + SWEEP_INTERVAL back,
// and a swept one FAR_BACK + SWEEP_INTERVAL, both below 65536: the 16-bit difference is the true
// distance for the first and above MAX_DISTANCE for the second. A link is the value its bucket's
// head had when start q was entered (or, in a run, a position out of reach written as FAR_BACK
// back from q), and it is read only while q is in reach, at most MAX_DISTANCE later: so it is at
// most FAR_BACK + SWEEP_INTERVAL + MAX_DISTANCE back, still below 65536, and reads true in the
// same way.
template <typename T>
[[gnu::always_inline]] inline void sweep_entries(T* table, int size, int64_t now)
{
    uint16_t far = far_head(now);
    // Written as a select over every entry so that it compiles to vector code: the sweep then
    // costs about 0.3% of the run instead of 20% (perl-pods.txt).
    for (int i = 0; i < size; i++)
        table[i] = head_distance(now, table[i]) > MAX_DISTANCE ? far : table[i];
}

#if defined(__x86_64__)
// The same for AVX2, chosen where the processor has it: 16 heads an instruction instead of 8, which
// took gdb-check.log from 185.2M to 178.8M instructions (callgrind, whole process). Chosen by a
// flag set before main, as the CRC-16 does: a resolver run by the loader (target_clones) crashed
// the ThreadSanitizer build at start.
template <typename T>
[[gnu::target("avx2")]] void sweep_table_avx2(T* table, int size, int64_t now)
{
    sweep_entries(table, size, now);
}

bool cpu_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool USE_AVX2 = cpu_has_avx2();
#endif

template <typename T>
void sweep_table(T* table, int size, int64_t now)
{
#if defined(__x86_64__)
    if (USE_AVX2) {
        sweep_table_avx2(table, size, now);
        return;
    }
#endif
    sweep_entries(table, size, now);
}

template <typename T>
void clear_table(T* table, int size, int64_t now)
{
    uint16_t far = far_head(now);
    for (int i = 0; i < size; i++)
        table[i] = far;
}

} // namespace

HashDraw hash_draw_from_seed(uint64_t seed)
{
    HashDraw draw;
    draw.key = splitmix64(seed) | 1;
    draw.long_key[0] = splitmix64(seed);
    draw.long_key[1] = splitmix64(seed);
    return draw;
}

void draw_hash(MatchIndex& index)
{
    random_bytes(&index.draw, sizeof index.draw);
    index.draw.key |= 1; // the multiply-shift family needs an odd multiplier
}

// Only the tables in use: a level not used within the reach is dropped, to be built afresh when
// a search needs it. Sweeping only these, at the longest interval that 16 bits allow, took the
// sweep from 5% of the instructions (all tables every 32768 bytes) to about 1.5%.
void sweep_heads(MatchIndex& index, int64_t now, const uint8_t* now_bytes)
{
    sweep_table(index.pair_head, PAIR_TABLE_SIZE, now);
    for (int level = 0; level < LEVELS; level++) {
        if (index.caught_up_to[level] == LEVEL_KEPT) {
            sweep_table(head_table(index, level), level_hash_size(level), now);
        } else if (index.caught_up_to[level] >= now - MAX_DISTANCE) {
            // A level in use is brought up to now, so that no start before the sweep is entered
            // after it.
            catch_up(index, level, now, now_bytes);
            sweep_table(head_table(index, level), level_hash_size(level), now);
        } else {
            index.caught_up_to[level] = LEVEL_STALE;
        }
    }
}

// Only the quick levels' heads: every other level is marked stale, and a stale level is emptied
// before its first use (catch_up_level), so its heads are not read before then. A run that stays
// in quick mode never touches them (48 pages).
void clear_index(MatchIndex& index, int64_t now)
{
    clear_table(index.pair_head, PAIR_TABLE_SIZE, now);
    for (int level = 0; level < LEVELS; level++) {
        if (in_set(QUICK_SET, level))
            clear_table(head_table(index, level), level_hash_size(level), now);
        index.caught_up_to[level] = in_set(QUICK_SET, level) ? LEVEL_KEPT : LEVEL_STALE;
        index.level_caught_up_nbytes[level] = 0;
    }
    index.caught_up_nbytes = 0;
    index.chain_steps = 0;
    index.walk_steps = 0;
    index.long_streak = 0;
}

void enter_quick_starts(MatchIndex& index, int64_t first, int64_t stop, const uint8_t* s)
{
    const uint64_t multiplier = index.draw.key;
    if (first == 0 && stop > 0) {
        enter_start_alone<QUICK_SET, true>(index, 0, s, multiplier);
        first++;
        s++;
    }
    while (stop - first >= RUN_CHECK_STARTS) {
        if (repeating_starts(s) == 0) {
            for (int i = 0; i < RUN_CHECK_STARTS; i++)
                enter_start_alone<QUICK_SET, true>(index, first + i, s + i, multiplier);
        } else {
            enter_starts<QUICK_SET, true>(index, first, first + RUN_CHECK_STARTS, s);
        }
        first += RUN_CHECK_STARTS;
        s += RUN_CHECK_STARTS;
    }
    enter_starts<QUICK_SET, true>(index, first, stop, s);
}

void enter_first_starts(MatchIndex& index, int64_t first, int64_t stop, const uint8_t* s)
{
    index.pair_head[load16(s)] = static_cast<uint16_t>(first);
    enter_levels<QUICK_SET>(index, first, s, 0);
    enter_starts<QUICK_SET>(index, first + 1, stop, s + 1);
}

void reenter_reach(MatchIndex& index, int64_t p, const uint8_t* cur)
{
    int64_t first = p - MAX_DISTANCE > 0 ? p - MAX_DISTANCE : 0;
    clear_table(index.pair_head, PAIR_TABLE_SIZE, first);
    for (int level = 0; level < LEVELS; level++)
        if (in_set(QUICK_SET, level))
            clear_table(head_table(index, level), level_hash_size(level), first);
    if (first < p)
        enter_first_starts(index, first, p, cur - (p - first));
    sweep_table(index.pair_head, PAIR_TABLE_SIZE, p);
    for (int level = 0; level < LEVELS; level++)
        if (in_set(QUICK_SET, level))
            sweep_table(head_table(index, level), level_hash_size(level), p);
}

void begin_on_demand(MatchIndex& index, int64_t entered)
{
    for (int level = 0; level < LEVELS; level++)
        index.caught_up_to[level] = in_set(QUICK_SET, level) ? entered : LEVEL_STALE;
}

void keep_quick_levels(MatchIndex& index, int64_t entered, const uint8_t* cur)
{
    for (int level = 0; level < LEVELS; level++) {
        if (in_set(QUICK_SET, level)) {
            keep_level_up(index, level, entered, cur);
        } else {
            index.caught_up_to[level] = LEVEL_STALE;
        }
    }
}

namespace {

template <int level>
void catch_up_at(MatchIndex& index, int64_t p, const uint8_t* cur)
{
    int64_t& entered = index.caught_up_to[level];
    int64_t first = entered;
    bool emptied = first < p - MAX_DISTANCE;
    if (emptied) {
        // Cleared as seen from the first start entered, so that every start entered links out of
        // reach from it; swept at p afterwards, so that the cleared heads read out of reach up to
        // the next sweep (which a head cleared as seen from a start 4080 back might not).
        first = p - MAX_DISTANCE > 0 ? p - MAX_DISTANCE : 0;
        clear_table(head_table(index, level), level_hash_size(level), first);
    }
    // Every start is entered as it stands, repeating ones too: the search walks a lazy level only
    // from the head of exactly l + 1, where a start that repeats the one before costs a step
    // only as a collision, and the bound on collisions counts every start in reach alike. The
    // check of repeating starts was 13% of the instructions on random text over 4 letters.
    const uint8_t* s = cur - (p - first);
    for (int64_t q = first; q < p; q++, s++)
        enter_level<level>(index, q, s, key_product(index.draw, s), 0);
    if (emptied)
        sweep_table(head_table(index, level), level_hash_size(level), p);
    entered = p;
    index.caught_up_nbytes += p - first;
    index.level_caught_up_nbytes[level] += p - first;
}

template <int level = 0>
void catch_up_dispatch(MatchIndex& index, int which, int64_t p, const uint8_t* cur)
{
    if constexpr (level < LEVELS) {
        if (which == level) {
            catch_up_at<level>(index, p, cur);
            return;
        }
        catch_up_dispatch<level + 1>(index, which, p, cur);
    }
}

} // namespace

void catch_up_level(MatchIndex& index, int level, int64_t p, const uint8_t* cur)
{
    assert(index.caught_up_to[level] != LEVEL_KEPT);
    catch_up_dispatch(index, level, p, cur);
}
