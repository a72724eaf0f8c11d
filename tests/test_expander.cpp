#include <gtest/gtest.h>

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
