// Fuzz target: a small input is a recipe that expands into a large structured one (up to
// MAX_EXPANDED bytes), so that fuzzing reaches what short byte strings cannot: the sweeps of the
// 16-bit heads, the input and output block boundaries, the change from quick to lean mode and
// back, and long walks over repeats at the edge of the reach. The expanded input must compress
// into an item stream that keeps the writer's rules and expands back exactly, the same whether
// it is parsed in one call, read in blocks or held whole and written in parts; its decisions are
// checked against a plain scan of the reach at sampled points (and at every point of a short
// input), and short inputs against the step-by-step loop in full.
//
// The recipe is a list of steps, each a step byte followed by its arguments; an argument past the
// recipe's end reads as 0. step % 8 picks the kind:
//   0 literal   n = 1 + byte: the next n recipe bytes, as they are
//   1 run       value = byte, length = 1 + word % 8192
//   2 repeat    distance (see pick_distance), length = 1 + word % 16384, a change every
//               `byte` bytes (0: none); copies from `distance` back, overlapping as a copy item does
//   3 noise     letters = 1 + byte % 8 from base = byte, length = 1 + word % 16384, seed = word
//   4 records   k = 1 + byte % 16 fixed bytes and one byte that counts (odd step byte / 8) or is
//               random, count = 1 + word % 4096
//   5 aimed     1 + word % 4096 two-byte words whose even starts fall into two key-3 buckets of
//               the hash under the run's draw (odd step byte / 8) or under the fixed multiplier
//               of earlier versions
//   6 ramp      length = 1 + word % 8192 bytes base + i * step_size
//   7 pad       noise over 4 letters up to BOUNDARY[byte % 8] + (signed) byte, if that is ahead
// The parse hashes under a draw taken from the recipe's first byte (hash_draw_from_seed), so that
// a run is the same every time and the aimed words hit their buckets.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/fast_compressor.h"
#include "codec/item_format.h"
#include "codec/match_index.h"
#include "codec/reference/reference_compressor.h"
#include "format/crc16.h"
#include "fuzz_support.h"

namespace {

constexpr size_t MAX_EXPANDED = 1 << 19; // 512 KiB: past the 64 KiB, 16-bit and input block boundaries
constexpr size_t REFERENCE_MAX = 8192;   // the step-by-step loop runs on inputs up to this size

struct RecipeReader {
    const uint8_t* next;
    const uint8_t* end;

