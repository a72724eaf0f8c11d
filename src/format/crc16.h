// CRC-16/XMODEM: the one checksum of a compressed file.
//
//   width 16, polynomial 0x1021, initial value 0x0000, no reflection of input or result,
//   final XOR 0x0000; check value (CRC of the ASCII digits "123456789") 0x31C3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Folds `nbytes` bytes into a running CRC register. Splitting the data anywhere and folding the
// parts in order gives the same value as folding it whole; start a new checksum with 0.
uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t nbytes);

// The same value by table lookups alone (16 bytes per step), on every CPU. crc16_update uses it
// where carry-less multiplication is missing and for short inputs; the tests check it directly.
uint16_t crc16_update_sliced(uint16_t crc, const uint8_t* data, size_t nbytes);

// One byte at a time, for callers that produce bytes singly.
uint16_t crc16_update_byte(uint16_t crc, uint8_t byte);

// The CRC of A followed by B, from the CRC of A, the CRC of B and the length of B. The register
// starts at 0 and nothing is XORed at the end, so the CRC is linear: feeding B after A is crc_a
// shifted through nbytes_b zero bytes, XOR crc_b. The shift is a multiplication by
// x^(8 * nbytes_b) mod P, by squaring and multiplying: about 64 small products at most.
uint16_t crc16_combine(uint16_t crc_a, uint16_t crc_b, uint64_t nbytes_b);

// CRC of the next `count` bytes of `stream`, starting from its current position. Bytes that the
// stream does not have (its end, or a read error) count as 0xFF each, so the result is always the
// CRC of exactly `count` bytes. Leaves the stream just behind the bytes read, or at its end.
uint16_t crc16_stream(FILE* stream, uint32_t count);
