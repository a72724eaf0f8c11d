// The expander, block at a time.
//
// Items are read from a big input block and decoded into an output block that keeps the last
// WINDOW_SIZE bytes written in front of the new ones:
//
//   out_block: [ history: 4096 bytes | new bytes ... out_next ... | slack ]
//
// so a copy's source is simply out_next - distance, never wrapping. Before the first byte the
// history holds 4096 zero bytes, which is exactly what a copy reaching back before the start of
// the output must give. When the new bytes fill OUT_BLOCK_NBYTES the block goes to the writer
// (block_writer.h), which writes it and folds it into the CRC, and the last 4096 bytes become
// the history of the next block: the same block again when the writer has written it at once,
// the next in a ring of blocks when its thread writes it while decoding goes on.
//
// Decoding runs in two loops. The fast loop runs while a whole item of the largest size is
// certain to be in the input block and its output to fit the output block; inside it there are
// no bounds checks, and literal runs and copies move 16 bytes at a time whatever their length
// (the bytes beyond the item's end are scratch: the next item overwrites them, or they lie beyond
// out_next when the block is written). The tail loop handles the last few items at the end of
// the input one byte at a time, including an item cut off by the end of the input: each missing
// byte stands in as -1 in the same arithmetic as a real byte, so a missing literal byte is 0xFF
// and a copy whose second byte is missing has distance (control & 0x0F) * 256.
//
// The format allows every item, so nothing here rejects one: distance 4096 reads the byte written
// 4096 bytes back, and distance 0 (only from a cut-off copy with low nibble 0) names the slot being
// written, which in a 4096-byte ring still holds the byte written 4096 bytes back: the same thing.
#include "codec/expander.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/block_writer.h"
#include "codec/item_format.h"

namespace {

// Whole runs (hyperfine, expanding unicode-data.txt and git-x86_64.elf to a file): 32 KiB / 64 KiB
// blocks took 4.6 and 9.2 ms, 64 / 128 and these and 256 / 512 all about 3.6 and 8.0 ms.
constexpr size_t IN_BLOCK_NBYTES = 128 * 1024;
constexpr size_t OUT_BLOCK_NBYTES = 256 * 1024;

// The least a block sized for a small file holds.
constexpr size_t MIN_BLOCK_NBYTES = 4096;

// Output blocks in the ring while the writer has a thread (else only the first is used). A
// 100 MB expansion on two CPUs (ext4, alternating runs, medians): 8 blocks of 256 KiB 68.4 ms,
// 8 of 128 KiB 70.3; 2 of 256 KiB made the threads wait for each other at every block.
constexpr int OUT_BLOCK_COUNT = 8;

// The writer's thread runs from the start for an output that the header declares at least this
// large, and starts once this much is written where the size is not known. On two CPUs (ext4,
// alternating runs, medians) a thread from the start against none: 4 MB 8.1 ms against 6.2,
// 8 MB 10.3 against 9.5, 16 MB 17.5 to 20.9 against 20.2 to 20.5, 32 MB 27.1 to 34.9 against
// 36.7 to 37.0, 100 MB 89.8 against 110.8 (and 99.6 with the thread from 16 MiB on). Below that
// the ring's fresh pages and the bytes crossing to another CPU's cache cost more than the
// overlap gains.
constexpr int64_t BACKGROUND_AFTER_NBYTES = int64_t{16} << 20;

// Where a read puts its bytes, and where each block starts: on a 64-byte boundary. The kernel
// copies a read's bytes from the page cache with `rep movsb`, which on this machine (AMD EPYC, a
// virtual machine) runs at a fifth of the speed into a destination off a 32-byte boundary: 128 KiB
// reads of a 37 MB file took 24 to 25 ms into offsets 1, 8 and 16 of a page, 4.3 to 4.5 ms into
// offsets 0, 32 and 64. The bytes that the fast loop left go in front of the boundary.
constexpr size_t BLOCK_ALIGNMENT = 64;

// The largest item: a control byte and 16 literal bytes.
constexpr size_t MAX_ITEM_NBYTES = 1 + MAX_ITEM_LEN;

// The fast loop copies in 16-byte pieces, so an item may write up to this many bytes past
// out_next (a 16-byte literal run or copy: one piece, ending exactly at its end; a shorter one:
// still one piece). The copy paths below must keep within it if they change.
constexpr size_t FASTLOOP_MAX_BYTES_WRITTEN = 16;
static_assert(FASTLOOP_MAX_BYTES_WRITTEN >= MAX_ITEM_LEN);

// The fast loop reads at most this many bytes for an item: a literal run's control byte and one
// 16-byte piece after it, whatever the run's length (a copy reads 2).
constexpr size_t FASTLOOP_MAX_BYTES_READ = 1 + 16;
static_assert(FASTLOOP_MAX_BYTES_READ >= MAX_ITEM_NBYTES);

// Bytes that start on a BLOCK_ALIGNMENT boundary.
struct AlignedBlock {
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* data = nullptr; // in storage, BLOCK_ALIGNMENT - 1 bytes at most from its start
};

AlignedBlock new_aligned_block(size_t nbytes)
{
    AlignedBlock block;
    block.storage = std::make_unique_for_overwrite<uint8_t[]>(BLOCK_ALIGNMENT - 1 + nbytes);
    auto start = reinterpret_cast<uintptr_t>(block.storage.get());
    block.data = block.storage.get() + (BLOCK_ALIGNMENT - start % BLOCK_ALIGNMENT) % BLOCK_ALIGNMENT;
    return block;
}

// The expander's blocks and what it has counted, created for each run.
struct ExpanderState {
    // The input block keeps the bytes that the fast loop left (fewer than FASTLOOP_MAX_BYTES_READ)
    // in front of what the next read brings, which starts on a boundary 65 to 128 bytes in (see
    // expand_stream_from), with room for in_block_nbytes.
    AlignedBlock in_block;
    size_t in_block_nbytes;

