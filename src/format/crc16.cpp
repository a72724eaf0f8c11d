#include "format/crc16.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint16_t crc16_update_sliced(uint16_t crc, const uint8_t* data, size_t nbytes)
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
        crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *in_next]);
    return crc;
}

namespace {

#if defined(__x86_64__)

// Carry-less multiplication (PCLMULQDQ), for CPUs that have it: 16 bytes cost two multiplications
// instead of 16 table lookups. Measured on the corpus (qz_microbench, AMD EPYC): 3.3 GiB/s sliced,
// 11.5 GiB/s this way.
//
// Read the data as one polynomial over GF(2), its first bit the highest power; the CRC is that
// polynomial times x^16, reduced modulo P = x^16 + x^12 + x^5 + 1. Two messages that are equal
// modulo P, followed by the same bytes, have the same CRC, and leading zero bytes change nothing.
// So a 16-byte block A followed by D bits can be replaced by the (at most 80-bit) remainder-like
// value A * x^D reduced as
//
//   A * x^D = A_hi * x^(D + 64) + A_lo * x^D  ==  A_hi * (x^(D + 64) mod P) + A_lo * (x^D mod P)
//
// and XORed into the block D bits later. Four lanes, 64 bytes apart, fold over D = 512 in
// parallel; at the end they fold into one 16-byte block, whose CRC, followed by the leftover
// bytes, the sliced loop finishes. A starting register value enters as the first two bytes.

// x^n mod P, by the shift-and-reduce definition.
constexpr uint64_t x_pow_mod_p(unsigned n)
{
    uint32_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x10000 | CRC16_POLY;
    }
    return r;
}

// The (x^(D + 64) mod P, x^D mod P) pair for a fold over D bits, high half first.
struct FoldConstants {
    uint64_t hi;
    uint64_t lo;
};

constexpr FoldConstants fold_over(unsigned bits)
{
    return {x_pow_mod_p(bits + 64), x_pow_mod_p(bits)};
}

// Every constant is worked out at compile time: computed in the call, those of the 256-bit fold
// below cost each call about 8 us (a 32 KiB buffer went at 3.6 GB/s, a 4 MiB one at 24.5).
constexpr FoldConstants FOLD_1024 = fold_over(1024);
constexpr FoldConstants FOLD_512 = fold_over(512);
constexpr FoldConstants FOLD_384 = fold_over(384);
constexpr FoldConstants FOLD_256 = fold_over(256);
constexpr FoldConstants FOLD_128 = fold_over(128);

static_assert(x_pow_mod_p(16) == CRC16_POLY);

// Below this, the setup costs more than the folding gains.
constexpr size_t CLMUL_MIN_NBYTES = 128;
// The 256-bit fold ends with seven folds of 16-byte blocks instead of three: it is taken once the
// input has two of its steps (a threshold chosen, not measured).
constexpr size_t VPCLMUL_MIN_NBYTES = 256;

[[gnu::target("pclmul,ssse3")]] inline __m128i load_block(const uint8_t* in_next, __m128i byte_reverse)
{
    // Byte 0 becomes the most significant byte: the highest powers of the polynomial.
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_next));
    return _mm_shuffle_epi8(block, byte_reverse);
}

[[gnu::target("pclmul,ssse3")]] inline __m128i fold(__m128i lane, __m128i constants)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x11),  // lane.hi * k.hi
                         _mm_clmulepi64_si128(lane, constants, 0x00)); // lane.lo * k.lo
}

inline __m128i constants_of(const FoldConstants& k)
{
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

// REQUIRES: nbytes >= 64.
[[gnu::target("pclmul,ssse3")]] uint16_t crc16_update_clmul(uint16_t crc, const uint8_t* data, size_t nbytes)
{
    const __m128i byte_reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const uint8_t* in_next = data;
    const uint8_t* in_end = data + nbytes;

    __m128i lane0 = load_block(in_next, byte_reverse);
    __m128i lane1 = load_block(in_next + 16, byte_reverse);
    __m128i lane2 = load_block(in_next + 32, byte_reverse);
    __m128i lane3 = load_block(in_next + 48, byte_reverse);
    lane0 = _mm_xor_si128(lane0, _mm_set_epi64x(static_cast<long long>(uint64_t{crc} << 48), 0));
    in_next += 64;

    // Invariant: the data so far, with crc in front, has the CRC of lane0..lane3 as 64 bytes.
    const __m128i k512 = constants_of(FOLD_512);
    while (in_end - in_next >= 64) {
        lane0 = _mm_xor_si128(fold(lane0, k512), load_block(in_next, byte_reverse));
        lane1 = _mm_xor_si128(fold(lane1, k512), load_block(in_next + 16, byte_reverse));
        lane2 = _mm_xor_si128(fold(lane2, k512), load_block(in_next + 32, byte_reverse));
        lane3 = _mm_xor_si128(fold(lane3, k512), load_block(in_next + 48, byte_reverse));
        in_next += 64;
    }
    __m128i folded = _mm_xor_si128(_mm_xor_si128(fold(lane0, constants_of(FOLD_384)), fold(lane1, constants_of(FOLD_256))),
                                   _mm_xor_si128(fold(lane2, constants_of(FOLD_128)), lane3));

    alignas(16) uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi8(folded, byte_reverse));
    uint16_t block_crc = crc16_update_sliced(0, block, sizeof block);
    return crc16_update_sliced(block_crc, in_next, static_cast<size_t>(in_end - in_next));
}

