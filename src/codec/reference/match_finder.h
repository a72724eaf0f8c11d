// History window and match finder of the step-by-step reference compressor.
//
// The ring of 4096 bytes holds the last 4080 bytes that have left the look-ahead (the history)
// and up to 16 bytes read ahead of them (the look-ahead). For every byte value, `head` keeps its
// latest absolute position; for every slot, `chain` keeps the distance back to the previous
// occurrence of the same value. The chains therefore run newest first.
//
// The search is incremental: `match_extend` lengthens the current match by one byte. It keeps the
// current candidate for as long as it goes on matching; when it stops, it walks back along the
// chain of the look-ahead's first byte, nearest first, to the first older occurrence that matches
// one byte more. Over a whole match that yields the longest match of up to 16 bytes starting 1 to
// 4080 bytes back, and of equally long ones the nearest.
#pragma once

#include "codec/reference/codec_state.h"

void window_reset();
void window_append(int value);      // REQUIRES: lookahead_len < 16
void window_advance(int n);         // REQUIRES: 1 <= n <= lookahead_len
int match_extend();                 // REQUIRES: match_len < lookahead_len; 1 when the match grows

// The window byte at window offset `offset`.
inline uint8_t window_at(int offset)
{
    return reference_codec.window[(reference_codec.window_base + offset) & WINDOW_MASK];
}
