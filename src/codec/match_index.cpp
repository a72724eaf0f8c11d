// The index's upkeep outside the hot loop: sweeps of the 16-bit heads, clearing, and the rebuild of
// the levels that full mode adds.
#include "codec/match_index.h"

namespace {

uint16_t far_head(int64_t now)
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

void clear_table(uint16_t* table, int size, int64_t now)
{
    uint16_t far = far_head(now);
    for (int i = 0; i < size; i++)
        table[i] = far;
}

} // namespace

// Only the tables in use: quick mode leaves the other levels alone, and full mode builds them
// afresh when it begins. Sweeping only these, at the longest interval that 16 bits allow, took
// the sweep from 5% of the instructions (all tables every 32768 bytes) to about 1.5%.
void sweep_heads(MatchIndex& index, int64_t now, bool full)
{
    sweep_table(index.pair_head, PAIR_TABLE_SIZE, now);
    for (int level = 0; level < LEVELS; level++)
        if (full || is_quick_key(MIN_KEY + level))
            sweep_table(index.head[level], HASH_SIZE, now);
}

void clear_index(MatchIndex& index, int64_t now)
{
    clear_table(index.pair_head, PAIR_TABLE_SIZE, now);
    for (auto& table : index.head)
        clear_table(table, HASH_SIZE, now);
    index.chain_steps = 0;
}

void build_other_levels(MatchIndex& index, const uint8_t* data, int64_t data_base, int64_t entered)
{
    // A cleared head reads FAR_BACK back from `entered`, out of reach of every start from there on;
    // a rebuilt start that links to it links out of reach.
    for (int level = 0; level < LEVELS; level++)
        if (!is_quick_key(MIN_KEY + level))
            clear_table(index.head[level], HASH_SIZE, entered);
    int64_t first = entered - MAX_DISTANCE > 0 ? entered - MAX_DISTANCE : 0;
    assert(first >= data_base); // the view holds every start in reach
    for (int64_t q = first; q < entered; q++) {
        const uint8_t* s = data + (q - data_base);
        // The first start rebuilt has no predecessor in these chains.
        enter_levels<Levels::others>(index, q, s, q > first && repeats_previous_start(q, s) ? 1 : 0);
    }
}
