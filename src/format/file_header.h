// The 12-byte header that opens every compressed file. Numbers are stored most significant byte
// first.
//
//   offset 0, 6 bytes:  magic     "LZFG" 0x17 0x57
//   offset 6, 4 bytes:  org_size  length of the original data, unsigned 32-bit
//   offset 10, 2 bytes: org_crc   CRC-16/XMODEM of the original data
//
// The item stream follows at offset 12 and runs to the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t HEADER_MAGIC_SIZE = 6;
constexpr size_t HEADER_SIZE = 12;

// Holds neither 0x00 nor 0x0A, which the line-wise recognition test depends on.
constexpr uint8_t HEADER_MAGIC[HEADER_MAGIC_SIZE] = {0x4C, 0x5A, 0x46, 0x47, 0x17, 0x57};

struct FileHeader {
    uint32_t org_size;
    uint16_t org_crc;
};

// The recognition test: reads at most six bytes as one line (stopping after a 0x0A byte or at the
// end of the stream) and answers whether six bytes were read and equal HEADER_MAGIC. When it
// answers yes the stream stands at offset 6.
bool read_magic(FILE* stream);

// The same test in two steps, for a caller that needs the bytes it read (a pipe cannot be read
// twice): read_magic_line reads the line into `line` and returns how many bytes it read, 0 to 6;
// is_header_magic answers whether those are the magic.
size_t read_magic_line(FILE* stream, uint8_t line[HEADER_MAGIC_SIZE]);
bool is_header_magic(const uint8_t* line, size_t nbytes);

// The 12 bytes of a header, magic included.
void encode_header(const FileHeader& header, uint8_t out[HEADER_SIZE]);

// Writes the whole header. Write errors show in the stream's error state.
void write_header(FILE* stream, const FileHeader& header);

// Reads org_size and org_crc from a stream that stands just after the magic. Returns false when the
// stream ends (or fails) before all six bytes arrived.
bool read_header_fields(FILE* stream, FileHeader* header);
