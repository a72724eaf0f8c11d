#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "format/crc16.h"
#include "test_support.h"

namespace {

// The bit-at-a-time definition, to check the table-driven code against.
uint16_t crc16_bitwise(const Bytes& data)
{
    unsigned crc = 0;
    for (uint8_t byte : data) {
        crc ^= unsigned{byte} << 8;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

uint16_t crc16_of_stream(const Bytes& contents, uint32_t count)
{
    FILE* stream = std::tmpfile();
    if (!contents.empty()) // an empty vector's data() may be null, which fwrite must not get
        std::fwrite(contents.data(), 1, contents.size(), stream);
    std::rewind(stream);
    uint16_t crc = crc16_stream(stream, count);
    std::fclose(stream);
    return crc;
}

} // namespace

TEST(Crc16, KnownValues)
{
    struct Case {
        Bytes data;
        uint16_t crc;
    };
    const Case cases[] = {
        {{}, 0x0000},
        {bytes_of("123456789"), 0x31C3},   // the check value
        {bytes_of("A"), 0x58E5},
        {Bytes(300, 0x00), 0x0000},
        {Bytes(100, 0x61), 0xD748},         // org_crc of 100 bytes 'a'
        {Bytes(3, 0xFF), 0xD26C},
        {Bytes(23, 0xFF), 0x1D1E},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc16_of(c.data), c.crc) << hex_of(c.data);
        EXPECT_EQ(crc16_bitwise(c.data), c.crc) << hex_of(c.data);
    }
}

TEST(Crc16, TableMatchesBitwiseDefinitionOnRandomDataAndSplits)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; round++) {
        Bytes data(rng() % 3000);
        for (uint8_t& byte : data)
            byte = static_cast<uint8_t>(rng());
        uint16_t whole = crc16_of(data);
        ASSERT_EQ(whole, crc16_bitwise(data));
        size_t split = data.empty() ? 0 : rng() % data.size();
        uint16_t first = crc16_update(0, data.data(), split);
        ASSERT_EQ(crc16_update(first, data.data() + split, data.size() - split), whole);
    }
}

// The sliced loop takes 16 bytes per step and the rest singly: every length around a step, every
// start offset (alignment), and the data cut into several pieces folded in order.
TEST(Crc16, SlicedLoopMatchesBitwiseAtEveryLengthOffsetAndSplit)
{
    std::mt19937 rng(99);
    Bytes buffer(16 + 300);
    for (uint8_t& byte : buffer)
        byte = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 16; offset++)
        for (size_t nbytes = 0; nbytes <= 300; nbytes++) {
            Bytes data(buffer.begin() + offset, buffer.begin() + offset + nbytes);
            ASSERT_EQ(crc16_update(0, buffer.data() + offset, nbytes), crc16_bitwise(data))
                << "offset " << offset << ", " << nbytes << " bytes";
        }

    Bytes large(1 << 20);
    for (uint8_t& byte : large)
        byte = static_cast<uint8_t>(rng());
    uint16_t whole = crc16_bitwise(large);
    EXPECT_EQ(crc16_update(0, large.data(), large.size()), whole);
    // crc16_update may take another way on this CPU; the portable loop must agree on its own.
    EXPECT_EQ(crc16_update_sliced(0, large.data(), large.size()), whole);
    EXPECT_EQ(crc16_update_sliced(0x1234, large.data() + 3, 1000), crc16_update(0x1234, large.data() + 3, 1000));
    for (int round = 0; round < 20; round++) {
        uint16_t crc = 0;
        size_t done = 0;
        while (done < large.size()) {
            size_t piece = std::min<size_t>(large.size() - done, rng() % 40'000);
            crc = crc16_update(crc, large.data() + done, piece);
            done += piece;
        }
        ASSERT_EQ(crc, whole) << "round " << round;
    }
}

// Random data may miss an entry of a slicing table; a run of one value looks that value up in
// tables 2..15 at every step, so each entry of those tables takes part once.
TEST(Crc16, RunsOfEveryByteValue)
{
    for (unsigned value = 0; value < 256; value++) {
        Bytes run(100, static_cast<uint8_t>(value));
        ASSERT_EQ(crc16_of(run), crc16_bitwise(run)) << "value " << value;
    }
}

// Combining the CRCs of two parts gives the CRC of the whole, wherever it is cut: at the ends,
// around the 16-byte steps, and at random points of inputs up to 1 MiB; and a combined CRC
// combines again, as the per-segment CRCs of a compression do.
TEST(Crc16Combine, GivesTheWholeBufferCrcAtEverySplit)
{
    std::mt19937 rng(2026);
    Bytes data(1 << 20);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(rng());
    auto crc_of_range = [&](size_t from, size_t to) { return crc16_update(0, data.data() + from, to - from); };

    for (size_t nbytes : {0, 1, 2, 15, 16, 17, 300, 4096, 65537}) {
        uint16_t whole = crc_of_range(0, nbytes);
        for (size_t split = 0; split <= nbytes; split += (nbytes < 40 ? 1 : nbytes / 7 + 1))
            ASSERT_EQ(crc16_combine(crc_of_range(0, split), crc_of_range(split, nbytes), nbytes - split), whole)
                << nbytes << " bytes cut at " << split;
        EXPECT_EQ(crc16_combine(whole, crc_of_range(nbytes, nbytes), 0), whole);
        EXPECT_EQ(crc16_combine(0, whole, 99), whole); // A of zeros, of any length, changes nothing
    }
    for (int round = 0; round < 200; round++) {
        size_t nbytes = rng() % data.size();
        size_t split = nbytes ? rng() % nbytes : 0;
        ASSERT_EQ(crc16_combine(crc_of_range(0, split), crc_of_range(split, nbytes), nbytes - split),
                  crc_of_range(0, nbytes))
            << nbytes << " bytes cut at " << split;
    }
    // Segment after segment, as the threaded compressor combines them.
    uint16_t combined = 0;
    size_t done = 0;
    while (done < data.size()) {
        size_t piece = std::min<size_t>(data.size() - done, rng() % 70'000);
        combined = crc16_combine(combined, crc_of_range(done, done + piece), piece);
        done += piece;
    }
    EXPECT_EQ(combined, crc16_bitwise(data));
    // A long shift, beside feeding the zero bytes in: many bits of the length take part.
    Bytes zeros(3'000'017);
    EXPECT_EQ(crc16_combine(0x1234, 0, zeros.size()), crc16_update(0x1234, zeros.data(), zeros.size()));
}

TEST(Crc16Stream, CountsMissingBytesAsFF)
{
    Bytes digits = bytes_of("123456789");
    EXPECT_EQ(crc16_of_stream(digits, 9), 0x31C3);
    EXPECT_EQ(crc16_of_stream(digits, 12), 0x63FE); // nine digits, then three 0xFF
    EXPECT_EQ(crc16_of_stream({}, 3), 0xD26C);
    EXPECT_EQ(crc16_of_stream(digits, 0), 0x0000);
}

TEST(Crc16Stream, LeavesStreamJustBehindTheBytesRead)
{
    FILE* stream = std::tmpfile();
    std::fputs("123456789", stream);
    std::rewind(stream);
    EXPECT_EQ(crc16_stream(stream, 4), crc16_of(bytes_of("1234")));
    EXPECT_EQ(std::getc(stream), '5');
    std::fclose(stream);
}

TEST(Crc16Stream, WriteOnlyStreamReadsAsAllFF)
{
    ScratchDir dir;
    FILE* stream = std::fopen(dir.path("w").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(crc16_stream(stream, 23), 0x1D1E);
    std::fclose(stream);
}
