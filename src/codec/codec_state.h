// State shared by the two directions of the codec, and the byte counters of a run.
#pragma once

#include <cstdint>

constexpr int WINDOW_SIZE = 4096;                       // history window; slots are taken & 0xFFF
constexpr int WINDOW_MASK = WINDOW_SIZE - 1;
constexpr int MAX_ITEM_LEN = 16;                        // longest literal run and longest copy
constexpr int LOOKAHEAD_START = WINDOW_SIZE - MAX_ITEM_LEN; // 4080: offset of the first look-ahead byte

constexpr int64_t NO_POSITION = -32768;                 // head entry of a value not seen yet
constexpr uint16_t NO_PREDECESSOR = 0x8000;             // chain entry: no earlier occurrence in reach
constexpr int32_t NO_CANDIDATE = -32768;                // match_offset when there is no candidate

// The codec's one state record. A run uses it in one direction only, and each direction clears
// what it needs when it starts.
struct CodecState {
    // The history window. Compressing, window offset o names slot (window_base + o) & 0xFFF:
    // offsets 0..4079 are the history, oldest first, and 4080..4095 the look-ahead. (The
    // expander keeps its history in front of its output block instead.)
    uint8_t window[WINDOW_SIZE];

    // Compressor: for each slot, the distance back to the previous occurrence of the byte value
    // in it (1..4080), or NO_PREDECESSOR.
    uint16_t chain[WINDOW_SIZE];
    // Compressor: absolute position of each byte value's latest occurrence, or NO_POSITION. The
    // k-th input byte has the absolute position LOOKAHEAD_START + k.
    int64_t head[256];
    int64_t window_base;        // bytes that have left the look-ahead since the reset
    int32_t lookahead_len;      // bytes in the look-ahead, 0..16
    int32_t match_len;          // length of the current match, 0..16
    int32_t match_offset;       // window offset of the current candidate, 0..4079, or negative
    int32_t pending_literals;   // bytes decided as literals and not yet written, 0..16

    // Expander: the CRC-16 of every byte written.
    uint16_t output_crc;
};

extern CodecState codec;

// Bytes taken from the input and put on the output during one run, each counting the 12-byte
// header on the side that carries it. 64 bits wide so that files past 2 GiB count true.
struct RunCounters {
    int64_t bytes_in;
    int64_t bytes_out;
    // compress_stream: the CRC-16 of every byte it read, from 0 at its start, folded in block by
    // block as it reads, so that the run can tell a file that changed since its CRC was taken.
    uint16_t input_crc;
};

extern RunCounters run_counters;
