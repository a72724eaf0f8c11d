#include <gtest/gtest.h>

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