    // Each: history, then out_block_nbytes new bytes, then the room an item may write past the
    // block's end: the fast loop runs while out_next <= out_full(), and the tail loop writes the
    // block out before an item when out_next > out_full(), so no item starts beyond out_full().
    // Decoding goes into out_blocks[out_index]; the others may be with the writer. Only the first
    // is allocated at the start, the rest once the writer's thread is about to start.
    AlignedBlock out_blocks[OUT_BLOCK_COUNT];
    size_t out_block_nbytes;
    int out_index;

    BlockWriter writer;
    StreamResult result; // bytes_in and read_error here; the rest from the writer at the end

    uint8_t* out_block() { return out_blocks[out_index].data; }
    uint8_t* out_new() { return out_block() + WINDOW_SIZE; }          // first byte not yet written out
    uint8_t* out_full() { return out_new() + out_block_nbytes; }      // write the block out from here on
};

AlignedBlock new_out_block(size_t out_block_nbytes)
{
    return new_aligned_block(WINDOW_SIZE + out_block_nbytes + FASTLOOP_MAX_BYTES_WRITTEN);
}

// Hands the new bytes to the writer and goes on in the next block, with the last WINDOW_SIZE
// bytes copied in front as its history. REQUIRES: out_next >= out_new(). Returns the new
// out_next. After a failed write nothing more is written: the run ends at the next check.
uint8_t* write_out_block(ExpanderState& state, uint8_t* out_next)
{
    assert(out_next >= state.out_new() && out_next <= state.out_full() + FASTLOOP_MAX_BYTES_WRITTEN);
    size_t nbytes = static_cast<size_t>(out_next - state.out_new());
    if (nbytes == 0)
        return out_next;
    // The writer starts its thread at this hand-over (block_writer.cpp): the ring's other blocks
    // are made now, before there is a thread to stop should the allocation fail.
    const WriterPlan& plan = state.writer.plan;
    if (!writes_in_background(state.writer) && plan.use_thread && state.writer.bytes_out >= plan.background_after_nbytes &&
        !state.out_blocks[1].data) {
        for (int i = 1; i < OUT_BLOCK_COUNT; i++)
            state.out_blocks[i] = new_out_block(state.out_block_nbytes);
    }
    // Once this returns the writer holds at most OUT_BLOCK_COUNT - 1 blocks, this one among them,
    // so the next block in the ring is free. A writer without a thread has written this one
    // already, and decoding stays in the same block, as fresh pages cost more than a move.
    state.result.write_error = write_block_async(state.writer, state.out_new(), nbytes);
    if (writes_in_background(state.writer))
        state.out_index = (state.out_index + 1) % OUT_BLOCK_COUNT;
    std::memmove(state.out_block(), out_next - WINDOW_SIZE, WINDOW_SIZE);
    return state.out_new();
}

// Copies 16 bytes; the two ranges must not overlap.
inline void copy16(uint8_t* dst, const uint8_t* src)
{
    std::memcpy(dst, src, 16);
}

// Copies 8 bytes; the two ranges must not overlap.
inline void copy8(uint8_t* dst, const uint8_t* src)
{
    std::memcpy(dst, src, 8);
}

// Decodes whole items while the margins allow: in_next <= in_fast_end, where in_fast_end is
// FASTLOOP_MAX_BYTES_READ bytes before the end of the input block, and out_next <= out_full.
// Returns with either margin used up; both pointers are updated.
inline void decode_fast(const uint8_t*& in_next_ref, const uint8_t* in_fast_end, uint8_t*& out_next_ref,
                        const uint8_t* out_full)
{
    const uint8_t* in_next = in_next_ref;
    uint8_t* out_next = out_next_ref;
    while (in_next <= in_fast_end && out_next <= out_full) {
        // An item moves in_next on by at most MAX_ITEM_NBYTES and out_next by at most
        // MAX_ITEM_LEN, so the margins hold for this many items, counted down with one test an
        // item in place of the two pointer tests: qz_microbench's expansion of the corpus on one
        // CPU, fastest of 11 alternating rounds, 13.46 -> 12.96 ms in all (adwaita-d.webp, nearly
        // all 16-byte literal runs, the same within the noise).
        size_t in_room_items = static_cast<size_t>(in_fast_end - in_next) / MAX_ITEM_NBYTES + 1;
        size_t out_room_items = static_cast<size_t>(out_full - out_next) / MAX_ITEM_LEN + 1;
        size_t items_left = std::min(in_room_items, out_room_items);
        do {
            // Invariant at the top: the next item lies wholly in the input block (at most
            // FASTLOOP_MAX_BYTES_READ bytes from in_next), its output fits before the block's slack
            // ends, and out_next - WINDOW_SIZE >= out_block, so every source out_next - distance is
            // in the block.
            assert(in_next <= in_fast_end && out_next <= out_full);
            // Both kinds of item move one 16-byte piece to out_next: a literal run's from its bytes
            // after the control byte, a copy's from out_next - distance. Both bytes are read before
            // the kind is tested. Against the first version, which read the second byte inside the
            // copy branch and had a move of its own in each branch (qz_microbench on the corpus):
            // perl-pods.txt 1.03 -> 1.46 GiB/s, unicode-data.txt 2.51 -> 2.79, git-x86_64.elf
            // 0.89 -> 0.94, the others unchanged. Selecting the kind with masks instead of a branch
            // was slower (perl-pods.txt 0.81 GiB/s), and with cmov (git-x86_64.elf 14% faster, the
            // others 1 to 52% slower): with a branch the CPU runs ahead on the predicted kind,
            // without one every item waits for the control byte before the next one's address.
            // Decoding the copy that follows a literal run inside the literal branch, where its test
            // would predict well (our compressor writes a short run only before a copy), measured no
            // better: git-x86_64.elf 0.87 GiB/s, perl-pods.txt 1.40.
            unsigned control = in_next[0];
            bool is_copy = control >= 0x10;
            size_t literal_count = control + 1;
            size_t copy_length = (control >> 4) + 1;
            size_t distance = (((control & 0x0F) << 8) | in_next[1]) + 1; // a literal's: meaningless
            size_t length = is_copy ? copy_length : literal_count;
            const uint8_t* src = is_copy ? out_next - distance : in_next + 1;
            in_next += is_copy ? 2 : literal_count + 1;
            if (is_copy && distance < 16) [[unlikely]] {
                if (distance >= 8) {
                    // Each 8-byte piece reads bytes that are already in place: src + 15 < out_next + 8.
                    copy8(out_next, src);
                    copy8(out_next + 8, src + 8);
                } else if (distance == 1) {
                    // A run of the last byte.
                    std::memset(out_next, out_next[-1], 16);
                } else {
                    // Distance 2..7: the copy repeats its own output ("ab" at distance 2 gives
                    // "ababab..."), so each byte is stored before the next one is read.
                    for (size_t k = 0; k < length; k++)
                        out_next[k] = src[k];
                }
            } else {
                // A literal run, or a copy whose source ends before the piece begins.
                copy16(out_next, src);
            }
            out_next += length;
        } while (--items_left != 0);
    }
    in_next_ref = in_next;
    out_next_ref = out_next;
}

// Reads one byte of the tail, or -1 past the end of the input.
inline int next_tail_byte(const uint8_t*& in_next, const uint8_t* in_end)
{
    return in_next < in_end ? *in_next++ : -1;
}

// Decodes the last items, with in_end the end of the whole input, one byte at a time and exactly
// as the format defines each step, missing bytes included. Each item adds at most 16 bytes, and
// the block is written out before an item that would start beyond out_full.
void decode_tail(ExpanderState& state, const uint8_t* in_next, const uint8_t* in_end, uint8_t* out_next)
{
    int64_t missing_nbytes = 0;
    while (in_next < in_end) {
        if (out_next > state.out_full())
            out_next = write_out_block(state, out_next);
        unsigned control = *in_next++;
        if (control >= 0x10) {
            size_t length = (control >> 4) + 1;
            int low = next_tail_byte(in_next, in_end);
            if (low < 0)
                missing_nbytes++;
            // With low = -1 the distance is (control & 0x0F) * 256, and 0 means 4096 (see above).
            int distance = ((control & 0x0F) << 8) + low + 1;
            if (distance == 0)
                distance = WINDOW_SIZE;
            const uint8_t* src = out_next - distance;
            for (size_t k = 0; k < length; k++)
                out_next[k] = src[k];
            out_next += length;
        } else {
            size_t count = control + 1;
            for (size_t k = 0; k < count; k++) {
                int byte = next_tail_byte(in_next, in_end);
                if (byte < 0)
                    missing_nbytes++;
                out_next[k] = static_cast<uint8_t>(byte);
            }
            out_next += count;
        }
    }
    // The missing bytes count as read.
    state.result.bytes_in += missing_nbytes;
    // The last bytes, after every block before them.
    if (state.result.write_error == 0)
        write_block_now(state.writer, state.out_new(), static_cast<size_t>(out_next - state.out_new()));
}

// Decodes whole items while at least FASTLOOP_MAX_BYTES_READ bytes of input are left, writing the
// output block out whenever it is full; stops early after a failed write.
void decode_while_room(ExpanderState& state, const uint8_t*& in_next, const uint8_t* in_end, uint8_t*& out_next)
{
    while (state.result.write_error == 0 && in_end - in_next >= static_cast<ptrdiff_t>(FASTLOOP_MAX_BYTES_READ)) {
        if (out_next > state.out_full())
            out_next = write_out_block(state, out_next);
        decode_fast(in_next, in_end - FASTLOOP_MAX_BYTES_READ, out_next, state.out_full());
        // The fast loop never reads past the input it was given, nor writes beyond the slack.
        assert(in_next <= in_end && out_next <= state.out_full() + FASTLOOP_MAX_BYTES_WRITTEN);
    }
}

// A state for writing to `output` whose history holds the 4096 zero bytes that stand ahead of
// the first output byte, its blocks sized for `out_nbytes` bytes of output from `in_nbytes` of
// items (-1: not known). A wrong guess costs speed, never a byte: a block that is too small is
// written out or read again sooner. For a 1 KiB file the run then allocates 10 KB with brk where
// the full-sized blocks took a 2.2 MB mmap and its munmap.
std::unique_ptr<ExpanderState> new_expander_state(FILE* output, int64_t in_nbytes, int64_t out_nbytes)
{
    auto state = std::make_unique<ExpanderState>();
    auto block_nbytes = [](int64_t wanted, size_t most) {
        return wanted < 0 ? most : std::clamp(static_cast<size_t>(std::min<int64_t>(wanted, most)), MIN_BLOCK_NBYTES, most);
    };
    state->in_block_nbytes = block_nbytes(in_nbytes, IN_BLOCK_NBYTES);
    state->in_block = new_aligned_block(2 * BLOCK_ALIGNMENT + state->in_block_nbytes);
    state->out_block_nbytes = block_nbytes(out_nbytes, OUT_BLOCK_NBYTES);
    state->out_blocks[0] = new_out_block(state->out_block_nbytes);
    state->out_index = 0;
    std::memset(state->out_block(), 0, WINDOW_SIZE);
    // An output known to stay below the thread's start needs no count of the CPUs.
    bool known_large = out_nbytes >= BACKGROUND_AFTER_NBYTES;
    bool use_thread = (out_nbytes < 0 || known_large) && more_than_one_cpu();
    int64_t background_after = known_large ? 0 : BACKGROUND_AFTER_NBYTES;
    start_writes(state->writer, output, WriterPlan{OUT_BLOCK_COUNT - 1, background_after, use_thread});
    state->result = StreamResult{};
    return state;
}

StreamResult expand_stream_from(ItemInput& input, FILE* output, int64_t in_nbytes, int64_t out_nbytes)
{
    auto state = new_expander_state(output, in_nbytes, out_nbytes);
    StreamResult& result = state->result;
    const uint8_t* in_next = state->in_block.data;
    const uint8_t* in_end = state->in_block.data;
    uint8_t* out_next = state->out_new();
    for (;;) {
        // Fewer than FASTLOOP_MAX_BYTES_READ bytes are left: move them in front of the next block
        // and read it behind them. The block starts 2 * BLOCK_ALIGNMENT in, less what the head
        // gives before the descriptor's bytes, so that read(2) fills from a boundary. A short
        // read means the end of the input (or a read error, which ends it the same way); the last
        // few items, which may be cut off, are the tail's.
        size_t left = static_cast<size_t>(in_end - in_next);
        size_t head_nbytes = std::min(input.head_nbytes, state->in_block_nbytes);
        uint8_t* read_at = state->in_block.data + 2 * BLOCK_ALIGNMENT - head_nbytes % BLOCK_ALIGNMENT;
        static_assert(FASTLOOP_MAX_BYTES_READ <= BLOCK_ALIGNMENT);
        assert(left < FASTLOOP_MAX_BYTES_READ || in_next == in_end);
        std::memmove(read_at - left, in_next, left);
        size_t got = read_items(input, read_at, state->in_block_nbytes);
        result.bytes_in += static_cast<int64_t>(got);
        bool input_ended = got < state->in_block_nbytes;
        if (input_ended && std::ferror(input.rest))
            result.read_error = errno ? errno : EIO;
        in_next = read_at - left;
        in_end = read_at + got;
        decode_while_room(*state, in_next, in_end, out_next);
        if (input_ended || result.write_error != 0)
            break;
    }
    if (result.write_error == 0)
        decode_tail(*state, in_next, in_end, out_next);
    finish_writes(state->writer, result);
    return result;
}

} // namespace

