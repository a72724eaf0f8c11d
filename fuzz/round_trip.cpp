// Fuzz target: any byte string compresses into an item stream that keeps the writer's rules, is
// the one the step-by-step loop writes, expands back to exactly the same bytes, and compresses
// the same way every time, on one thread or several with segments of a few hundred bytes.
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "codec/item_format.h"
#include "codec/parallel_compressor.h"
#include "format/crc16.h"
#include "fuzz_support.h"

namespace {

// The rules every item stream the compressor writes keeps (a reader may not rely on them):
// literal runs of 1..16 bytes, a short one only before a copy or at the end; copies of 2..16
// bytes from 1..4080 bytes back, never from before the first byte; and no bytes after the item
// that holds the last input byte.
void check_writer_rules(const Bytes& items, size_t original_size)
{
    size_t in_next = 0;
    int64_t produced = 0;
    bool short_literal_run_before = false;
    while (in_next < items.size()) {
        int control = items[in_next++];
        if (control >= 0x10) {
            FUZZ_CHECK(in_next < items.size()); // the copy's second byte is there
            int length = (control >> 4) + 1;
            int distance = ((control & 0x0F) << 8) + items[in_next++] + 1;
            FUZZ_CHECK(distance <= LOOKAHEAD_START);
            FUZZ_CHECK(distance <= produced);
            produced += length;
            short_literal_run_before = false;
        } else {
            FUZZ_CHECK(!short_literal_run_before);
            int count = control + 1;
            FUZZ_CHECK(in_next + count <= items.size());
            in_next += count;
            produced += count;
            short_literal_run_before = count < MAX_ITEM_LEN;
        }
    }
    FUZZ_CHECK(produced == static_cast<int64_t>(original_size));
}

// The threaded compressor reads its input with pread, so the bytes go into a file of their own.
// The plan comes from the input's length: 2 to 5 threads, segments of 256 to 1279 bytes.
Bytes compress_threaded(const uint8_t* data, size_t size, StreamResult* result)
{
    static FILE* input = std::tmpfile();
    FUZZ_CHECK(input != nullptr);
    FUZZ_CHECK(ftruncate(fileno(input), 0) == 0);
    std::rewind(input);
    FUZZ_CHECK(std::fwrite(data, 1, size, input) == size);
    FUZZ_CHECK(std::fflush(input) == 0);
    std::rewind(input);
    ParallelPlan plan{2 + static_cast<int>(size % 4), 256 + static_cast<int64_t>(size * 7 % 1024)};
    MemoryOutput output = open_memory_output();
    *result = compress_stream_planned(input, output.stream, plan);
    return take_output(&output);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CodecResult compressed = run_compress(data, size);
    const Bytes& items = compressed.output;
    FUZZ_CHECK(compressed.bytes_in == static_cast<int64_t>(size));
    FUZZ_CHECK(compressed.bytes_out == static_cast<int64_t>(items.size()));
    // Worst case: all literals, one control byte per 16.
    FUZZ_CHECK(items.size() <= size + (size + 15) / 16);
    check_writer_rules(items, size);
    // The fast search must find exactly the copies the step-by-step loop finds.
    FUZZ_CHECK(run_compress_reference(data, size).output == items);

    CodecResult expanded = run_expand(items.data(), items.size());
    FUZZ_CHECK(expanded.output.size() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(expanded.output.data(), data, size) == 0);
    FUZZ_CHECK(expanded.bytes_in == static_cast<int64_t>(items.size()));
    FUZZ_CHECK(expanded.bytes_out == static_cast<int64_t>(size));
    FUZZ_CHECK(expanded.crc == crc16_update(0, data, size));

    // Again, after the expander has used the shared codec state: nothing may carry over.
    CodecResult again = run_compress(data, size);
    FUZZ_CHECK(again.output == items);

    // The threads splice segment parses: the same items, counts and CRC.
    StreamResult threaded_result;
    FUZZ_CHECK(compress_threaded(data, size, &threaded_result) == items);
    FUZZ_CHECK(threaded_result.bytes_in == static_cast<int64_t>(size));
    FUZZ_CHECK(threaded_result.bytes_out == static_cast<int64_t>(items.size()));
    FUZZ_CHECK(threaded_result.crc == crc16_update(0, data, size));
    FUZZ_CHECK(threaded_result.read_error == 0 && threaded_result.write_error == 0);
    return 0;
}
