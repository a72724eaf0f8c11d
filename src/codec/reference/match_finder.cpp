#include "codec/reference/match_finder.h"

#include <cassert>
#include <cstring>

void window_reset()
{
    std::memset(reference_codec.window, 0, sizeof reference_codec.window);
    for (uint16_t& link : reference_codec.chain)
        link = NO_PREDECESSOR;
    for (int64_t& position : reference_codec.head)
        position = NO_POSITION;
    reference_codec.lookahead_len = 0;
    reference_codec.pending_literals = 0;
    reference_codec.match_len = 0;
    reference_codec.window_base = 0;
    reference_codec.match_offset = NO_CANDIDATE;
}

void window_append(int value)
{
    assert(value >= 0 && value <= 255 && reference_codec.lookahead_len < MAX_ITEM_LEN);
    int64_t position = reference_codec.window_base + LOOKAHEAD_START + reference_codec.lookahead_len;
    int slot = static_cast<int>(position & WINDOW_MASK);
    reference_codec.window[slot] = static_cast<uint8_t>(value);

    int64_t previous = reference_codec.head[value];
    reference_codec.head[value] = position;
    if (previous == NO_POSITION) {
        reference_codec.chain[slot] = NO_PREDECESSOR;
    } else {
        int64_t distance = position - previous;
        if (distance > LOOKAHEAD_START) {
            reference_codec.chain[slot] = NO_PREDECESSOR; // 4080 back is kept, 4081 is not
        } else {
            reference_codec.chain[slot] = static_cast<uint16_t>(distance);
            // Only the look-ahead's first byte picks the candidate: its previous occurrence.
            if (reference_codec.lookahead_len == 0)
                reference_codec.match_offset = LOOKAHEAD_START - static_cast<int32_t>(distance);
        }
    }
    reference_codec.lookahead_len++;
}

void window_advance(int n)
{
    assert(n >= 1 && n <= reference_codec.lookahead_len);
    reference_codec.match_len = 0;
    reference_codec.lookahead_len -= n;
    reference_codec.window_base += n;
    if (reference_codec.lookahead_len == 0) {
        reference_codec.match_offset = NO_CANDIDATE;
    } else {
        // The new first byte's chain entry names its nearest earlier occurrence; NO_PREDECESSOR
        // (32768) gives a negative offset, that is no candidate.
        uint16_t distance = reference_codec.chain[(reference_codec.window_base + LOOKAHEAD_START) & WINDOW_MASK];
        reference_codec.match_offset = LOOKAHEAD_START - distance;
    }
}

int match_extend()
{
    const int m = reference_codec.match_len;
    assert(m < reference_codec.lookahead_len);
    if (reference_codec.match_offset < 0)
        return 0;
    // The first m bytes of the candidate are known to match; only byte m is new.
    if (window_at(reference_codec.match_offset + m) == window_at(LOOKAHEAD_START + m))
        return 1;

    // Walk back along the chain of the first look-ahead byte, nearest first. Every step goes back
    // at least one byte, and a negative offset has left the history. A candidate's byte m lies at
    // offset at most 4079 + m, so nothing unread is ever compared.
    int offset = reference_codec.match_offset;
    for (;;) {
        offset -= reference_codec.chain[(reference_codec.window_base + offset) & WINDOW_MASK];
        if (offset < 0)
            return 0;
        int i = 0;
        while (i <= m && window_at(offset + i) == window_at(LOOKAHEAD_START + i))
            i++;
        if (i > m) {
            reference_codec.match_offset = offset;
            return 1;
        }
    }
}
