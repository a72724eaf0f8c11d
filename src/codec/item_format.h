// The item stream: the window and item constants, the rule that turns a match into a copy, the
// lengths of an item read from its control byte, and the encoders of the two kinds of item. The step-by-step reference, the fast compressor and the tests
// all take them from here.
//
//   control 0x00..0x0F  literal run: control + 1 bytes follow, output as they stand (1..16)
//   control 0x10..0xFF  copy item:   one more byte d; length (control >> 4) + 1 (2..16),
//                                    distance (((control & 0x0F) << 8) | d) + 1 (1..4096)
#pragma once

#include <cstdint>
#include <cstring>

constexpr int WINDOW_SIZE = 4096;                           // history window; slots are taken & 0xFFF
constexpr int WINDOW_MASK = WINDOW_SIZE - 1;
constexpr int MAX_ITEM_LEN = 16;                            // longest literal run and longest copy
constexpr int LOOKAHEAD_START = WINDOW_SIZE - MAX_ITEM_LEN; // 4080: offset of the first look-ahead byte
constexpr int MAX_DISTANCE = LOOKAHEAD_START;               // the farthest start a written copy names
constexpr int MIN_COPY_LEN = 2;
constexpr int COPY_ITEM_NBYTES = 2;
constexpr int MAX_ITEM_NBYTES = 1 + MAX_ITEM_LEN;           // a control byte and 16 literal bytes

// The greedy parse's one choice: a match of `len` bytes at the decision point becomes a copy item,
// or its first byte becomes a literal. A 2-byte match is a copy only with no literal pending,
// except at the very end of the input (`reaches_input_end`: the match takes the last byte).
constexpr bool match_becomes_copy(int len, int pending_literals, bool reaches_input_end)
{
    return len > MIN_COPY_LEN || (len == MIN_COPY_LEN && (pending_literals == 0 || reaches_input_end));
}

// Reading an item from its control byte: whether it is a copy, how many item bytes it takes (a
// literal run of c + 1 bytes takes c + 2, a copy 2), how many bytes it stands for, and a copy's
// distance from its second byte `low`.
constexpr int FIRST_COPY_CONTROL = 0x10;
constexpr bool is_copy_control(uint8_t control)
{
    return control >= FIRST_COPY_CONTROL;
}
constexpr int item_nbytes(uint8_t control)
{
    return is_copy_control(control) ? COPY_ITEM_NBYTES : control + 2;
}
constexpr int item_len(uint8_t control)
{
    return is_copy_control(control) ? (control >> 4) + 1 : control + 1;
}
constexpr int copy_distance(uint8_t control, uint8_t low)
{
    return ((control & 0x0F) << 8 | low) + 1;
}

// Writes a copy item of `len` (2..16) bytes from `distance` (1..4096) back; returns the end.
inline uint8_t* encode_copy(uint8_t* out, int len, int distance)
{
    int displacement = distance - 1;
    out[0] = static_cast<uint8_t>((len - 1) << 4 | displacement >> 8);
    out[1] = static_cast<uint8_t>(displacement & 0xFF);
    return out + COPY_ITEM_NBYTES;
}

// Writes the `count` (1..16) bytes at `first` as one literal run; returns the end.
inline uint8_t* encode_literal_run(uint8_t* out, const uint8_t* first, int count)
{
    out[0] = static_cast<uint8_t>(count - 1);
    std::memcpy(out + 1, first, static_cast<size_t>(count));
    return out + 1 + count;
}

// The same item, moving always MAX_ITEM_LEN bytes: it writes up to MAX_ITEM_NBYTES bytes at `out`
// whatever `count` is, and reads MAX_ITEM_LEN bytes at `first`; the bytes past the run are scratch
// that the next item overwrites. A copy of exactly `count` bytes is a call with a mispredicted
// branch inside for about half the literal runs.
constexpr int WIDE_LITERAL_RUN_NBYTES = 1 + MAX_ITEM_LEN;
inline uint8_t* encode_literal_run_wide(uint8_t* out, const uint8_t* first, int count)
{
    out[0] = static_cast<uint8_t>(count - 1);
    std::memcpy(out + 1, first, MAX_ITEM_LEN);
    return out + 1 + count;
}
