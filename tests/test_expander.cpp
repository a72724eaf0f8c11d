#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "codec/item_format.h"
#include "codec/expander.h"
#include "format/crc16.h"
#include "format/file_header.h"
#include "generated_inputs.h"
#include "test_support.h"

// Item streams from the format's own examples, including items cut off by the end of the input:
// a missing byte stands in as -1 (0xFF as a literal, -1 in a copy's displacement).
TEST(Expander, ItemStreams)
{
    struct Case {
        const char* items;
        Bytes output;
        int64_t bytes_in;
    };
    const Case cases[] = {
        {"", {}, 0},
        {"01 61 62 40 01", bytes_of("abababa"), 5},               // literal run, copy of 5 at distance 2
        {"00 41 F0 00", Bytes(17, 0x41), 4},                      // copy of 16 at distance 1
        {"10 00", Bytes(2, 0x00), 2},                             // before the start: zero bytes
        {"FF FF", Bytes(16, 0x00), 2},                            // longest copy, greatest distance
        {"0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
         hex_bytes("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), 17},
        {"05 61 62", hex_bytes("61 62 FF FF FF FF"), 7},          // literal run cut short
        {"30", Bytes(4, 0x00), 2},                                // copy without its second byte
    };
    for (const Case& c : cases) {
        CodecRun run = expand_bytes(hex_bytes(c.items));
        EXPECT_EQ(hex_of(run.output), hex_of(c.output)) << c.items;
        EXPECT_EQ(run.bytes_in, c.bytes_in) << c.items;
        EXPECT_EQ(run.bytes_out, static_cast<int64_t>(c.output.size())) << c.items;
    }
}

TEST(Expander, RepeatsOfThreeBytes)
{
    std::string items = "02 61 62 63";
    for (int i = 0; i < 18; i++)
        items += " F0 02"; // copies of 16 at distance 3
    items += " 80 02";     // a copy of 9
    std::string expected;
    for (int i = 0; i < 100; i++)
        expected += "abc";
    CodecRun run = expand_bytes(hex_bytes(items));
    EXPECT_EQ(run.output, bytes_of(expected));
    EXPECT_EQ(run.bytes_in, 4 + 18 * 2 + 2);
}

// A copy whose second byte is missing takes its source at write position - low nibble * 256.
TEST(Expander, CutCopyUsesMinusOneAsDisplacementByte)
{
    Bytes items;
    for (int i = 0; i < 32; i++) { // 512 bytes 00..FF twice
        items.push_back(0x0F);
        for (int k = 0; k < 16; k++)
            items.push_back(static_cast<uint8_t>(i * 16 + k));
    }
    items.push_back(0x21); // copy of 3, low nibble 1, second byte missing: 256 back
    CodecRun run = expand_bytes(items);
    ASSERT_EQ(run.output.size(), 512u + 3);
    EXPECT_EQ(hex_of(Bytes(run.output.end() - 3, run.output.end())), "00 01 02");
}

// After 4096 bytes or more, 1F FF names the byte written 4096 back: the write slot itself, read
// before it is overwritten.
TEST(Expander, DistanceOf4096ReadsTheSlotBeforeOverwritingIt)
{
    Bytes items;
    Bytes expected;
    for (int n = 0; n < 4100; n += 16) {
        items.push_back(0x0F);
        for (int k = 0; k < 16; k++) {
            uint8_t byte = static_cast<uint8_t>((n + k) * 7 + (n + k) / 256);
            items.push_back(byte);
            expected.push_back(byte);
        }
    }
    size_t n = expected.size();
    items.push_back(0x1F);
    items.push_back(0xFF);
    expected.push_back(expected[n - 4096]);
    expected.push_back(expected[n - 4095]);
    EXPECT_EQ(expand_bytes(items).output, expected);
}

// ---------------------------------------------------------------------------------------------
// The block expander, through a stream and in place, against the format's plain definition.

namespace {

// Compares everything the expander gives with the plain decoding; `what` names the input in a
// failure.
void expect_same_as_reference(const Bytes& items, const std::string& what)
{
    ItemDecode reference = decode_items(items.data(), items.size());
    for (const CodecRun& fast : {run_codec(expand_stream, items), expand_in_place(items.data(), items.size())}) {
        ASSERT_EQ(fast.output.size(), reference.output.size()) << what;
        auto mismatch = std::mismatch(fast.output.begin(), fast.output.end(), reference.output.begin());
        ASSERT_TRUE(mismatch.first == fast.output.end())
            << what << ": first difference at output offset " << (mismatch.first - fast.output.begin());
        EXPECT_EQ(fast.bytes_in, reference.bytes_in) << what;
        EXPECT_EQ(fast.bytes_out, static_cast<int64_t>(reference.output.size())) << what;
        EXPECT_EQ(fast.crc, crc16_of(fast.output)) << what;
    }
}

// Items chosen to reach every copy path: literal runs of every length, and copies at the short
// distances that overlap their own output (1..17), around 4080..4096, and anywhere between.
Bytes shaped_items(std::mt19937& rng, size_t item_count)
{
    auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    Bytes items;
    for (size_t i = 0; i < item_count; i++) {
        if (below(4) == 0) {
            unsigned count = 1 + below(16);
            items.push_back(static_cast<uint8_t>(count - 1));
            for (unsigned k = 0; k < count; k++)
                items.push_back(static_cast<uint8_t>(below(4))); // few values: long repeats
            continue;
        }
        unsigned length = 2 + below(15);
        unsigned distance;
        switch (below(3)) {
        case 0: distance = 1 + below(17); break;
        case 1: distance = 4080 + below(17); break;
        default: distance = 1 + below(4096); break;
        }
        unsigned displacement = distance - 1;
        items.push_back(static_cast<uint8_t>(((length - 1) << 4) | (displacement >> 8)));
        items.push_back(static_cast<uint8_t>(displacement & 0xFF));
    }
    return items;
}

// A read-only stream over `items` whose reads fail with EIO once the first `good_nbytes` of them
// have been given.
struct FailingInput {
    const Bytes* items;
    size_t at;
    size_t good_nbytes;
};

ssize_t read_then_fail(void* cookie, char* buffer, size_t size)
{
    auto* input = static_cast<FailingInput*>(cookie);
    if (input->at == input->good_nbytes) {
        errno = EIO;
        return -1;
    }
    size_t nbytes = std::min(size, input->good_nbytes - input->at);
    std::copy_n(input->items->begin() + static_cast<ptrdiff_t>(input->at), nbytes, buffer);
    input->at += nbytes;
    return static_cast<ssize_t>(nbytes);
}

// An expansion whose first `head_nbytes` bytes of items were already read, after a header that
// declared `claim` bytes: what the expander returned, and every byte it wrote.
struct ClaimedRun {
    StreamResult result;
    Bytes expanded;
};

ClaimedRun expand_with_claim(const Bytes& items, size_t head_nbytes, uint64_t claim)
{
    FILE* rest = open_bytes(items.data() + head_nbytes, items.size() - head_nbytes);
    ItemInput input{items.data(), head_nbytes, rest};
    MemoryOutput output = open_memory_output();
    StreamResult result = expand_stream_after(input, output.stream, claim);
    std::fclose(rest);
    return {result, take_output(&output)};
}

// A claim sizes the expander's blocks and no more: every byte, count and CRC is the plain
// decoding's, with no read or write error.
void expect_same_as_reference(const ClaimedRun& run, const ItemDecode& reference)
{
    EXPECT_TRUE(run.expanded == reference.output);
    EXPECT_EQ(run.result.bytes_in, reference.bytes_in);
    EXPECT_EQ(run.result.bytes_out, static_cast<int64_t>(reference.output.size()));
    EXPECT_EQ(run.result.crc, crc16_of(reference.output));
    EXPECT_EQ(run.result.read_error, 0);
    EXPECT_EQ(run.result.write_error, 0);
}

} // namespace

// A read that fails ends the input where it failed, as its end would: the items before it are
// expanded and counted as when the input is cut there, and the result carries the read's errno,
// also when every item had been read and the read that failed would have found the end.
TEST(Expander, ReadErrorEndsTheInputWithItsErrno)
{
    std::mt19937 rng(5);
    Bytes items = shaped_items(rng, 150'000);
    ASSERT_GT(items.size(), 300'000u);
    for (size_t good_nbytes : {size_t{0}, size_t{5000}, size_t{128 << 10}, size_t{200'001}, items.size()}) {
        SCOPED_TRACE("failing after " + std::to_string(good_nbytes) + " bytes");
        FailingInput state{&items, 0, good_nbytes};
        FILE* input = fopencookie(&state, "rb", {read_then_fail, nullptr, nullptr, nullptr});
        ASSERT_NE(input, nullptr);
        MemoryOutput output = open_memory_output();
        StreamResult result = expand_stream(input, output.stream);
        std::fclose(input);
        Bytes expanded = take_output(&output);
        ItemDecode cut = decode_items(items.data(), good_nbytes);
        EXPECT_EQ(result.read_error, EIO);
        EXPECT_EQ(result.write_error, 0);
        EXPECT_TRUE(expanded == cut.output);
        EXPECT_EQ(result.bytes_in, cut.bytes_in);
        EXPECT_EQ(result.bytes_out, static_cast<int64_t>(expanded.size()));
    }
}

// Random bytes read as items hit every cut-off case at the end: a literal run short of any number
// of bytes, a copy without its second byte, with every low nibble.
TEST(ExpanderVsReference, RandomItemStreams)
{
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; round++) {
        Bytes items = random_bytes(rng, rng() % 80);
        expect_same_as_reference(items, "random items, round " + std::to_string(round) + ": " + hex_of(items));
        if (HasFatalFailure())
            return;
    }
}

// Long streams cross the input and output blocks at every kind of item, and end cut off.
TEST(ExpanderVsReference, LongStreamsAcrossBlocks)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 6; round++) {
        Bytes random_items = random_bytes(rng, 200'000 + rng() % 200'000);
        expect_same_as_reference(random_items, "random items of " + std::to_string(random_items.size()) + " bytes");
        Bytes items = shaped_items(rng, 100'000 + rng() % 100'000);
        items.resize(items.size() - rng() % 3); // sometimes cut inside the last item
        expect_same_as_reference(items, "shaped items, round " + std::to_string(round));
    }
}

// The blocks sized from the header's claim: a claim far below the real output (blocks of the
// least size, written out every 4 KiB), one about right, and one far above it, each with the
// first bytes of the items already read (a head of none, of 5 bytes, of more than a small block)
// give every byte, count and CRC that the full-sized blocks give.
TEST(ExpanderVsReference, BlocksSizedFromAnyClaimAndHead)
{
    std::mt19937 rng(31);
    Bytes items = shaped_items(rng, 60'000);
    items.resize(items.size() - 1); // cut inside the last item
    ItemDecode reference = decode_items(items.data(), items.size());
    for (uint64_t claim : {uint64_t{0}, uint64_t{100}, uint64_t{reference.output.size()}, uint64_t{UINT32_MAX} + 9}) {
        for (size_t head_nbytes : {size_t{0}, size_t{5}, size_t{9000}}) {
            SCOPED_TRACE("claim " + std::to_string(claim) + ", head of " + std::to_string(head_nbytes));
            expect_same_as_reference(expand_with_claim(items, head_nbytes, claim), reference);
        }
    }
}

// A header that declares 16 MiB or more puts the writer on a thread of its own from the first
// block, where the CPUs allow: over a few MB the ring of blocks goes round more than once, and
// the decoder fills each block while the writer may still hold the ones before it. Every byte,
// count and CRC is what one thread gives. Run under ThreadSanitizer in CI.
TEST(ExpanderVsReference, LargeClaimWritesOnTheThreadFromTheFirstBlock)
{
    std::mt19937 rng(16);
    Bytes items = shaped_items(rng, 400'000);
    ItemDecode reference = decode_items(items.data(), items.size());
    ASSERT_GT(reference.output.size(), size_t{3} << 20);
    for (uint64_t claim : {uint64_t{16} << 20, uint64_t{reference.output.size()}, uint64_t{UINT32_MAX}}) {
        SCOPED_TRACE("claim " + std::to_string(claim));
        expect_same_as_reference(expand_with_claim(items, 7, claim), reference);
    }
}

// A whole input block of one literal run after another, and a long run of 16-byte copies at
// distance 1, so that block edges fall inside items of every offset.
TEST(ExpanderVsReference, UniformStreams)
{
    for (size_t extra = 0; extra < 17; extra++) {
        Bytes literals;
        while (literals.size() < 140'000 + extra) {
            literals.push_back(0x0F);
            for (int k = 0; k < 16; k++)
                literals.push_back(static_cast<uint8_t>(literals.size()));
        }
        literals.resize(140'000 + extra);
        expect_same_as_reference(literals, "literal runs cut at " + std::to_string(literals.size()));
    }
    Bytes run = hex_bytes("00 41");
    for (int i = 0; i < 70'000; i++) {
        run.push_back(0xF0);
        run.push_back(0x00);
    }
    expect_same_as_reference(run, "copies at distance 1");
}

TEST(ExpanderVsReference, CompressedCorpusFiles)
{
    std::vector<std::string> files = corpus_files();
    if (files.empty())
        GTEST_SKIP() << "corpus folder " QZ_CORPUS_DIR " not found (CMake setting QZ_CORPUS_DIR); skipping";
    for (const std::string& file : files) {
        Bytes original = read_file(file);
        CodecRun compressed = compress_bytes(original);
        CodecRun fast = run_codec(expand_stream, compressed.output);
        EXPECT_TRUE(fast.output == original) << file;
        EXPECT_EQ(fast.crc, crc16_of(original)) << file;
        EXPECT_EQ(fast.bytes_in, static_cast<int64_t>(compressed.output.size())) << file;
        EXPECT_EQ(fast.bytes_out, static_cast<int64_t>(original.size())) << file;
    }
}

// ---------------------------------------------------------------------------------------------
// The binary, with outputs many blocks long.

namespace {

Bytes compressed_file_of(const Bytes& original)
{
    FileHeader header;
    header.org_size = static_cast<uint32_t>(original.size());
    header.org_crc = crc16_of(original);
    Bytes file(HEADER_SIZE);
    encode_header(header, file.data());
    Bytes items = compress_bytes(original).output;
    file.insert(file.end(), items.begin(), items.end());
    return file;
}

} // namespace

// The expanded bytes reach standard output between the two progress lines, in order, and the
// CRC line is that of exactly those bytes; a named output gets the same bytes.
TEST(ExpanderThroughTheBinary, OutputOfManyBlocksToStandardOutputAndToAFile)
{
    std::mt19937 rng(5);
    Bytes original;
    while (original.size() < 1'500'000) { // runs and repeats, so the file holds copies of all sizes
        size_t n = 1 + rng() % 40;
        uint8_t byte = static_cast<uint8_t>(rng() % 8);
        original.insert(original.end(), n, byte);
    }
    ScratchDir dir;
    write_file(dir.path("big.qz"), compressed_file_of(original));
    std::string size = std::to_string(original.size());
    std::string crc = std::to_string(crc16_of(original));
    std::string lines = "org-size: " + size + "  org-crc: " + crc + "\nout-size: " + size + "  out-crc: " + crc + "\n";

    // Standard output carries the data alone; the texts come on standard error.
    QzRun run = run_qz_binary({dir.path("big.qz")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == std::string(original.begin(), original.end()));
    EXPECT_EQ(run.err.substr(0, 19 + lines.size()), "\nexpanding .......\n" + lines);

    run = run_qz_binary({dir.path("big.qz"), dir.path("big")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 19 + lines.size()), "\nexpanding .......\n" + lines);
    EXPECT_TRUE(read_file(dir.path("big")) == original);
}

// One literal byte changed deep inside: the whole output is still written, with that one byte
// different, then the CRC error.
TEST(ExpanderThroughTheBinary, DamageFarIntoALongFileIsTheCrcError)
{
    std::mt19937 rng(11);
    Bytes original;
    for (int i = 0; i < 700'000; i++) // repeats, then random bytes that stay literal runs
        original.push_back(i < 600'000 ? static_cast<uint8_t>("abcdefgh"[(i * 7 + i / 1000) % 8])
                                       : static_cast<uint8_t>(rng()));
    Bytes file = compressed_file_of(original);
    // Find a literal byte late in the stream: its control byte is below 0x10, so changing the
    // byte after it changes one output byte and nothing else.
    size_t at = 0;
    for (size_t pos = HEADER_SIZE; pos < file.size();) {
        if (file[pos] < 0x10) {
            if (pos > file.size() / 2) {
                at = pos + 1;
                break;
            }
            pos += file[pos] + 2u;
        } else {
            pos += 2;
        }
    }
    ASSERT_NE(at, 0u) << "no literal run in the second half";
    file[at] ^= 0x01;
    ScratchDir dir;
    write_file(dir.path("bad.qz"), file);
    QzRun run = run_qz_binary({dir.path("bad.qz"), dir.path("bad")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "\nCRC-error by uncompressing file !\n");
    Bytes written = read_file(dir.path("bad"));
    ASSERT_EQ(written.size(), original.size());
    size_t differing = 0;
    for (size_t i = 0; i < written.size(); i++)
        differing += written[i] != original[i];
    EXPECT_EQ(differing, 1u);
}
