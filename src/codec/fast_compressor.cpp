// The production compressor: the greedy parse of fast_compressor.h between a stream read in blocks and
// a stream written in blocks. The parse itself is in parse.cpp, its search in match_search.h and
// the index it searches in match_index.h; match_search.h bounds the cost per input byte for every
// input, and match_index.h draws the hash that makes the bound hold whoever wrote the input.
//
// Input is read in blocks of 256 KiB, with the 4096 bytes before the decision point kept across a
// refill (the reach, and the pending literals); the items decided over 64 KiB of input are written
// with one fwrite. The CRC-16 of the input is taken of each block as it arrives, so it covers
// exactly the bytes compressed. Peak memory does not depend on the input. An input held whole in
// memory (compress_buffer) is parsed in place, with the same writes.
#include "codec/fast_compressor.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "codec/parse.h"
#include "format/crc16.h"

namespace {

constexpr int64_t HISTORY_NBYTES = WINDOW_SIZE; // kept before the decision point on a refill
constexpr int64_t BLOCK_NBYTES = 1 << 18;       // read at a time
constexpr int64_t WRITE_NBYTES = 1 << 16;       // input decided between two writes of the items
static_assert(HISTORY_NBYTES >= MAX_DISTANCE + MAX_ITEM_LEN, "a refill keeps the reach and the pending literals");

// The input as far as it has been read: bytes [base, base + nbytes) at `data`.
struct BlockInput {
    std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(HISTORY_NBYTES + BLOCK_NBYTES);
    int64_t base = 0;
    int64_t nbytes = 0;
    bool ended = false;
};

// Keeps the 4096 bytes before p and reads the rest of the buffer full. A short read is the end of
// the input; a read error ends it too, and is kept in the result.
void refill(BlockInput& in, int64_t p, FILE* input, StreamResult& result)
{
    int64_t keep_from = p - HISTORY_NBYTES > in.base ? p - HISTORY_NBYTES : in.base;
    int64_t kept = in.base + in.nbytes - keep_from;
    std::memmove(in.data.get(), in.data.get() + (keep_from - in.base), static_cast<size_t>(kept));
    in.base = keep_from;
    in.nbytes = kept;
    size_t room = static_cast<size_t>(HISTORY_NBYTES + BLOCK_NBYTES - kept);
    size_t got = std::fread(in.data.get() + kept, 1, room, input);
    result.crc = crc16_update(result.crc, in.data.get() + kept, got);
    in.nbytes += static_cast<int64_t>(got);
    result.bytes_in += static_cast<int64_t>(got);
    if (got < room) {
        in.ended = true;
        if (std::ferror(input))
            result.read_error = errno ? errno : EIO;
    }
}

// Writes the items decided so far and empties the buffer; false once a write has failed.
bool write_items(ItemBuffer& items, FILE* output, StreamResult& result)
{
    if (items.nbytes > 0) {
        errno = 0;
        if (std::fwrite(items.bytes.get(), 1, items.nbytes, output) != items.nbytes) {
            result.write_error = errno ? errno : EIO;
            return false;
        }
        result.bytes_out += static_cast<int64_t>(items.nbytes);
    }
    items.nbytes = 0;
    return true;
}

} // namespace

StreamResult compress_stream(FILE* input, FILE* output)
{
    StreamResult result;
    auto state = new_compressor_state();
    BlockInput in;
    ItemBuffer items;
    parse_begin(*state, InputView{in.data.get(), 0, 0, false}, 0);
    for (;;) {
        int64_t p = decision_point(*state);
        if (p + MATCH_CAP > in.base + in.nbytes && !in.ended)
            refill(in, p, input, result);
        InputView view{in.data.get(), in.base, in.nbytes, in.ended};
        if (in.ended) {
            parse_finish(*state, view, items);
            write_items(items, output, result);
            return result;
        }
        parse_until(*state, view, p + WRITE_NBYTES, items);
        if (!write_items(items, output, result))
            return result;
    }
}

StreamResult compress_buffer(const uint8_t* data, int64_t nbytes, FILE* output)
{
    StreamResult result;
    auto state = new_compressor_state();
    ItemBuffer items;
    const InputView view{data, 0, nbytes, true};
    parse_begin(*state, view, 0);
    for (int64_t p = 0; p + WRITE_NBYTES < nbytes; p = decision_point(*state)) {
        parse_until(*state, view, p + WRITE_NBYTES, items);
        if (!write_items(items, output, result))
            return result;
    }
    parse_finish(*state, view, items);
    if (!write_items(items, output, result))
        return result;
    // In one pass after the parse: taken of each write's bytes as they were parsed, the CRC made
    // the corpus 1.5 to 2% slower (whole process, one CPU, alternating runs, best of 7).
    result.crc = crc16_update(0, data, static_cast<size_t>(nbytes));
    result.bytes_in = nbytes;
    return result;
}