// The same fold on 256-bit registers (VPCLMULQDQ with AVX2), where the processor has it: four
// lanes of two consecutive 16-byte blocks each, 128 bytes a step, fold over D = 1024; at the end
// each of the eight blocks folds over the ones after it. Measured (qz_microbench, crc16/ of three
// corpus files, AMD EPYC, alternating runs): 8.2 to 11.8 GiB/s with 128-bit lanes, 18.2 to 22.7
// this way, about 0.4 ms of the 23 to 30 that compressing magic.mgc takes.
[[gnu::target("avx2,vpclmulqdq")]] inline __m256i load_pair(const uint8_t* in_next, __m256i byte_reverse)
{
    __m256i pair = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_next));
    return _mm256_shuffle_epi8(pair, byte_reverse);
}

[[gnu::target("avx2,vpclmulqdq")]] inline __m256i fold_pair(__m256i lanes, __m256i constants)
{
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, constants, 0x11),
                            _mm256_clmulepi64_epi128(lanes, constants, 0x00));
}

// REQUIRES: nbytes >= 128.
[[gnu::target("avx2,vpclmulqdq")]] uint16_t crc16_update_vpclmul(uint16_t crc, const uint8_t* data, size_t nbytes)
{
    const __m256i byte_reverse = _mm256_broadcastsi128_si256(
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const uint8_t* in_next = data;
    const uint8_t* in_end = data + nbytes;

    // Block k of the 8 in a step sits in lane k / 2, in the low half for even k.
    __m256i lanes[4];
    for (int i = 0; i < 4; i++)
        lanes[i] = load_pair(in_next + 32 * i, byte_reverse);
    lanes[0] = _mm256_xor_si256(lanes[0], _mm256_set_epi64x(0, 0, static_cast<long long>(uint64_t{crc} << 48), 0));
    in_next += 128;

    // Invariant: the data so far, with crc in front, has the CRC of the 8 blocks as 128 bytes.
    const __m256i step = _mm256_set_epi64x(static_cast<long long>(FOLD_1024.hi), static_cast<long long>(FOLD_1024.lo),
                                           static_cast<long long>(FOLD_1024.hi), static_cast<long long>(FOLD_1024.lo));
    while (in_end - in_next >= 128) {
        for (int i = 0; i < 4; i++)
            lanes[i] = _mm256_xor_si256(fold_pair(lanes[i], step), load_pair(in_next + 32 * i, byte_reverse));
        in_next += 128;
    }
    // Block k is folded over the 7 - k blocks after it.
    static constexpr FoldConstants OVER_BLOCKS_AFTER[7] = {fold_over(896), fold_over(768), fold_over(640), FOLD_512,
                                                           FOLD_384,        FOLD_256,        FOLD_128};
    __m128i folded = _mm256_extracti128_si256(lanes[3], 1);
    for (int k = 0; k < 7; k++) {
        __m128i block = k % 2 == 0 ? _mm256_castsi256_si128(lanes[k / 2]) : _mm256_extracti128_si256(lanes[k / 2], 1);
        folded = _mm_xor_si128(folded, fold(block, constants_of(OVER_BLOCKS_AFTER[k])));
    }

    alignas(16) uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi8(folded, _mm256_castsi256_si128(byte_reverse)));
    uint16_t block_crc = crc16_update_sliced(0, block, sizeof block);
    return crc16_update_sliced(block_crc, in_next, static_cast<size_t>(in_end - in_next));
}

bool cpu_has_vpclmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

const bool USE_VPCLMUL = cpu_has_vpclmul();

bool cpu_has_clmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

const bool USE_CLMUL = cpu_has_clmul();

#endif // __x86_64__

} // namespace

uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t nbytes)
{
#if defined(__x86_64__)
    if (USE_VPCLMUL && nbytes >= VPCLMUL_MIN_NBYTES)
        return crc16_update_vpclmul(crc, data, nbytes);
    if (USE_CLMUL && nbytes >= CLMUL_MIN_NBYTES)
        return crc16_update_clmul(crc, data, nbytes);
#endif
    return crc16_update_sliced(crc, data, nbytes);
}

uint16_t crc16_update_byte(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc << 8) ^ CRC16_TABLES[0][(crc >> 8) ^ byte]);
}

namespace {

// a * b mod P, for register values a and b read as polynomials of degree below 16 (bit 15 the
// highest power). Horner's rule over the bits of b, highest first.
uint16_t multiply_mod_p(uint16_t a, uint16_t b)
{
    unsigned product = 0;
    for (int bit = 15; bit >= 0; bit--) {
        product = (product & 0x8000) ? ((product << 1) ^ CRC16_POLY) & 0xFFFF : (product << 1) & 0xFFFF;
        if (b >> bit & 1)
            product ^= a;
    }
    return static_cast<uint16_t>(product);
}

} // namespace

uint16_t crc16_combine(uint16_t crc_a, uint16_t crc_b, uint64_t nbytes_b)
{
    // shift = x^(8 * nbytes_b) mod P; x^8 is the register 0x0100.
    uint16_t shift = 1;
    uint16_t power = 0x0100; // x^(8 * 2^i) mod P for the bit i of nbytes_b being looked at
    for (uint64_t left = nbytes_b; left > 0; left >>= 1) {
        if (left & 1)
            shift = multiply_mod_p(shift, power);
        power = multiply_mod_p(power, power);
    }
    return static_cast<uint16_t>(multiply_mod_p(crc_a, shift) ^ crc_b);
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
