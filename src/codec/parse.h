// The greedy parse of the fast compressor, over input held in memory.
//
// A parse begins at a position with no literal pending and decides item after item; the caller
// hands it the input in views, as much at a time as it holds, and collects the item bytes. The
// state keeps no pointer into a view between calls, so a parse may go on over another view (a
// later buffer) of the same input. A parse begun at position s > 0 decides exactly what a parse
// from 0 decides after an item that ends at s: the decisions depend only on the position, the
// literals pending there (none) and the input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/compressor_state.h"

// Bytes [base, base + nbytes) of the input, at `data`. `ends_input`: the input ends with them.
struct InputView {
    const uint8_t* data;
    int64_t base;
    int64_t nbytes;
    bool ends_input;
};

// Frees room for items that reserve_items allocated; room lent by the caller (`owned` false,
// such as a slot of the threaded compressor's arena) stays where it is.
struct ItemRoomDelete {
    bool owned = true;
    void operator()(uint8_t* bytes) const
    {
        if (owned)
            delete[] bytes;
    }
};
using ItemRoom = std::unique_ptr<uint8_t[], ItemRoomDelete>;

// Item bytes as they are decided: `nbytes` of them at `bytes`, room for `capacity`.
struct ItemBuffer {
    ItemRoom bytes;
    size_t nbytes = 0;
    size_t capacity = 0;
};

// Starts a parse at `start` with no literal pending: empties the index and enters the starts of
// the 4080 bytes before `start`. REQUIRES: the view holds them, from max(0, start - 4080), and the
// 16 bytes from each (or the input ends first).
void parse_begin(CompressorState& state, const InputView& view, int64_t start);

// Decides items while the decision point is below `stop` and the view holds what the decision
// needs (16 bytes from it, unless the view ends the input), appending their bytes to `items`.
// The last item may end up to 15 bytes past `stop`; literals may stay pending. Returns the new
// decision point. REQUIRES: the view holds the 4096 bytes before the decision point (or from 0).
int64_t parse_until(CompressorState& state, const InputView& view, int64_t stop, ItemBuffer& items);

// The view ends the input: decides the rest and writes the pending literals.
void parse_finish(CompressorState& state, const InputView& view, ItemBuffer& items);

inline int64_t decision_point(const CompressorState& state)
{
    return state.parse.decision_point;
}

// Literals decided and not yet written; 0 means the decision point is an item boundary.
inline int pending_literals(const CompressorState& state)
{
    return state.parse.pending;
}

// Makes room for `extra` more bytes; returns where they go (bytes + nbytes).
uint8_t* reserve_items(ItemBuffer& items, size_t extra);
