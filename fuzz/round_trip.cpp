// Fuzz target: any byte string compresses into an item stream that keeps the writer's rules, is
// the one the step-by-step loop writes, is the same whether the parse reads the input in place or
// through a stream, expands back to exactly the same bytes, and compresses the same way under
// another draw of the hash and on several threads with segments of a few hundred bytes.
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "codec/fast_compressor.h"
#include "codec/match_index.h"
#include "codec/parallel_compressor.h"
#include "codec/reference/reference_compressor.h"
#include "format/crc16.h"
#include "fuzz_support.h"

namespace {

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
    // The in-place parses hash under a draw taken from the input, so that a run is the same every
    // time; the second one below takes another draw, and must give the same bytes. The others
    // draw their own.
    const uint64_t draw_seed = 1 + (size > 0 ? data[size - 1] : 0);
    // In place first, so that a read past the input's end is a sanitizer report.
    Bytes items = compress_in_place(data, size, draw_seed);
    CodecRun compressed = run_codec(compress_stream, data, size);
    FUZZ_CHECK(compressed.output == items);
    FUZZ_CHECK(compressed.bytes_in == static_cast<int64_t>(size));
    FUZZ_CHECK(compressed.bytes_out == static_cast<int64_t>(items.size()));
    // Worst case: all literals, one control byte per 16.
    FUZZ_CHECK(items.size() <= size + (size + 15) / 16);
    FUZZ_CHECK(compressed.crc == crc16_update(0, data, size));
    FUZZ_CHECK(broken_item_rule(items, size).empty());
    // The fast search must find exactly the copies the step-by-step loop finds.
    FUZZ_CHECK(run_codec(compress_stream_reference, data, size).output == items);

    CodecRun expanded = expand_in_place(items.data(), items.size());
    FUZZ_CHECK(expanded.output.size() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(expanded.output.data(), data, size) == 0);
    FUZZ_CHECK(expanded.bytes_in == static_cast<int64_t>(items.size()));
    FUZZ_CHECK(expanded.bytes_out == static_cast<int64_t>(size));
    FUZZ_CHECK(expanded.crc == crc16_update(0, data, size));

    // Again, under another draw: the items do not depend on it.
    Bytes again = compress_in_place(data, size, draw_seed + 256);
    FUZZ_CHECK(again == items);

    // The threads splice segment parses, each state with a draw of its own: the same items,
    // counts and CRC.
    StreamResult threaded_result;
    FUZZ_CHECK(compress_threaded(data, size, &threaded_result) == items);
    FUZZ_CHECK(threaded_result.bytes_in == static_cast<int64_t>(size));
    FUZZ_CHECK(threaded_result.bytes_out == static_cast<int64_t>(items.size()));
    FUZZ_CHECK(threaded_result.crc == crc16_update(0, data, size));
    FUZZ_CHECK(threaded_result.read_error == 0 && threaded_result.write_error == 0);
    return 0;
}
