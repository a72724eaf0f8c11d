// Fuzz target: libqz's streaming expander, fed a byte string in pieces and drained into buffers
// whose sizes the first two bytes choose, ends with the same code and the same bytes as qz_expand
// over the whole string, never writes more than it was given room for, and takes every byte in.
// Through qz.h alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_fuzz_check.h"
#include "qz.h"

namespace {

// Sizes from one byte: 1 to 8 mostly, now and then a few KiB, so that items are cut in every way.
size_t piece_size(uint8_t param, uint32_t& state)
{
    state = state * 1103515245u + 12345u;
    size_t step = (state >> 16) % (1u + (param & 0x0F));
    return param & 0x80 ? 1 + step * 611 : 1 + step;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t in_param = data[0], out_param = data[1];
    const uint8_t* file = data + 2;
    size_t file_nbytes = size - 2;

    // What qz_expand says, with room for anything the bytes can give.
    std::vector<uint8_t> whole(8 * file_nbytes + 16);
    size_t whole_nbytes = 0;
    int whole_code = qz_expand(file, file_nbytes, whole.data(), whole.size(), &whole_nbytes);

    qz_expander* ex = qz_expander_create();
    LIB_FUZZ_CHECK(ex);
    std::vector<uint8_t> made;
    std::vector<uint8_t> room(4096);
    uint32_t state = in_param * 257u + out_param;
    int code = QZ_OK;
    size_t at = 0;
    while (at < file_nbytes && code == QZ_OK) {
        size_t taken = std::min(piece_size(in_param, state), file_nbytes - at);
        size_t written = std::min(piece_size(out_param, state), room.size());
        size_t offered = taken, capacity = written;
        code = qz_expander_feed(ex, file + at, &taken, room.data(), &written);
        LIB_FUZZ_CHECK(taken <= offered && written <= capacity);
        // Without an error, either all of the piece went in or the buffer is full.
        LIB_FUZZ_CHECK(code != QZ_OK || taken == offered || written == capacity);
        made.insert(made.end(), room.data(), room.data() + written);
        at += taken;
    }
    for (int calls = 0; code == QZ_OK || code == QZ_E_DST_TOO_SMALL; calls++) {
        LIB_FUZZ_CHECK(calls < 64);
        size_t written = std::min(piece_size(out_param, state), room.size());
        size_t capacity = written;
        code = qz_expander_finish(ex, room.data(), &written);
        LIB_FUZZ_CHECK(written <= capacity && written <= QZ_EXPANDER_FINISH_NBYTES);
        made.insert(made.end(), room.data(), room.data() + written);
        if (code != QZ_E_DST_TOO_SMALL)
            break;
    }
    qz_expander_free(ex);

    // qz_expand refuses a declared size beyond the room it was given; the expander finds that
    // the items run out first.
    if (whole_code == QZ_E_DST_TOO_SMALL)
        whole_code = QZ_E_LENGTH;
    LIB_FUZZ_CHECK(code == whole_code);
    if (code == QZ_OK)
        LIB_FUZZ_CHECK(made.size() == whole_nbytes && std::equal(made.begin(), made.end(), whole.begin()));
    return 0;
}