    bool done() const { return next >= end; }
    int byte() { return next < end ? *next++ : 0; }
    int word()
    {
        int high = byte();
        return high << 8 | byte();
    }
};

// Distances that matter to the search: the shortest ones, the longest literal run and copy, the
// edge of the reach, the window, and the wrap of 16-bit positions; or any distance up to 65536.
size_t pick_distance(int selector, int raw)
{
    static const size_t NAMED[] = {1,    2,    3,    4,     15,    16,    17,    4079,
                                   4080, 4081, 4095, 4096,  65535, 65536, 65536 + 4080, 65536 + 4081};
    if (selector < 32)
        return NAMED[selector % 16];
    return static_cast<size_t>(raw) + 1;
}

uint32_t xorshift(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// The multiplier of the fixed hash that earlier versions used for every key.
constexpr uint64_t FIXED_MULTIPLIER = 0x9E3779B97F4A7C15ull;

// Appends two-byte words in which each even start begins a 3-byte string in bucket 0x5A5 or 0xA55
// of a key-3 multiply-shift hash with the odd `multiplier`: the top 12 bits of the three bytes,
// placed at the top of a word, times the multiplier. Bits 52..55 of the product depend on the
// first two bytes alone, and the third byte moves the top 8 bits one-to-one; so for a pair whose
// low bucket bits fit, the third byte is solved for.
void append_aimed(Bytes& out, int words, uint32_t& rng, uint64_t multiplier)
{
    constexpr unsigned TARGETS[] = {0x5A5, 0xA55};
    // The inverse of the multiplier's low byte modulo 256 (the multiplier is odd).
    unsigned inverse = 1;
    for (int i = 0; i < 8; i++)
        inverse = (inverse * (2 - (multiplier & 0xFF) * inverse)) & 0xFF;
    // The third byte that puts pair (b0, b1) into `target`, or -1.
    auto solve = [&](unsigned b0, unsigned b1, unsigned target) -> int {
        uint64_t v = (static_cast<uint64_t>(b0) << 40 | static_cast<uint64_t>(b1) << 48) * multiplier;
        if (((v >> 52) & 0xF) != (target & 0xF))
            return -1;
        return static_cast<int>((((target >> 4) - (v >> 56)) * inverse) & 0xFF);
    };
    unsigned target = 0;
    // A start pair that fits the first target.
    unsigned b0 = xorshift(rng) & 0xFF, b1 = 0;
    while (solve(b0, b1, TARGETS[0]) < 0)
        b1++;
    for (int w = 0; w < words && out.size() + 2 <= MAX_EXPANDED; w++) {
        out.push_back(static_cast<uint8_t>(b0));
        out.push_back(static_cast<uint8_t>(b1));
        // Alternate the two buckets so that a pair's two strings both come up.
        target ^= 1;
        int third = solve(b0, b1, TARGETS[target]);
        if (third < 0)
            third = solve(b0, b1, TARGETS[target ^ 1]);
        // The next word begins with that byte; its second byte is any that fits, from a random
        // place on, so that pairs recur but strings seldom do.
        unsigned next_b0 = static_cast<unsigned>(third);
        unsigned start = xorshift(rng) & 0xFF;
        unsigned next_b1 = start;
        for (unsigned i = 0; i < 256; i++) {
            next_b1 = (start + i) & 0xFF;
            if (solve(next_b0, next_b1, TARGETS[0]) >= 0)
                break;
        }
        b0 = next_b0;
        b1 = next_b1;
    }
}

Bytes expand_recipe(const uint8_t* data, size_t size, const HashDraw& draw)
{
    RecipeReader in{data, data + size};
    Bytes out;
    uint32_t rng = 0x9E3779B9u;
    auto room = [&](size_t want) { return std::min(want, MAX_EXPANDED - out.size()); };
    while (!in.done() && out.size() < MAX_EXPANDED) {
        int step = in.byte();
        switch (step % 8) {
        case 0: {
            size_t n = room(static_cast<size_t>(1 + in.byte()));
            for (size_t i = 0; i < n && !in.done(); i++)
                out.push_back(static_cast<uint8_t>(in.byte()));
            break;
        }
        case 1: {
            uint8_t value = static_cast<uint8_t>(in.byte());
            out.insert(out.end(), room(static_cast<size_t>(1 + in.word() % 8192)), value);
            break;
        }
        case 2: {
            int selector = in.byte();
            size_t distance = pick_distance(selector, in.word());
            size_t length = room(static_cast<size_t>(1 + in.word() % 16384));
            int change_every = in.byte();
            if (out.empty())
                break;
            distance = std::min(distance, out.size());
            for (size_t i = 0; i < length; i++) {
                uint8_t byte = out[out.size() - distance];
                if (change_every > 0 && i % static_cast<size_t>(change_every) == static_cast<size_t>(change_every) - 1)
                    byte = static_cast<uint8_t>(byte + 1 + xorshift(rng) % 3);
                out.push_back(byte);
            }
            break;
        }
        case 3: {
            int letters = 1 + in.byte() % 8;
            int base = in.byte();
            size_t length = room(static_cast<size_t>(1 + in.word() % 16384));
            uint32_t state = static_cast<uint32_t>(in.word()) * 2654435761u + 1;
            for (size_t i = 0; i < length; i++)
                out.push_back(static_cast<uint8_t>(base + xorshift(state) % static_cast<uint32_t>(letters)));
            break;
        }
        case 4: {
            int fixed = 1 + in.byte() % 16;
            bool counter = (step / 8) % 2 == 1;
            int count = 1 + in.word() % 4096;
            for (int r = 0; r < count && out.size() + static_cast<size_t>(fixed) + 1 <= MAX_EXPANDED; r++) {
                for (int i = 0; i < fixed; i++)
                    out.push_back(static_cast<uint8_t>('A' + i));
                out.push_back(static_cast<uint8_t>(counter ? r : static_cast<int>(xorshift(rng))));
            }
            break;
        }
        case 5:
            append_aimed(out, 1 + in.word() % 4096, rng, (step / 8) % 2 == 1 ? draw.key : FIXED_MULTIPLIER);
            break;
        case 6: {
            int base = in.byte();
            int step_size = in.byte();
            size_t length = room(static_cast<size_t>(1 + in.word() % 8192));
            for (size_t i = 0; i < length; i++)
                out.push_back(static_cast<uint8_t>(base + static_cast<int>(i) * step_size));
            break;
        }
        case 7: {
            static const size_t BOUNDARY[] = {4080, 4096, 16384, 61439, 65536, 131072, 262144, 266240};
            size_t at = BOUNDARY[in.byte() % 8];
            at = static_cast<size_t>(static_cast<int64_t>(at) + static_cast<int8_t>(in.byte()));
            at = std::min(at, MAX_EXPANDED);
            while (out.size() < at)
                out.push_back(static_cast<uint8_t>("acgt"[xorshift(rng) % 4]));
            break;
        }
        }
    }
    return out;
}

// One decision of the parse as the item stream shows it: at input position `at`, with `pending`
// literals not yet written, a copy of `length` bytes from `distance` back, or a literal (length 0).
struct Decision {
    size_t at;
    int pending;
    int length;
    int distance;
};

// The decisions of an item stream that keeps the writer's rules (broken_item_rule).
std::vector<Decision> decisions_of(const Bytes& items)
{
    std::vector<Decision> decisions;
    size_t at = 0;
    int pending = 0;
    walk_items(items, [&](const ItemRead& item) {
        if (item.copy) {
            decisions.push_back({at, pending, item.len, item.distance});
            at += static_cast<size_t>(item.len);
            pending = 0;
        } else {
            for (int k = 0; k < item.len; k++)
                decisions.push_back({at++, k, 0, 0});
            pending = item.len == MAX_ITEM_LEN ? 0 : item.len;
        }
        return true;
    });
    return decisions;
}

// What the greedy parse must decide at `at`, found by looking at every start in reach: the
// longest match of up to 16 bytes (fewer at the end), the nearest of those; a copy if it has 3
// bytes or more, or 2 with nothing pending or ending the input, else a literal.
void check_decision(const Bytes& input, const Decision& d)
{
    size_t cap = std::min<size_t>(MAX_ITEM_LEN, input.size() - d.at);
    int best_length = 0;
    int best_distance = 0;
    for (size_t distance = 1; distance <= LOOKAHEAD_START && distance <= d.at; distance++) {
        const uint8_t* cand = input.data() + d.at - distance;
        const uint8_t* cur = input.data() + d.at;
        size_t length = 0;
        while (length < cap && cand[length] == cur[length])
            length++;
        if (static_cast<int>(length) > best_length) {
            best_length = static_cast<int>(length);
            best_distance = static_cast<int>(distance);
            if (length == cap)
                break;
        }
    }
    bool ends_input = d.at + static_cast<size_t>(best_length) == input.size();
    bool copy = best_length >= 3 || (best_length == 2 && (d.pending == 0 || ends_input));
    if (!copy) {
        FUZZ_CHECK(d.length == 0);
        return;
    }
    if (d.length != best_length || d.distance != best_distance)
        std::fprintf(stderr, "at %zu: copy (%d, %d) written, (%d, %d) is the nearest of the longest\n", d.at,
                     d.length, d.distance, best_length, best_distance);
    FUZZ_CHECK(d.length == best_length && d.distance == best_distance);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint64_t draw_seed = 1 + (size > 0 ? data[0] : 0);
    Bytes input = expand_recipe(data, size, hash_draw_from_seed(draw_seed));
    const Bytes items = compress_in_place(input.data(), input.size(), draw_seed);
    FUZZ_CHECK(items.size() <= input.size() + (input.size() + 15) / 16);
    FUZZ_CHECK(broken_item_rule(items, input.size()).empty());

    CodecRun expanded = expand_bytes(items);
    FUZZ_CHECK(expanded.output == input);
    const uint16_t input_crc = crc16_update(0, input.data(), input.size());
    FUZZ_CHECK(expanded.crc == input_crc);

    // Past 64 KiB the compressors write the items of every 64 KiB of input, and past 256 KiB the
    // one that reads blocks refills: the same items whether the input is read in blocks or held
    // whole, as a mapped file is. One of the two for each recipe, by its second byte: both made
    // the target 1.7 times slower.
    if (input.size() > 65536) {
        const bool read_in_blocks = size > 1 && data[1] % 2 == 0;
        CodecRun again = read_in_blocks ? run_codec(compress_stream, input) : compress_held_whole(input);
        FUZZ_CHECK(again.output == items && again.crc == input_crc);
        FUZZ_CHECK(again.bytes_in == static_cast<int64_t>(input.size()));
        FUZZ_CHECK(again.bytes_out == static_cast<int64_t>(items.size()));
    }

    if (input.size() <= REFERENCE_MAX) {
        FUZZ_CHECK(run_codec(compress_stream_reference, input).output == items);
        return 0;
    }
    // Sampled decisions, each a scan of the reach: the first ones, one in about 2000 (from a place
    // the recipe sets), those near the block and 16-bit boundaries, and the last ones. One in 300
    // made the target four times slower under the sanitizers.
    std::vector<Decision> decisions = decisions_of(items);
    size_t phase = size > 1 ? data[1] : 0;
    for (size_t i = 0; i < decisions.size(); i++) {
        size_t at = decisions[i].at + 16;
        bool near_boundary = at % 65536 < 32 || at % 61439 < 32 || at % 262144 < 32 || at % 266240 < 32;
        if (i < 64 || i % 2039 == phase || near_boundary || i + 40 >= decisions.size())
            check_decision(input, decisions[i]);
    }
    return 0;
}
