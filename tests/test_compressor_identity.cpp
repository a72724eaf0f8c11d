// The block compressor against the step-by-step one: the item stream is a function of the input,
// so the two must write the same bytes for every input. The inputs are the kinds that stress the
// fast search: its chain levels and mode changes, its block and 16-bit position boundaries, and
// the last 16 bytes of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include "codec/fast_compressor.h"
#include "codec/item_format.h"
#include "codec/parse.h"
#include "codec/reference/reference_compressor.h"
#include "format/file_header.h"
#include "generated_inputs.h"
#include "test_support.h"

namespace {

// Says where two item streams part, if they do.
bool expect_same_stream(const Bytes& fast, const Bytes& reference, const std::string& label, size_t input_nbytes)
{
    size_t common = std::min(fast.size(), reference.size());
    size_t at = 0;
    while (at < common && fast[at] == reference[at])
        at++;
    if (at < common || fast.size() != reference.size()) {
        ADD_FAILURE() << label << " (" << input_nbytes << " bytes): item streams differ at item byte " << at
                      << " of " << reference.size() << " (fast one has " << fast.size() << ")";
        return false;
    }
    return true;
}

// Both compressors on one input, the fast one read in blocks and held whole (compress_buffer).
void expect_same_items(const Bytes& input, const std::string& label)
{
    CodecRun fast = run_codec(compress_stream, input);
    CodecRun reference = run_codec(compress_stream_reference, input);
    if (expect_same_stream(fast.output, reference.output, label, input.size())) {
        EXPECT_EQ(fast.bytes_in, reference.bytes_in) << label;
        EXPECT_EQ(fast.bytes_out, reference.bytes_out) << label;
    }
    CodecRun whole = compress_held_whole(input);
    if (expect_same_stream(whole.output, reference.output, label + ", held whole", input.size())) {
        EXPECT_EQ(whole.bytes_in, reference.bytes_in) << label;
        EXPECT_EQ(whole.bytes_out, reference.bytes_out) << label;
        EXPECT_EQ(whole.crc, reference.crc) << label;
    }
}

} // namespace

TEST(CompressorIdentity, CorpusFiles)
{
    std::vector<std::string> files = corpus_files();
    if (files.empty())
        GTEST_SKIP() << "corpus folder " QZ_CORPUS_DIR " not found (CMake setting QZ_CORPUS_DIR); skipping the corpus identity check";
    for (const std::string& file : files)
        expect_same_items(read_file(file), file);
}

