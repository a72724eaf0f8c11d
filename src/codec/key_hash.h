// The key hash of the fast compressor's chains: the first 3 to 16 bytes of a start into a bucket,
// under multipliers drawn per state, with the argument that no input can crowd a bucket.
#pragma once

#include <cstdint>

#include "codec/byte_scan.h"

constexpr int MIN_KEY = 3; // the shortest key hashed; keys run from 3 to 16 bytes

// Buckets: 4096 for keys 4 to 16, 16384 for key 3, whose chain quick mode walks at most
// decisions, mostly past collisions where the best match has 2 or 3 bytes: key 3 at 16384 made
// perl-pods.txt, git-x86_64.elf and unicode-data.txt 9 to 10% faster than at 4096 (qz_microbench;
// docs/tuning.md, "Buckets").
constexpr int HASH_BITS = 12;
constexpr int HASH_SIZE = 1 << HASH_BITS;
constexpr int KEY3_HASH_BITS = 14;

constexpr int key_hash_bits(int key)
{
    return key == MIN_KEY ? KEY3_HASH_BITS : HASH_BITS;
}

// The multipliers of the key hash (key_hash), drawn for each state from the operating system's
// random source the first time a parse begins on it (draw_hash), unless the caller has set them
// (hash_draw_from_seed). `key` is odd; `long_key` are any
// 64-bit values. All zero: not drawn yet.
struct HashDraw {
    uint64_t key;
    uint64_t long_key[2];
};

// Hash of the first `nbytes` bytes at p (3 <= nbytes <= 16) into key_hash_bits(nbytes) bits (b
// below), under the draw of `draw`. Reads 16 bytes at p.
//
// The search is exact, so the hash decides only how many candidates a walk meets, never the
// output; but a fixed, public hash lets an input's author choose keys that share a bucket (with a
// fixed multiplier, the low bucket bits of a 3-byte key depend on its first two bytes alone and
// the third byte moves the rest one-to-one, so 2-byte words can put every other start of a file
// into two buckets: about 1000 collisions a walk, 0.7 MB/s). With multipliers drawn per state the
// bucket cannot be aimed at, and for any two different keys x, y of one length, whatever the
// input, over the draw
//     P[key_hash(x) == key_hash(y)] <= 2 / 2^b:
//  - up to 8 bytes, the key as one 64-bit word w (at the top, the bytes past it shifted out) and
//    h = (w * key) >> (64 - b) with `key` odd: the multiply-shift family, whose collision
//    probability for w != w' is at most 2^(1 - b) (Dietzfelbinger et al., 1997);
//  - 9 to 16 bytes, the first 8 as w, the rest as two 32-bit words u0, u1 (zero past the key) and
//    h = (w * key + u0 * long_key[0] + u1 * long_key[1]) >> (64 - b). If the keys differ in some
//    u_i, then u_i - u_i' = odd * 2^s with s < 32, and over long_key[i] alone the product is
//    uniform over the 2^(64-s) multiples of 2^s, of which 2^(64-b-s) fall into the 2^(64-b) sums
//    that keep the top b bits: probability 2^-b. If they differ only in w, the first
//    case applies. (A 64-bit second word, or one with the key at its top, would let keys that
//    differ only in high bits collide for many draws.)
// Modulo 2^64 a shift commutes with the multiply, (low << s) * key == (low * key) << s, so every
// key length of one start begins with the same product of its first 8 bytes (key_product), and
// a start's hashes for all the levels cost one multiply, not one each: corpus 2% faster.
inline uint64_t key_product(const HashDraw& draw, const uint8_t* p)
{
    return load64(p) * draw.key;
}

inline uint32_t key_hash(const HashDraw& draw, uint64_t product, const uint8_t* p, int nbytes)
{
    if (nbytes <= 8)
        return static_cast<uint32_t>((product << (64 - 8 * nbytes)) >> (64 - key_hash_bits(nbytes)));
    uint64_t high = load64(p + 8) & (~0ull >> (128 - 8 * nbytes));
    uint64_t sum = product + (high & 0xFFFFFFFFu) * draw.long_key[0];
    if (nbytes > 12)
        sum += (high >> 32) * draw.long_key[1];
    return static_cast<uint32_t>(sum >> (64 - key_hash_bits(nbytes)));
}

inline uint32_t key_hash(const HashDraw& draw, const uint8_t* p, int nbytes)
{
    return key_hash(draw, key_product(draw, p), p, nbytes);
}

// The multipliers that `seed` stands for (any seed gives a valid draw). Tests and benchmarks put
// them in a state before its first parse, to run under a known draw; the output never depends on
// the draw, only the time does.
HashDraw hash_draw_from_seed(uint64_t seed);
