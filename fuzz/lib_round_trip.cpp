// Fuzz target: any byte string compressed by libqz's qz_compress fits the bound, is the same file
// on 1 and on 2 threads, is refused into one byte less than its size, and expands back to itself,
// through qz_expand and through the streaming expander fed in one piece. Through qz.h alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_fuzz_check.h"
#include "qz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t bound = qz_compress_bound(size);
    LIB_FUZZ_CHECK(bound == QZ_COMPRESS_BOUND(size));
    std::vector<uint8_t> file(bound);
    size_t file_nbytes = 0;
    LIB_FUZZ_CHECK(qz_compress(data, size, file.data(), file.size(), &file_nbytes, 1) == QZ_OK);
    LIB_FUZZ_CHECK(file_nbytes >= QZ_HEADER_NBYTES && file_nbytes <= bound);

    std::vector<uint8_t> again(file_nbytes);
    size_t again_nbytes = 0;
    LIB_FUZZ_CHECK(qz_compress(data, size, again.data(), again.size(), &again_nbytes, 2) == QZ_OK);
    LIB_FUZZ_CHECK(again_nbytes == file_nbytes && std::memcmp(again.data(), file.data(), file_nbytes) == 0);
    LIB_FUZZ_CHECK(qz_compress(data, size, again.data(), file_nbytes - 1, &again_nbytes, 1) == QZ_E_DST_TOO_SMALL);

    std::vector<uint8_t> back(size);
    size_t back_nbytes = 0;
    LIB_FUZZ_CHECK(qz_expand(file.data(), file_nbytes, back.data(), back.size(), &back_nbytes) == QZ_OK);
    LIB_FUZZ_CHECK(back_nbytes == size && (size == 0 || std::memcmp(back.data(), data, size) == 0));

    qz_expander* ex = qz_expander_create();
    LIB_FUZZ_CHECK(ex);
    std::vector<uint8_t> streamed(size + QZ_EXPANDER_FINISH_NBYTES);
    size_t taken = file_nbytes, written = size;
    LIB_FUZZ_CHECK(qz_expander_feed(ex, file.data(), &taken, streamed.data(), &written) == QZ_OK);
    LIB_FUZZ_CHECK(taken == file_nbytes);
    size_t last = QZ_EXPANDER_FINISH_NBYTES;
    LIB_FUZZ_CHECK(qz_expander_finish(ex, streamed.data() + written, &last) == QZ_OK);
    LIB_FUZZ_CHECK(written + last == size && (size == 0 || std::memcmp(streamed.data(), data, size) == 0));
    qz_expander_free(ex);
    return 0;
}