// Inputs built against an exact search: few letters, records whose fixed part falls between two
// key lengths (long enough that the search changes modes, and back), runs, periods up to past the
// reach, and repeats at distances around 4080.
TEST(CompressorIdentity, AdversarialInputs)
{
    std::mt19937 rng(4080);
    expect_same_items(random_over(rng, 60000, "ab"), "random over 2 letters");
    expect_same_items(random_over(rng, 150000, "acgt"), "random over 4 letters");
    expect_same_items(random_over(rng, 300000, std::string("\0\1\2\3\4\5\6\7", 8)), "random over 8 values");
    for (int fixed = 2; fixed <= 15; fixed++) {
        expect_same_items(records(rng, 30000, fixed, false), "records of " + std::to_string(fixed) + " + random");
        expect_same_items(records(rng, 30000, fixed, true), "records of " + std::to_string(fixed) + " + counter");
    }
    // Long enough for a spell of lean mode to end and quick mode to take over again.
    expect_same_items(records(rng, 600000, 15, true), "600000 bytes of records of 15 + counter");

    // Lean mode, then quick mode for longer than 16-bit positions last, then lean mode again: the
    // levels that quick mode leaves alone are not swept meanwhile and must be built afresh.
    Bytes modes = records(rng, 300000, 15, true);
    Bytes text = random_over(rng, 200000, "abcdefghijklmnopqrstuvwxyz");
    modes.insert(modes.end(), text.begin(), text.end());
    Bytes more = records(rng, 300000, 12, false);
    modes.insert(modes.end(), more.begin(), more.end());
    expect_same_items(modes, "lean mode, quick mode past 65536 bytes, lean mode");

    // Lean mode's lazy levels: records of 12 fixed bytes and a counter need key 13 at every record,
    // text between them needs none past 8, for longer than the reach, so that key 13 is emptied
    // and built again each time; sweeps fall while it is in use and while it is not.
    Bytes lazy;
    for (int round = 0; round < 12; round++) {
        Bytes part = records(rng, 20000, 12, true);
        lazy.insert(lazy.end(), part.begin(), part.end());
        part = random_over(rng, 6000 + 1000 * static_cast<size_t>(round % 3), "acgt");
        lazy.insert(lazy.end(), part.begin(), part.end());
    }
    expect_same_items(lazy, "records of 12 + counter between text over 4 letters");

    // Records of 10 letters + counter keep quick mode just under its first step limit; the cheap
    // spell of lean mode they start with lowers it, and quick mode gives way at once after each
    // spell. Then text over 4 letters needs keys 3 to 8 at every decision, so lean mode brings
    // them up to date and, once that costs more than keeping them up, keeps them up; runs of 14
    // to 21 bytes put repeating starts where it begins to.
    Bytes turn = records(rng, 400000, 10, true, true);
    for (int round = 0; round < 60; round++) {
        Bytes part = random_over(rng, 700, "acgt");
        turn.insert(turn.end(), part.begin(), part.end());
        turn.insert(turn.end(), 14 + rng() % 8, 'a');
    }
    expect_same_items(turn, "quick mode under a lowered limit, lean mode keeping keys up");

    // The de Bruijn sequence, copies of 5 all through, needs keys 5 and 6 in lean mode, 3 and 4 now
    // and then, and never 7 or 8, so those are left to come up to date on demand; longer than a
    // spell of lean mode and a sweep, so that key 8, unused within the reach, is dropped and must be built
    // afresh when quick mode takes over again, for text whose copies of 16 walk it at once.
    Bytes cycle = de_bruijn("acgt", 6);
    ASSERT_EQ(cycle.size(), 4096u);
    Bytes keys_chosen;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 40; i++)
            keys_chosen.insert(keys_chosen.end(), cycle.begin(), cycle.end());
        Bytes part = random_over(rng, 3000, "abcdefghijklmnopqrstuvwxyz");
        for (int i = 0; i < 6; i++)
            keys_chosen.insert(keys_chosen.end(), part.begin(), part.end());
    }
    expect_same_items(keys_chosen, "de Bruijn sequence between repeated text");

    // Every string of 12 letters over "ab" once in 4096 bytes: repeated, its copies are 11 bytes
    // (now and then 10) from one decision to the next, so lean mode walks key 11 first, from a
    // level brought up on demand; text over 3 letters between the rounds breaks the series, and
    // the 10-byte copies make that first walk find nothing.
    Bytes order12 = de_bruijn("ab", 12);
    ASSERT_EQ(order12.size(), 4096u);
    Bytes long_repeats;
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 12; i++)
            long_repeats.insert(long_repeats.end(), order12.begin(), order12.end());
        Bytes part = random_over(rng, 2000 + 3000 * static_cast<size_t>(round), "abc");
        long_repeats.insert(long_repeats.end(), part.begin(), part.end());
    }
    expect_same_items(long_repeats, "de Bruijn sequence of order 12 over 2 letters, repeated");

    // A match that ends inside a run, past 8 bytes of it: the starts inside the run are left out
    // of the chains, so the one it begins at must not be looked for as the start 8 bytes of the run
    // further on. Records send the search out of quick mode first; the nearer string that begins
    // alike and stops earlier is the best match that the search then improves on.
    Bytes into_run = records(rng, 100000, 15, true, true);
    for (int round = 0; round < 50; round++) {
        for (size_t run : {30 + rng() % 20, 10 + rng() % 4, 14 + rng() % 3}) {
            into_run.push_back('Z');
            into_run.insert(into_run.end(), run, 'x');
            Bytes filler = random_over(rng, 50 + rng() % 200, "abcdefgh");
            into_run.insert(into_run.end(), filler.begin(), filler.end());
        }
    }
    expect_same_items(into_run, "matches that end inside runs");

    expect_same_items(Bytes(300000, 'z'), "one long run");
    // A run longer than 16-bit positions last, between two copies of the same string that begins
    // like the run: the run's one entered start links past the run to the string before it, which
    // must read as out of reach from the string after it, wherever the run's length puts it.
    for (size_t run : {65536 - 4080 - 20, 65536 + 3, 2 * 65536 - 4000, 2 * 65536 + 50}) {
        Bytes input = bytes_of("zzzXABCDEFGHIJKLMN");
        input.insert(input.end(), run, 'z');
        Bytes after = bytes_of("YzzzXABCDEFGHIJKLMNzzzzQ");
        input.insert(input.end(), after.begin(), after.end());
        expect_same_items(input, "a run of " + std::to_string(run) + " between two copies of a string");
    }
    Bytes runs;
    while (runs.size() < 200000)
        runs.insert(runs.end(), 1 + rng() % 300, static_cast<uint8_t>("xyz"[rng() % 3]));
    expect_same_items(runs, "runs of 1 to 300 bytes");
    // Runs just shorter and longer than the 17 bytes that make a start repeat the one before,
    // between bytes of other runs, and a run over the end of the first input block.
    Bytes short_runs;
    while (short_runs.size() < 100000) {
        short_runs.insert(short_runs.end(), 14 + rng() % 8, static_cast<uint8_t>("pq"[rng() % 2]));
        short_runs.push_back(static_cast<uint8_t>(rng() % 4));
    }
    expect_same_items(short_runs, "runs of 14 to 21 bytes");
    // Runs in random bytes, of a value whose pair is seldom in reach before them: the run's first
    // byte is a literal, and the start after it, which repeats the one before, is the decision the
    // literals stop at.
    Bytes runs_after_literals;
    while (runs_after_literals.size() < 200000) {
        for (size_t i = rng() % 300; i > 0; i--)
            runs_after_literals.push_back(static_cast<uint8_t>(rng()));
        runs_after_literals.insert(runs_after_literals.end(), 16 + rng() % 60, static_cast<uint8_t>(rng()));
    }
    expect_same_items(runs_after_literals, "runs of 16 to 75 bytes in random bytes");
    Bytes over_block = random_over(rng, 262144 - 100, "ab");
    over_block.insert(over_block.end(), 5000, 'b');
    Bytes tail = random_over(rng, 3000, "ab");
    over_block.insert(over_block.end(), tail.begin(), tail.end());
    expect_same_items(over_block, "run over the end of the first input block");

    for (size_t period : {1, 2, 3, 7, 15, 16, 17, 64, 1000, 4079, 4080, 4081, 4095, 4096, 5000})
        expect_same_items(periodic(rng, 40000, period), "period " + std::to_string(period));

    for (int distance : {4078, 4079, 4080, 4081, 4082}) {
        Bytes block = random_over(rng, static_cast<size_t>(distance), "abcdefghijklmnopqrstuvwxyz");
        Bytes input = block;
        for (int i = 0; i < 3; i++)
            input.insert(input.end(), block.begin(), block.end());
        expect_same_items(input, "repeat at distance " + std::to_string(distance));
    }

    // A head exactly at the reach when the sweep falls: the first sweep comes before the start at
    // SWEEP_INTERVAL = 57359 is entered, and the 16 bytes there are a copy of those at 53279,
    // 4080 back, which is still in reach and must not be swept away. Every byte pair occurs once
    // in the rest, so no other match competes. A sweep that also drops heads at exactly 4080
    // makes the file one byte longer.
    Bytes at_reach = every_byte_pair_once();
    at_reach.resize(60000);
    std::copy(at_reach.begin() + 53279, at_reach.begin() + 53295, at_reach.begin() + 57359);
    EXPECT_EQ(HEADER_SIZE + run_codec(compress_stream_reference, at_reach).output.size(), 63748u);
    expect_same_items(at_reach, "a copy 4080 back at the first sweep");
}

