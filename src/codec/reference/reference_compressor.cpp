#include "codec/reference/reference_compressor.h"

#include <cassert>
#include <cerrno>

#include "codec/reference/match_finder.h"
#include "format/crc16.h"

namespace {

// Writes item bytes and counts them. Write errors show in the stream's state; the loop goes on.
void put_bytes(FILE* output, const uint8_t* bytes, int nbytes, StreamResult& result)
{
    std::fwrite(bytes, 1, static_cast<size_t>(nbytes), output);
    result.bytes_out += nbytes;
}

} // namespace

// Writes the pending literals as one literal run: control byte n - 1, then the n bytes, oldest
// first. They are the n bytes that left the look-ahead last, at offsets 4080 - n .. 4079.
void flush_literal_run(FILE* output, StreamResult& result)
{
    if (reference_codec.pending_literals == 0)
        return;
    uint8_t literals[MAX_ITEM_LEN];
    int count = reference_codec.pending_literals;
    for (; reference_codec.pending_literals > 0; reference_codec.pending_literals--)
        literals[count - reference_codec.pending_literals] = window_at(LOOKAHEAD_START - reference_codec.pending_literals);
    uint8_t item[MAX_ITEM_NBYTES];
    put_bytes(output, item, static_cast<int>(encode_literal_run(item, literals, count) - item), result);
}

// Writes the pending literals, then the current match (if any) as a copy item, and moves the
// look-ahead start past the copied bytes.
void emit_copy_item(FILE* output, StreamResult& result)
{
    flush_literal_run(output, result);
    if (reference_codec.match_len == 0)
        return;
    assert(reference_codec.match_len >= MIN_COPY_LEN && reference_codec.match_len <= MAX_ITEM_LEN);
    assert(reference_codec.match_offset >= 0 && reference_codec.match_offset < LOOKAHEAD_START);
    uint8_t item[COPY_ITEM_NBYTES];
    encode_copy(item, reference_codec.match_len, LOOKAHEAD_START - reference_codec.match_offset); // distance 1..4080
    put_bytes(output, item, COPY_ITEM_NBYTES, result);
    window_advance(reference_codec.match_len);
}

// The step-by-step greedy loop: one byte read at a time through the window and the incremental
// match finder. It defines the item stream; compress_stream must give the same bytes.
StreamResult compress_stream_reference(FILE* input, FILE* output)
{
    StreamResult result;
    window_reset();
    for (;;) {
        // A full literal run goes out first, then a copy that has reached 16 bytes; only then is
        // a byte read. The two never both apply in one pass.
        if (reference_codec.pending_literals == MAX_ITEM_LEN)
            flush_literal_run(output, result);
        if (reference_codec.match_len == MAX_ITEM_LEN)
            emit_copy_item(output, result);

        // A byte is read only when the match has used up the look-ahead, so the look-ahead never
        // holds more than 16 bytes.
        if (reference_codec.match_len == reference_codec.lookahead_len) {
            int c = std::getc(input);
            if (c == EOF)
                break;
            window_append(c);
            result.bytes_in++;
            result.crc = crc16_update_byte(result.crc, static_cast<uint8_t>(c));
        }

        if (match_extend()) {
            reference_codec.match_len++;
        } else if (match_becomes_copy(reference_codec.match_len, reference_codec.pending_literals, false)) {
            // The byte that broke the match stays in the look-ahead and begins the next one.
            emit_copy_item(output, result);
        } else {
            // The first look-ahead byte becomes a literal; the rest is matched again from the
            // next byte before anything more is read.
            window_advance(1);
            reference_codec.pending_literals++;
        }
    }

    // The input has ended: every byte read is a pending literal or part of the current match.
    assert(reference_codec.match_len == reference_codec.lookahead_len);
    if (reference_codec.match_len == 1) {
        window_advance(1);
        reference_codec.pending_literals++;
    }
    emit_copy_item(output, result); // at the end even a two-byte match becomes a copy
    if (std::ferror(input))
        result.read_error = EIO;
    if (std::ferror(output))
        result.write_error = EIO;
    return result;
}
