#include "format/crc16.h"

#include <array>

namespace {

// The reference, one bit at a time: each byte enters most significant bit first.
//
//   crc ^= byte << 8;
//   for (int bit = 0; bit < 8; bit++)
//       crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
//
// The table holds, for each value of the register's top byte, what those eight steps XOR into
// the register, so a byte costs one lookup: crc = (crc << 8) ^ table[(crc >> 8) ^ byte].
constexpr uint16_t CRC16_POLY = 0x1021;

constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> table{};
    for (unsigned top = 0; top < 256; top++) {
        unsigned crc = top << 8;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (crc << 1) ^ CRC16_POLY : crc << 1;
        table[top] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC16_TABLE = make_crc16_table();

static_assert(CRC16_TABLE[1] == CRC16_POLY);

} // namespace

uint16_t crc16_update_byte(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc << 8) ^ CRC16_TABLE[(crc >> 8) ^ byte]);
}

uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t nbytes)
{
    for (size_t i = 0; i < nbytes; i++)
        crc = crc16_update_byte(crc, data[i]);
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