// Several MB, so that reads cross many block boundaries and the 16-bit positions wrap many times.
// The same key reappearing 65536 + d bytes later, d within reach, must not be taken for a match.
TEST(CompressorIdentity, LongInputsAndPositionWrap)
{
    std::mt19937 rng(65536);
    Bytes mixed;
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta\n", "eta, ", "theta; "};
    while (mixed.size() < 3'000'000) {
        if (rng() % 4 == 0) {
            Bytes noise = random_over(rng, rng() % 200, "0123456789abcdef");
            mixed.insert(mixed.end(), noise.begin(), noise.end());
        } else {
            const std::string& word = words[rng() % 8];
            mixed.insert(mixed.end(), word.begin(), word.end());
        }
    }
    expect_same_items(mixed, "3 MB of words and noise");

    for (int d : {1, 100, 4080, 4081}) {
        Bytes input = bytes_of("XYZW0123456789ABCDEF");
        Bytes filler = random_over(rng, 65536 + static_cast<size_t>(d) - input.size(), "abcdefghijklmnop");
        input.insert(input.end(), filler.begin(), filler.end());
        Bytes again = bytes_of("XYZW0123456789ABCDEF");
        input.insert(input.end(), again.begin(), again.end());
        expect_same_items(input, "key again after 65536 + " + std::to_string(d) + " bytes");
    }
}

