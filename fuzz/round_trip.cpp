// Fuzz target: any byte string compresses into an item stream that keeps the writer's rules, is
// the one the step-by-step loop writes, is the same whether the parse reads the input in place or
// through a stream, expands back to exactly the same bytes, and compresses the same way under
// another draw of the hash.
#include <cstdint>
#include <cstring>

#include "codec/compressor.h"
#include "codec/match_index.h"
#include "format/crc16.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The hash is drawn from the input, so that a run is the same every time; the second
    // compression below takes another draw, and must give the same bytes.
    const uint64_t draw_seed = 1 + (size > 0 ? data[size - 1] : 0);
    fix_hash_draws(draw_seed);
    // In place first, so that a read past the input's end is a sanitizer report.
    Bytes items = compress_in_place(data, size);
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
    fix_hash_draws(draw_seed + 256);
    Bytes again = compress_in_place(data, size);
    fix_hash_draws(0);
    FUZZ_CHECK(again == items);
    return 0;
}
