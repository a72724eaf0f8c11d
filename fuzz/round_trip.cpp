// Fuzz target: any byte string compresses into an item stream that keeps the writer's rules, is
// the one the step-by-step loop writes, expands back to exactly the same bytes, and compresses
// the same way under another draw of the hash.
#include <cstdint>
#include <cstring>

#include "codec/match_index.h"
#include "format/crc16.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The hash is drawn from the input, so that a run is the same every time; the second
    // compression below takes another draw, and must give the same bytes.
    const uint64_t draw_seed = 1 + (size > 0 ? data[size - 1] : 0);
    fix_hash_draws(draw_seed);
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

    // Again, under another draw: the items do not depend on it.
    fix_hash_draws(draw_seed + 256);
    CodecResult again = run_compress(data, size);
    fix_hash_draws(0);
    FUZZ_CHECK(again.output == items);
    return 0;
}
