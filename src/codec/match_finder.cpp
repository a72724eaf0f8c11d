#include "codec/match_finder.h"

#include <cassert>
#include <cstring>

void window_reset()
{
    std::memset(codec.window, 0, sizeof codec.window);
    for (uint16_t& link : codec.chain)
        link = NO_PREDECESSOR;
    for (int64_t& position : codec.head)
        position = NO_POSITION;
    codec.lookahead_len = 0;
    codec.pending_literals = 0;
    codec.match_len = 0;
    codec.window_base = 0;
    codec.match_offset = NO_CANDIDATE;
}

void window_append(int value)
{
    assert(value >= 0 && value <= 255 && codec.lookahead_len < MAX_ITEM_LEN);
    int64_t position = codec.window_base + LOOKAHEAD_START + codec.lookahead_len;
    int slot = static_cast<int>(position & WINDOW_MASK);
    codec.window[slot] = static_cast<uint8_t>(value);

    int64_t previous = codec.head[value];
    codec.head[value] = position;
    if (previous == NO_POSITION) {
        codec.chain[slot] = NO_PREDECESSOR;
    } else {
        int64_t distance = position - previous;
        if (distance > LOOKAHEAD_START) {
            codec.chain[slot] = NO_PREDECESSOR; // 4080 back is kept, 4081 is not
        } else {
            codec.chain[slot] = static_cast<uint16_t>(distance);
            // Only the look-ahead's first byte picks the candidate: its previous occurrence.
            if (codec.lookahead_len == 0)
                codec.match_offset = LOOKAHEAD_START - static_cast<int32_t>(distance);
        }
    }
    codec.lookahead_len++;
}

void window_advance(int n)
{
    assert(n >= 1 && n <= codec.lookahead_len);
    codec.match_len = 0;
    codec.lookahead_len -= n;
    codec.window_base += n;
    if (codec.lookahead_len == 0) {
        codec.match_offset = NO_CANDIDATE;
    } else {
        // The new first byte's chain entry names its nearest earlier occurrence; NO_PREDECESSOR
        // (32768) gives a negative offset, that is no candidate.
        uint16_t distance = codec.chain[(codec.window_base + LOOKAHEAD_START) & WINDOW_MASK];
        codec.match_offset = LOOKAHEAD_START - distance;
    }
}

int match_extend()
{
    const int m = codec.match_len;
    assert(m < codec.lookahead_len);
    if (codec.match_offset < 0)
        return 0;
    // The first m bytes of the candidate are known to match; only byte m is new.
    if (window_at(codec.match_offset + m) == window_at(LOOKAHEAD_START + m))
        return 1;

    // Walk back along the chain of the first look-ahead byte, nearest first. Every step goes back
    // at least one byte, and a negative offset has left the history. A candidate's byte m lies at
    // offset at most 4079 + m, so nothing unread is ever compared.
    int offset = codec.match_offset;
    for (;;) {
        offset -= codec.chain[(codec.window_base + offset) & WINDOW_MASK];
        if (offset < 0)
            return 0;
        int i = 0;
        while (i <= m && window_at(offset + i) == window_at(LOOKAHEAD_START + i))
            i++;
        if (i > m) {
            codec.match_offset = offset;
            return 1;
        }
    }
}
