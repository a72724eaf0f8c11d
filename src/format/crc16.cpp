#include "format/crc16.h"

#include <array>

namespace {

// The reference, one bit at a time: each byte enters most significant bit first.
//
//   crc ^= byte << 8;
//   for (int bit = 0; bit < 8; bit++)
//       crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
//
// The first table holds, for each value of the register's top byte, what those eight steps XOR
// into the register, so a byte costs one lookup: crc = (crc << 8) ^ table[(crc >> 8) ^ byte].
//
// Slicing by 16 takes 16 bytes per step. The CRC is linear, so the register after 16 bytes is the
// XOR of what each byte contributes on its own, and a byte's contribution depends only on its value
// and on how many bytes follow it in the step: table k holds the contribution of a byte followed by
// k zero bytes (table 0 is the one above, table k + 1 is table k shifted through one zero byte).
// The register's 16 bits enter with the step's first two bytes, since feeding the register in is
// the same as XORing it into the next two bytes, most significant byte first.
constexpr uint16_t CRC16_POLY = 0x1021;
constexpr int SLICE_NBYTES = 16;

using Crc16Tables = std::array<std::array<uint16_t, 256>, SLICE_NBYTES>;

constexpr Crc16Tables make_crc16_tables()
{
    Crc16Tables tables{};
    for (unsigned top = 0; top < 256; top++) {
        unsigned crc = top << 8;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (crc << 1) ^ CRC16_POLY : crc << 1;
        tables[0][top] = static_cast<uint16_t>(crc);
    }
    for (int k = 1; k < SLICE_NBYTES; k++)
        for (unsigned value = 0; value < 256; value++) {
            unsigned prev = tables[k - 1][value];
            tables[k][value] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    return tables;
}

constexpr Crc16Tables CRC16_TABLES = make_crc16_tables();

static_assert(CRC16_TABLES[0][1] == CRC16_POLY);
static_assert(CRC16_TABLES[1][1] == 0x3331); // 0x01 then one 0x00 byte, by the bitwise loop

} // namespace

uint16_t crc16_update_byte(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc << 8) ^ CRC16_TABLES[0][(crc >> 8) ^ byte]);
}

uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t nbytes)
{
    const uint8_t* in_next = data;
    const uint8_t* in_end = data + nbytes;
    const auto& t = CRC16_TABLES;
    while (in_end - in_next >= SLICE_NBYTES) {
        // Byte i of the step is followed by 15 - i bytes, so it looks up table 15 - i.
        unsigned b0 = in_next[0] ^ (crc >> 8);
        unsigned b1 = in_next[1] ^ (crc & 0xFF);
        crc = static_cast<uint16_t>(
            t[15][b0] ^ t[14][b1] ^ t[13][in_next[2]] ^ t[12][in_next[3]] ^
            t[11][in_next[4]] ^ t[10][in_next[5]] ^ t[9][in_next[6]] ^ t[8][in_next[7]] ^
            t[7][in_next[8]] ^ t[6][in_next[9]] ^ t[5][in_next[10]] ^ t[4][in_next[11]] ^
            t[3][in_next[12]] ^ t[2][in_next[13]] ^ t[1][in_next[14]] ^ t[0][in_next[15]]);
        in_next += SLICE_NBYTES;
    }
    for (; in_next < in_end; in_next++)
        crc = crc16_update_byte(crc, *in_next);
    return crc;
}

uint16_t crc16_stream(FILE* stream, uint32_t count)
{
    uint8_t block[1 << 16];
    uint16_t crc = 0;
    uint32_t left = count;
    while (left > 0) {
        size_t want = left < sizeof block ? left : sizeof block;
        size_t got = std::fread(block, 1, want, stream);
        crc = crc16_update(crc, block, got);
        left -= static_cast<uint32_t>(got);
        if (got < want)
            break;
    }
    // The stream ran out early: every missing byte counts as 0xFF.
    for (; left > 0; left--)
        crc = crc16_update_byte(crc, 0xFF);
    return crc;
}
