// Fuzz target: any byte string, taken as the item stream of a compressed file, expands without a
// crash, a hang or undefined behaviour, to exactly what the format defines, within the size bound.
#include <cstdint>

#include "format/crc16.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CodecResult run = run_expand(data, size);
    ItemDecode expected = decode_items(data, size);

    // A copy item turns 2 bytes into at most 16; a literal run never gives more than it takes. Only
    // an item cut off at the end gives more: a lone copy control byte yields up to 16 bytes.
    FUZZ_CHECK(run.output.size() <= 8 * size + 16);
    FUZZ_CHECK(run.output == expected.output);
    FUZZ_CHECK(run.bytes_out == static_cast<int64_t>(run.output.size()));
    FUZZ_CHECK(run.bytes_in == expected.bytes_in);
    FUZZ_CHECK(run.crc == crc16_update(0, run.output.data(), run.output.size()));
    return 0;
}
