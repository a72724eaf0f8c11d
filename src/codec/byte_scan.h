// Byte scans of the fast compressor: loads of unaligned words, the common prefix of two 16-byte
// strings, and the tests for runs of one byte, 16 bytes a compare where the CPU has SSE2.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Number of equal leading bytes of the 16 at a and at b.
inline int common_prefix16(const uint8_t* a, const uint8_t* b)
{
#if defined(__SSE2__)
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu;
    return differ ? __builtin_ctz(differ) : 16;
#else
    uint64_t d = load64(a) ^ load64(b);
    if (d)
        return __builtin_ctzll(d) >> 3;
    d = load64(a + 8) ^ load64(b + 8);
    return d ? 8 + (__builtin_ctzll(d) >> 3) : 16;
#endif
}

// Equal 16 bytes at q - 1 and q mean a run of 17 equal bytes, and then q - 1 can never be the
// copy named: q matches every later p alike and is nearer. Dropping such starts takes magic.mgc
// from 10 to 97 MB/s and the corpus from 26 to 78 MB/s; a plain run of zeros pays for the check
// (221 to 163 MB/s). REQUIRES: q - 1 is entered (or q is the first start of the parse, q == 0).
inline bool same_16_bytes_as_before(const uint8_t* s)
{
    // One 16-byte compare and one branch: a first test of a single byte mispredicted on text
    // (spaces sixteen bytes apart) more often than the compare costs.
    return common_prefix16(s - 1, s) == 16;
}

// The bytes from s on that equal x, counted up to `limit`; reads them 16 at a time.
inline int64_t count_equal(const uint8_t* s, uint8_t x, int64_t limit)
{
    int64_t n = 0;
#if defined(__SSE2__)
    const __m128i run = _mm_set1_epi8(static_cast<char>(x));
    while (n + 16 <= limit) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n));
        unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, run))) & 0xFFFFu;
        if (differ)
            return n + __builtin_ctz(differ);
        n += 16;
    }
#endif
    while (n < limit && s[n] == x)
        n++;
    return n;
}

constexpr int RUN_CHECK_STARTS = 48;

// Bit i set: start i of the 48 whose bytes begin at s repeats the one before it, that is the
// 17 bytes from s + i - 1 are one byte. Reads the 64 bytes from s - 1 to the last start's 16th.
inline uint64_t repeating_starts(const uint8_t* s)
{
    uint64_t equal = 0; // bit i (0..62): the bytes at s + i - 1 and s + i are equal
#if defined(__SSE2__)
    // Bits 0 to 47 in three compares, then 47 to 62 in a fourth that ends at s + 62.
    for (int from : {0, 16, 32, 47}) {
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from - 1));
        __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
        unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(before, at)));
        equal |= static_cast<uint64_t>(same) << from;
    }
#else
    for (int i = 0; i < 63; i++)
        equal |= static_cast<uint64_t>(s[i - 1] == s[i]) << i;
#endif
    // Bit i: the 2 pairs from bit i on are equal, then the 4, the 8 and the 16 that make 17 bytes.
    uint64_t run = equal & (equal >> 1);
    run &= run >> 2;
    run &= run >> 4;
    run &= run >> 8;
    return run & ((uint64_t{1} << RUN_CHECK_STARTS) - 1);
}
