// Generated inputs for the tests, the fuzz targets and the benchmarks: random bytes and text over
// few letters, records, periods, words, a de Bruijn sequence, and inputs aimed at the key hash of
// a known draw. Each is a function of its arguments and the generator's state alone, so a test
// that seeds its generator gets the same bytes on every run. Nothing here depends on a test
// framework (library qzinputs, which bench/qz_aim links too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/item_format.h"
#include "codec/key_hash.h"

using Bytes = std::vector<uint8_t>;

// `n` random bytes.
Bytes random_bytes(std::mt19937& rng, size_t n);

// `n` bytes drawn one by one from `alphabet`.
Bytes random_over(std::mt19937& rng, size_t n, const std::string& alphabet);

// Records of `fixed` equal bytes (or, with `letters`, `fixed` different letters) and one varying
// byte: either random or a counter; cut to `n` bytes.
Bytes records(std::mt19937& rng, size_t n, int fixed, bool counter, bool letters = false);

// A random block of `period` bytes over a 37-letter alphabet, repeated to `n` bytes.
Bytes periodic(std::mt19937& rng, size_t n, size_t period);

// `block` after `prefix`, repeated to `n` bytes in all.
Bytes repeated(const Bytes& prefix, const Bytes& block, size_t n);

// Text-like data: words from a small vocabulary of 12, drawn evenly, to `n` bytes.
Bytes vocabulary_words(std::mt19937& rng, size_t n);

// Text-like data with a skewed choice among 15 words, so it has matches at all distances, like
// prose or source code; always the same `n` bytes.
Bytes skewed_text(size_t n);

// Every string of `order` letters over `letters` once, cyclically (letters.size() ^ order bytes).
Bytes de_bruijn(const std::string& letters, int order);

// Every pair of byte values once, cyclically (65536 bytes): the Lyndon words of length 1 and 2 in
// order, "00", "00 01", "00 02", ... "00 FF", "01", "01 02", ... "FF".
Bytes every_byte_pair_once();

// Inputs aimed at the compressor's key-3 hash by an author who knows its draw: 2-byte words in
// which every even start begins a 3-byte string of one of two buckets, each string new to the
// reach while its first two bytes, where possible, are not. Every search then finds a 2-byte match
// in the pair table and walks the aimed bucket, all of it collisions, to its end. Under the draw
// aimed at, that is about a thousand candidates a walk; under any other draw, about one.
// `nbytes` bytes aimed at the key-3 buckets of `draw`; `seed` varies the choices.
std::vector<uint8_t> aimed_at_key3(const HashDraw& draw, size_t nbytes, uint64_t seed);

// The key-3 bucket of the 3 bytes at p under `draw`, as the index computes it.
uint32_t key3_bucket(const HashDraw& draw, uint8_t b0, uint8_t b1, uint8_t b2);
