// The version, and the texts of the error codes.
#include "lib/library.h"

#include <cstring>

#include "lib/codec.h"

namespace {

#define QZ_STRINGIFY_(x) #x
// The extra level expands the argument before # quotes it; using QZ_STRINGIFY_ directly would give
// the macro's name instead of its number.
#define QZ_STRINGIFY(x) QZ_STRINGIFY_(x)
constexpr const char VERSION_TEXT[] =
    QZ_STRINGIFY(QZ_VERSION_MAJOR) "." QZ_STRINGIFY(QZ_VERSION_MINOR) "." QZ_STRINGIFY(QZ_VERSION_PATCH);

// By code: index -code.
constexpr const char* ERROR_TEXTS[] = {
    "success",
    "not a compressed file",
    "too large for the format: qz compresses files smaller than 4 GiB",
    "the output does not fit in the buffer",
    "length error: the data does not expand to the size its header declares",
    "CRC error: the expanded data does not have the CRC its header declares",
    "read error",
    "write error",
    "out of memory",
    "bad argument",
    "damaged: the compressed data ends inside its header",
    "the input changed size while it was being compressed",
    "the input changed while it was being compressed",
};
// Catches a missing or surplus text at build time, but not two texts in the wrong order.
static_assert(sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0] == 1 - QZ_E_INPUT_CHANGED, "a text for every code");

} // namespace

// Fills `header` only on QZ_OK; after an error its fields are unchanged.
int read_declared_header(const uint8_t* data, size_t nbytes, DeclaredHeader* header)
{
    // The length test comes first, so memcmp never reads past a short input, and `data` is not
    // touched when `nbytes` is 0.
    if (nbytes < HEADER_MAGIC_SIZE || std::memcmp(data, HEADER_MAGIC, HEADER_MAGIC_SIZE) != 0)
        return QZ_E_NOT_COMPRESSED;
    if (nbytes < HEADER_SIZE)
        return QZ_E_HEADER_CUT;
    // org_size at offset 6 and org_crc at offset 10, most significant byte first.
    header->org_size = uint32_t{data[6]} << 24 | uint32_t{data[7]} << 16 | uint32_t{data[8]} << 8 | data[9];
    header->org_crc = static_cast<uint16_t>(data[10] << 8 | data[11]);
    return QZ_OK;
}

extern "C" {

QZ_API const char* qz_version(void)
{
    return VERSION_TEXT;
}

QZ_API const char* qz_strerror(int code)
{
    // Must precede the negation: codes run from 0 down to QZ_E_INPUT_CHANGED, and a positive one
    // would index before the table.
    if (code > 0 || code < QZ_E_INPUT_CHANGED)
        return "unknown error";
    return ERROR_TEXTS[-code];
}

} // extern "C"
