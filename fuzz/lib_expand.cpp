// Fuzz target: any byte string given to libqz's buffer calls as a compressed file. qz_expanded_size
// and qz_expand agree on whether it is one; into a buffer of exactly the declared size it expands
// without a write outside it, to a code the header documents; one byte less is refused before
// anything is written; and a header that declares more than the bytes can give costs nothing.
// Through qz.h alone.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_fuzz_check.h"
#include "qz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t declared = 0;
    int size_code = qz_expanded_size(data, size, &declared);
    size_t out_nbytes = 1;
    if (size_code != QZ_OK) {
        std::vector<uint8_t> out(64);
        LIB_FUZZ_CHECK(qz_expand(data, size, out.data(), out.size(), &out_nbytes) == size_code);
        LIB_FUZZ_CHECK(out_nbytes == 0);
        return 0;
    }
    // A file of n bytes holds at most n - 12 items' worth: 16 bytes for each 2 item bytes, and one
    // lone control byte at the end may give 16. Claims beyond that are refused, not allocated for.
    uint64_t possible = 8 * uint64_t{size} + 16;
    if (declared > possible) {
        std::vector<uint8_t> out(static_cast<size_t>(possible));
        LIB_FUZZ_CHECK(qz_expand(data, size, out.data(), out.size(), &out_nbytes) == QZ_E_DST_TOO_SMALL);
        return 0;
    }
    // Exactly sized: a write past the end is a sanitizer report.
    std::vector<uint8_t> out(static_cast<size_t>(declared));
    int code = qz_expand(data, size, out.data(), out.size(), &out_nbytes);
    LIB_FUZZ_CHECK(code == QZ_OK || code == QZ_E_LENGTH || code == QZ_E_CRC);
    LIB_FUZZ_CHECK(code == QZ_OK ? out_nbytes == declared : out_nbytes == 0);
    if (declared > 0) {
        std::vector<uint8_t> short_by_one(static_cast<size_t>(declared - 1));
        LIB_FUZZ_CHECK(qz_expand(data, size, short_by_one.data(), short_by_one.size(), &out_nbytes) == QZ_E_DST_TOO_SMALL);
    }
    return 0;
}
