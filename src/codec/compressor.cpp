#include "codec/compressor.h"

#include <cassert>

#include "codec/match_finder.h"

namespace {

FILE* item_output;

void put_byte(int byte)
{
    std::putc(byte, item_output);
}

} // namespace

// Writes the pending literals as one literal run: control byte n - 1, then the n bytes, oldest
// first. They are the n bytes that left the look-ahead last, at offsets 4080 - n .. 4079.
void flush_literal_run()
{
    if (codec.pending_literals == 0)
        return;
    run_counters.bytes_out += codec.pending_literals + 1;
    put_byte(codec.pending_literals - 1);
    for (; codec.pending_literals > 0; codec.pending_literals--)
        put_byte(window_at(LOOKAHEAD_START - codec.pending_literals));
}

// Writes the pending literals, then the current match (if any) as a copy item, and moves the
// look-ahead start past the copied bytes.
void emit_copy_item()
{
    flush_literal_run();
    if (codec.match_len == 0)
        return;
    assert(codec.match_len >= 2 && codec.match_len <= MAX_ITEM_LEN);
    assert(codec.match_offset >= 0 && codec.match_offset < LOOKAHEAD_START);
    int displacement = (LOOKAHEAD_START - 1) - codec.match_offset; // distance - 1, 0..4079
    put_byte((codec.match_len - 1) << 4 | displacement >> 8);
    put_byte(displacement & 0xFF);
    run_counters.bytes_out += 2;
    window_advance(codec.match_len);
}

// The step-by-step greedy loop: one byte read at a time through the window and the incremental
// match finder. It defines the item stream; compress_stream must give the same bytes.
void compress_stream_reference(FILE* input, FILE* output)
{
    item_output = output;
    window_reset();
    for (;;) {
        // A full literal run goes out first, then a copy that has reached 16 bytes; only then is
        // a byte read. The two never both apply in one pass.
        if (codec.pending_literals == MAX_ITEM_LEN)
            flush_literal_run();
        if (codec.match_len == MAX_ITEM_LEN)
            emit_copy_item();

        // A byte is read only when the match has used up the look-ahead, so the look-ahead never
        // holds more than 16 bytes.
        if (codec.match_len == codec.lookahead_len) {
            int c = std::getc(input);
            if (c == EOF)
                break;
            window_append(c);
            run_counters.bytes_in++;
        }

        if (match_extend()) {
            codec.match_len++;
        } else if (codec.match_len > 2 || (codec.match_len == 2 && codec.pending_literals == 0)) {
            // The byte that broke the match stays in the look-ahead and begins the next one.
            emit_copy_item();
        } else {
            // The first look-ahead byte becomes a literal; the rest is matched again from the
            // next byte before anything more is read.
            window_advance(1);
            codec.pending_literals++;
        }
    }

    // The input has ended: every byte read is a pending literal or part of the current match.
    assert(codec.match_len == codec.lookahead_len);
    if (codec.match_len == 1) {
        window_advance(1);
        codec.pending_literals++;
    }
    emit_copy_item(); // at the end even a two-byte match becomes a copy
}
