// Inputs aimed at the compressor's key-3 hash by an author who knows its draw: 2-byte words in
// which every even start begins a 3-byte string of one of two buckets, each string new to the
// reach while its first two bytes, where possible, are not. Every search then finds a 2-byte match
// in the pair table and walks the aimed bucket, all of it collisions, to its end. Under the draw
// aimed at, that is about a thousand candidates a walk; under any other draw, about one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/match_index.h"

// `nbytes` bytes aimed at the key-3 buckets of `draw`; `seed` varies the choices.
std::vector<uint8_t> aimed_at_key3(const HashDraw& draw, size_t nbytes, uint64_t seed);

// The key-3 bucket of the 3 bytes at p under `draw`, as the index computes it.
uint32_t key3_bucket(const HashDraw& draw, uint8_t b0, uint8_t b1, uint8_t b2);
