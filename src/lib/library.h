// What the library's calls share: the recognition of a header held in memory, and turning the
// exceptions of the codec's C++ (out of memory, no thread) into codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "qz.h"

// The header's two fields, as read from the first 12 bytes of a compressed file.
struct DeclaredHeader {
    uint32_t org_size;
    uint16_t org_crc;
};

// Checks the first `nbytes` (any number) bytes at `data` against the header: QZ_E_NOT_COMPRESSED
// when fewer than 6 bytes or not the magic, QZ_E_HEADER_CUT when the magic and fewer than 12
// bytes, else QZ_OK with the fields in `header`.
int read_declared_header(const uint8_t* data, size_t nbytes, DeclaredHeader* header);

struct CloseStream {
    void operator()(FILE* stream) const { std::fclose(stream); }
};
using StreamPtr = std::unique_ptr<FILE, CloseStream>;

// Runs `call` and returns its code, or QZ_E_MEMORY when the codec threw (std::bad_alloc, or a
// std::system_error for a thread it could not start). No exception leaves a C call.
template <typename Call>
int guarded(Call call)
{
    try {
        return call();
    } catch (...) {
        return QZ_E_MEMORY;
    }
}
