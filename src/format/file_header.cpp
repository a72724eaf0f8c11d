/*
 * Converts between a FileHeader and its 12 stored bytes; a reader calls read_magic first and
 * read_header_fields second, since the latter starts wherever the stream stands.
 */
#include "format/file_header.h"

#include <cstring>

size_t read_magic_line(FILE* stream, uint8_t line[HEADER_MAGIC_SIZE])
{
    size_t nread = 0;
    // Taking single bytes leaves whatever follows a newline unread: from 4C 0A 46 this returns 2
    // and the next read gets 46.
    while (nread < HEADER_MAGIC_SIZE) {
        int c = std::getc(stream);
        if (c == EOF)
            break;
        line[nread++] = static_cast<uint8_t>(c);
        if (c == 0x0A) // a line ends after its newline
            break;
    }
    return nread;
}

bool is_header_magic(const uint8_t* line, size_t nbytes)
{
    // The length test comes first, so memcmp never reads bytes that a short line left unset.
    return nbytes == HEADER_MAGIC_SIZE && std::memcmp(line, HEADER_MAGIC, HEADER_MAGIC_SIZE) == 0;
}

bool read_magic(FILE* stream)
{
    uint8_t line[HEADER_MAGIC_SIZE];
    size_t nread = read_magic_line(stream, line);
    return is_header_magic(line, nread);
}

void encode_header(const FileHeader& header, uint8_t out[HEADER_SIZE])
{
    std::memcpy(out, HEADER_MAGIC, HEADER_MAGIC_SIZE);              // magic
    out[6] = static_cast<uint8_t>(header.org_size >> 24);           // org_size, big-endian
    // The cast keeps the low 8 bits: 0x12345678 >> 16 is 0x1234, stored as 0x34.
    out[7] = static_cast<uint8_t>(header.org_size >> 16);
    out[8] = static_cast<uint8_t>(header.org_size >> 8);
    out[9] = static_cast<uint8_t>(header.org_size);
    out[10] = static_cast<uint8_t>(header.org_crc >> 8);            // org_crc, big-endian
    out[11] = static_cast<uint8_t>(header.org_crc);
}

void write_header(FILE* stream, const FileHeader& header)
{
    uint8_t bytes[HEADER_SIZE];
    encode_header(header, bytes);
    std::fwrite(bytes, 1, HEADER_SIZE, stream);
}

bool read_header_fields(FILE* stream, FileHeader* header)
{
    uint8_t fields[HEADER_SIZE - HEADER_MAGIC_SIZE];
    // Reading into a local array leaves *header untouched on failure.
    if (std::fread(fields, 1, sizeof fields, stream) != sizeof fields)
        return false;
    // Widened before shifting, because a byte promotes to signed int and 0x80 << 24 exceeds its
    // range.
    header->org_size = static_cast<uint32_t>(fields[0]) << 24 | static_cast<uint32_t>(fields[1]) << 16 |
                       static_cast<uint32_t>(fields[2]) << 8 | fields[3];
    header->org_crc = static_cast<uint16_t>(fields[4] << 8 | fields[5]);
    return true;
}
