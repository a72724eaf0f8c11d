/*
 * Checks the compressor's output in three ways: byte for byte against expected item streams, by
 * expanding it and comparing with the input, and by the CRC reported for what was read. Small
 * builders assemble inputs and expected hex text for the first kind. The round-trip tests all pass
 * their inputs, generated or read from the corpus, through one helper that also tests the writer's
 * own rules. The generators have fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>

#include "codec/fast_compressor.h"
#include "codec/reference/reference_compressor.h"
#include "test_support.h"

namespace {

Bytes repeat(const std::string& text, size_t times)
{
    Bytes out;
    for (size_t i = 0; i < times; i++)
        out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Up to n = 256 no value occurs twice, so there is nothing to copy and the parse must write
// literals only.
Bytes counting_bytes(int n)
{
    Bytes out;
    for (int i = 0; i < n; i++)
        out.push_back(static_cast<uint8_t>(i));
    return out;
}

// Each " F0 00" copies 16 bytes from distance 1. The leading space lets the result follow other
// hex text directly.
std::string copies_of_sixteen_zeros(int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += " F0 00";
    return out;
}

} // namespace

// The item stream is part of the format: each row pins one rule of the greedy parse.
TEST(Compressor, ItemStreams)
{
    // The items are hex text. A first byte of 00 to 0F starts a run of that many plus one
    // literals. Otherwise its high nibble is the copy length less one, and its low nibble with the
    // next byte is the distance less one: "2F EF" copies 3 bytes from 0xFEF + 1 = 4080 back.
    struct Case {
        Bytes input;
        std::string items;
    };
    // ABC, 4077 zeros, ABC: 4077 = 1 + 254 * 16 + 12, so after the literal run "ABC 00" come 254
    // copies of 16 zeros and one of 12, then the copy of ABC.
    std::string far_prefix = "03 41 42 43 00" + copies_of_sixteen_zeros(254);
    // The longest match wins: in "abcdabceabcd" the last four bytes come from 8 back (30 07),
    // though "abc" also lies 4 back. Among equals the nearest wins, as "abc1abc2abc" shows with 20
    // 03 twice. A two-byte match inside a literal run stays literal ("ababXabY"), but is copied at
    // the end of the input (10 02) or right after another copy (10 01).
    const Case cases[] = {
        {{}, ""},
        {bytes_of("a"), "00 61"},
        {bytes_of("aa"), "01 61 61"},
        {bytes_of("aaa"), "00 61 10 00"},
        {bytes_of("aaaa"), "00 61 20 00"},
        {Bytes(17, 'a'), "00 61 F0 00"},
        {Bytes(18, 'a'), "00 61 F0 00 00 61"},
        {Bytes(33, 'a'), "00 61 F0 00 F0 00"},
        {Bytes(100, 'a'), "00 61 F0 00 F0 00 F0 00 F0 00 F0 00 F0 00 20 00"},
        {bytes_of("abababa"), "01 61 62 40 01"},
        {bytes_of("abcdabceabcd"), "03 61 62 63 64 20 03 00 65 30 07"},
        {bytes_of("abc1abc2abc"), "03 61 62 63 31 20 03 00 32 20 03"},
        {bytes_of("ababXabY"), "07 61 62 61 62 58 61 62 59"},
        {bytes_of("ababXab"), "04 61 62 61 62 58 10 02"},
        {bytes_of("abcdabcdcdZ"), "03 61 62 63 64 30 03 10 01 00 5A"},
        {counting_bytes(16), "0F " + hex_of(counting_bytes(16))},
        {counting_bytes(17), "0F " + hex_of(counting_bytes(16)) + " 00 10"},
        {concat({repeat("abcdefghijklmnop", 2), bytes_of("q")}),
         "0F " + hex_of(bytes_of("abcdefghijklmnop")) + " F0 0F 00 71"},
        {concat({bytes_of("ABC"), Bytes(4077, 0), bytes_of("ABC")}), far_prefix + " B0 00 2F EF"},
        {concat({bytes_of("ABC"), Bytes(4078, 0), bytes_of("ABC")}), far_prefix + " C0 00 02 41 42 43"},
        {repeat("abc", 100), "02 61 62 63" + std::string(" F0 02 F0 02 F0 02 F0 02 F0 02 F0 02 F0 02 F0 02 F0 02"
                                                         " F0 02 F0 02 F0 02 F0 02 F0 02 F0 02 F0 02 F0 02 F0 02")
                                 + " 80 02"},
    };
    for (const Case& c : cases) {
        CodecRun run = compress_bytes(c.input);
        // Inputs of up to 40 bytes are shown in full, longer ones only by their size.
        std::string label = c.input.size() <= 40 ? hex_of(c.input) : std::to_string(c.input.size()) + " bytes";
        EXPECT_EQ(hex_of(run.output), c.items) << label;
        EXPECT_EQ(run.bytes_in, static_cast<int64_t>(c.input.size())) << label;
        EXPECT_EQ(run.bytes_out, static_cast<int64_t>(run.output.size())) << label;
    }
}

namespace {

// Properties every item stream we write must have: it expands to the input, and it keeps the
// writer's guarantees (literal runs short of 16 only before a copy or at the end; copies 2..16
// bytes long, 1..4080 back, never before the first byte).
void verify_round_trip(const Bytes& input, const std::string& label)
{
    CodecRun compressed = compress_bytes(input);
    CodecRun expanded = expand_bytes(compressed.output);
    // The sizes must agree before the loop below may index both buffers. A failed ASSERT leaves
    // only this helper, so the calling test goes on to its next input.
    ASSERT_EQ(expanded.output.size(), input.size()) << label;
    for (size_t i = 0; i < input.size(); i++)
        ASSERT_EQ(expanded.output[i], input[i]) << label << ": first difference at " << i;
    ASSERT_EQ(compress_bytes(input).output, compressed.output) << label << ": not deterministic";

    // Expanding correctly is not enough: "00 61 00 61" gives "aa" just as "01 61 61" does, but
    // cuts a literal run short.
    std::string broken = broken_item_rule(compressed.output, input.size());
    EXPECT_TRUE(broken.empty()) << label << ": " << broken;
}

} // namespace

TEST(Compressor, RoundTripsGeneratedInputs)
{
    std::mt19937 rng(2026);
    // With an alphabet of 256 the sum passes 255 and the cast wraps it, so every byte value can
    // occur. All calls draw from the one generator, so adding or moving a call changes the later
    // inputs.
    auto random_bytes = [&](size_t n, unsigned alphabet) {
        Bytes out(n);
        for (uint8_t& byte : out)
            byte = static_cast<uint8_t>('a' + rng() % alphabet);
        return out;
    };
    verify_round_trip(random_bytes(100000, 256), "random bytes");
    verify_round_trip(random_bytes(100000, 2), "random a/b");
    verify_round_trip(random_bytes(100000, 4), "random over 4 letters");
    verify_round_trip(Bytes(70000, 0x00), "long run");
    std::string text;
    while (text.size() < 60000)
        text += "It was the best of times, it was the worst of times, it was the age of wisdom; ";
    verify_round_trip(bytes_of(text), "text");
    // The reach is 4080: up to that period a block can be copied from the one before, from 4081 on
    // it is too far back.
    for (int period : {4078, 4079, 4080, 4081, 4082, 4096}) {
        Bytes block = random_bytes(static_cast<size_t>(period), 256);
        verify_round_trip(concat({block, block, block}), "repeat at distance " + std::to_string(period));
    }
    for (int k = 2; k <= 15; k++) {
        Bytes records;
        for (int i = 0; i < 4000; i++) {
            // Each record is k + 1 bytes, so the lengths run from 3 to 16, the longest copy.
            Bytes fixed(static_cast<size_t>(k), 'R');
            fixed.push_back(static_cast<uint8_t>(rng()));
            records.insert(records.end(), fixed.begin(), fixed.end());
        }
        verify_round_trip(records, "records of " + std::to_string(k) + " fixed bytes");
    }
}

// The CRC that compress_stream takes of what it reads is the CRC of the whole input, through
// every refill of its input buffer; the run compares it with the header's to catch a file that
// changed after its CRC was taken.
TEST(Compressor, TakesTheCrcOfEveryByteItReads)
{
    std::mt19937 rng(12);
    Bytes random(700'000); // three refills of 256 KiB
    for (uint8_t& byte : random)
        byte = static_cast<uint8_t>(rng());
    // One byte more than 262144, so the last refill brings a single byte, which differs from all
    // the others.
    Bytes block_and_one(262'145, 'q');
    block_and_one.back() = 'r';
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}}, {"one byte", bytes_of("A")}, {"random, three refills", random},
        {"a block of 256 KiB and one byte", block_and_one},
    };
    for (const auto& [what, input] : cases) {
        EXPECT_EQ(compress_bytes(input).crc, crc16_of(input)) << what;
        EXPECT_EQ(run_codec(compress_stream_reference, input).crc, crc16_of(input)) << what;
    }
}

TEST(Compressor, RoundTripsShortInputsOverSmallAlphabets)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        // Lengths run from 0 to 63, so empty inputs and ones too short for any copy come up too.
        Bytes input(rng() % 64);
        // One to three letters; with one letter the input is a single run.
        unsigned alphabet = 1 + static_cast<unsigned>(rng() % 3);
        for (uint8_t& byte : input)
            byte = static_cast<uint8_t>('a' + rng() % alphabet);
        verify_round_trip(input, hex_of(input));
    }
}

TEST(Compressor, RoundTripsCorpus)
{
    std::vector<std::string> files = corpus_files();
    // Without a corpus the test is reported as skipped, not as passed.
    if (files.empty())
        GTEST_SKIP() << "corpus folder " QZ_CORPUS_DIR " not found (CMake setting QZ_CORPUS_DIR); skipping the corpus round trip";
    for (const std::string& file : files)
        verify_round_trip(read_file(file), file);
}
