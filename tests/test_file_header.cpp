/*
 * Checks the 12-byte header in both directions, against bytes written out by hand. Encoding is
 * compared as hex text, while reading goes through a temporary stream. The two reading steps share
 * that stream's position: the magic check consumes the first six bytes, and the field reader
 * continues from there, so it must run second.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "format/file_header.h"
#include "test_support.h"

namespace {

// The caller closes the returned stream, which also deletes the temporary file behind it.
FILE* stream_of(const Bytes& data)
{
    FILE* stream = std::tmpfile();
    if (!data.empty()) // an empty vector's data() may be null, which fwrite must not get
        std::fwrite(data.data(), 1, data.size(), stream);
    // Writing leaves the position at the end, so without this the first read would find no data.
    std::rewind(stream);
    return stream;
}

} // namespace

TEST(FileHeader, EncodesFieldsBigEndian)
{
    uint8_t bytes[HEADER_SIZE];
    encode_header({100, 0xD748}, bytes);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + HEADER_SIZE)), "4C 5A 46 47 17 57 00 00 00 64 D7 48");
    // Every byte differs here, so a swapped or dropped byte shows, which the mostly zero size 100
    // (00 00 00 64) could miss.
    encode_header({0x89ABCDEF, 0x0102}, bytes);
    EXPECT_EQ(hex_of(Bytes(bytes + 6, bytes + HEADER_SIZE)), "89 AB CD EF 01 02");
}

// The recognition test reads one line of at most six bytes.
TEST(FileHeader, RecognisesOnlySixBytesOfMagic)
{
    struct Case {
        const char* bytes;
        bool compressed;
    };
    const Case cases[] = {
        {"4C 5A 46 47 17 57", true},
        {"4C 5A 46 47 17 57 00 00 00 64 D7 48 00", true},
        {"", false},
        {"4C 5A 46 47 17", false},            // five bytes of the magic
        {"4C 5A 46 47 17 0A", false},         // a newline ends the line early
        {"0A 4C 5A 46 47 17 57", false},
        {"4C 5A 46 47 17 58", false},
        {"61 61 61 61 61 61 61", false},
    };
    for (const Case& c : cases) {
        FILE* stream = stream_of(hex_bytes(c.bytes));
        EXPECT_EQ(read_magic(stream), c.compressed) << c.bytes;
        std::fclose(stream);
    }
}

TEST(FileHeader, ReadsFieldsAfterMagicAndRefusesShortHeader)
{
    FILE* stream = stream_of(hex_bytes("4C 5A 46 47 17 57 00 00 00 64 D7 48 AA"));
    ASSERT_TRUE(read_magic(stream));
    FileHeader header{};
    ASSERT_TRUE(read_header_fields(stream, &header));
    EXPECT_EQ(header.org_size, 100u);
    EXPECT_EQ(header.org_crc, 0xD748);
    EXPECT_EQ(std::getc(stream), 0xAA); // the item stream follows at offset 12
    std::fclose(stream);

    // Lengths 6 to 11 keep the magic whole but leave only 0 to 5 of the six field bytes.
    for (size_t length = 6; length < HEADER_SIZE; length++) {
        Bytes cut = hex_bytes("4C 5A 46 47 17 57 00 00 00 64 D7 48");
        cut.resize(length);
        FILE* short_stream = stream_of(cut);
        ASSERT_TRUE(read_magic(short_stream));
        EXPECT_FALSE(read_header_fields(short_stream, &header)) << length;
        std::fclose(short_stream);
    }
}
