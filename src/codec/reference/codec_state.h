// The state of the step-by-step reference compressor: the history window and the incremental
// match finder of match_finder.h, and the literals the loop of reference_compressor.cpp has decided. It is the definition
// the fast compressor is tested against, and runs single-threaded; the production codec keeps its
// state in records its callers own (compressor_state.h, expander.cpp).
#pragma once

#include <cstdint>

#include "codec/item_format.h"

constexpr int64_t NO_POSITION = -32768;                 // head entry of a value not seen yet
constexpr uint16_t NO_PREDECESSOR = 0x8000;             // chain entry: no earlier occurrence in reach
constexpr int32_t NO_CANDIDATE = -32768;                // match_offset when there is no candidate

struct CodecState {
    // The history window: window offset o names slot (window_base + o) & 0xFFF. Offsets 0..4079
    // are the history, oldest first, and 4080..4095 the look-ahead.
    uint8_t window[WINDOW_SIZE];

    // For each slot, the distance back to the previous occurrence of the byte value in it
    // (1..4080), or NO_PREDECESSOR.
    uint16_t chain[WINDOW_SIZE];
    // Absolute position of each byte value's latest occurrence, or NO_POSITION. The k-th input
    // byte has the absolute position LOOKAHEAD_START + k.
    int64_t head[256];
    int64_t window_base;        // bytes that have left the look-ahead since the reset
    int32_t lookahead_len;      // bytes in the look-ahead, 0..16
    int32_t match_len;          // length of the current match, 0..16
    int32_t match_offset;       // window offset of the current candidate, 0..4079, or negative
    int32_t pending_literals;   // bytes decided as literals and not yet written, 0..16
};

// The reference compressor's one module-level state: not re-entrant, never linked into qz.
extern CodecState reference_codec;