TEST(CompressorIdentity, ShortInputsOverSmallAlphabets)
{
    std::mt19937 rng(16);
    for (int round = 0; round < 3000; round++) {
        Bytes input = random_over(rng, rng() % 90, std::string("abcd").substr(0, 1 + rng() % 4));
        expect_same_items(input, hex_of(input));
        if (HasFailure())
            break; // one reported input is enough
    }
}

// The hash is drawn per run; the item stream must not depend on the draw. Each input, made to
// stress the hash (aimed at the buckets of two draws, few letters, records, runs, a corpus file),
// compressed under several fixed draws and a random one, gives the step-by-step loop's stream.
TEST(CompressorIdentity, SameItemsUnderEveryDraw)
{
    std::mt19937 rng(3);
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"aimed at draw 1", aimed_at_key3(hash_draw_from_seed(1), 40000, 1)},
        {"aimed at draw 2", aimed_at_key3(hash_draw_from_seed(2), 40000, 2)},
        {"random over 4 letters", random_over(rng, 100000, "acgt")},
        {"records of 15 + counter", records(rng, 100000, 15, true)},
        {"records of 5 + random", records(rng, 100000, 5, false)},
        {"period 4080", periodic(rng, 30000, 4080)},
    };
    std::vector<std::string> files = corpus_files();
    if (!files.empty()) {
        Bytes file = read_file(files.front());
        file.resize(std::min<size_t>(file.size(), 300000));
        inputs.emplace_back(files.front() + " (first 300000 bytes)", file);
    }
    for (const auto& [label, input] : inputs) {
        CodecRun reference = run_codec(compress_stream_reference, input);
        for (uint64_t seed : {1ull, 2ull, 3ull, 0xFFFFFFFFFFFFFFFFull, 0ull}) {
            Bytes fast = compress_in_place(input.data(), input.size(), seed); // 0: a random draw
            EXPECT_TRUE(fast == reference.output) << label << ", draw of seed " << seed;
        }
    }
    // Short inputs over 1 to 4 letters, where most starts share a bucket with others.
    for (int round = 0; round < 500 && !HasFailure(); round++) {
        Bytes input = random_over(rng, rng() % 200, std::string("abcd").substr(0, 1 + rng() % 4));
        CodecRun reference = run_codec(compress_stream_reference, input);
        for (uint64_t seed : {1ull, 2ull, 3ull}) {
            Bytes fast = compress_in_place(input.data(), input.size(), seed);
            EXPECT_TRUE(fast == reference.output) << hex_of(input) << ", draw of seed " << seed;
        }
    }
}

// The cost of a search depends on the draw, not on the input's author: an input aimed at one
// draw makes every search walk its aimed bucket under that draw, and meets about one bucket's
// share of candidates under any other.
TEST(CompressorIdentity, AimedInputIsSlowOnlyUnderItsDraw)
{
    Bytes input = aimed_at_key3(hash_draw_from_seed(7), 60000, 7);
    auto steps_per_byte = [&](uint64_t seed) {
        auto state = new_compressor_state();
        state->index.draw = hash_draw_from_seed(seed);
        ItemBuffer items;
        InputView view{input.data(), 0, static_cast<int64_t>(input.size()), true};
        parse_begin(*state, view, 0);
        parse_finish(*state, view, items);
        return static_cast<double>(state->index.walk_steps) / static_cast<double>(input.size());
    };
    double aimed = steps_per_byte(7);
    EXPECT_GT(aimed, 100.0) << "the input no longer hits its draw: the aimed benchmark measures nothing";
    for (uint64_t seed : {1ull, 8ull, 9ull})
        EXPECT_LT(steps_per_byte(seed), 4.0) << "draw of seed " << seed << " (aimed: " << aimed << ")";
}