StreamResult expand_stream(FILE* input, FILE* output)
{
    ItemInput items{nullptr, 0, input};
    return expand_stream_from(items, output, -1, -1);
}

size_t read_items(ItemInput& input, uint8_t* to, size_t nbytes)
{
    size_t taken = std::min(nbytes, input.head_nbytes);
    if (taken > 0) {
        std::memcpy(to, input.head, taken);
        input.head += taken;
        input.head_nbytes -= taken;
    }
    if (taken < nbytes)
        taken += std::fread(to + taken, 1, nbytes - taken, input.rest);
    return taken;
}

StreamResult expand_stream_after(ItemInput& input, FILE* output, uint64_t declared_nbytes)
{
    // A valid file's items are at most 17 bytes for each 16 of output, and an item's 2 bytes
    // give at most 16: the header's claim is taken only as far as the blocks' sizes.
    int64_t out_nbytes = static_cast<int64_t>(std::min<uint64_t>(declared_nbytes, UINT32_MAX));
    return expand_stream_from(input, output, out_nbytes + out_nbytes / 16 + 1, out_nbytes);
}

StreamResult expand_items(const uint8_t* items, size_t nbytes, FILE* output)
{
    auto state = new_expander_state(output, 0, -1); // the items are read in place
    const uint8_t* in_next = items;
    uint8_t* out_next = state->out_new();
    decode_while_room(*state, in_next, items + nbytes, out_next);
    if (state->result.write_error == 0)
        decode_tail(*state, in_next, items + nbytes, out_next);
    finish_writes(state->writer, state->result);
    state->result.bytes_in += static_cast<int64_t>(nbytes);
    return state->result;
}
