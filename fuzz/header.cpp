// Fuzz target: the recognition test and the header on any whole file. A file is taken for a
// compressed one exactly when its first six bytes are the magic; its header fields then decode
// big-endian, or the file is reported as ending inside them. Any other file is compressed into a
// whole compressed file (header and items, as the command writes it) that is recognised, gives
// back the size and CRC, and expands to the file again.
//
// This drives the format functions on in-memory streams rather than the command itself: a run of
// the command ends the process through exit(), so it can only be fuzzed one process per input,
// which costs a fork and loses the coverage feedback of the child.
#include <cstdint>
#include <cstring>

#include "codec/fast_compressor.h"
#include "format/crc16.h"
#include "format/file_header.h"
#include "fuzz_support.h"

namespace {

uint32_t big_endian_32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The steps of an expansion run up to its checks; returns whether both checks pass.
bool expand_whole_file(const uint8_t* data, size_t size, Bytes* expanded)
{
    FILE* file = open_bytes(data, size);
    FUZZ_CHECK(read_magic(file));
    FileHeader header;
    bool complete = read_header_fields(file, &header);
    FUZZ_CHECK(complete == (size >= HEADER_SIZE));
    FUZZ_CHECK(std::ftell(file) == static_cast<long>(complete ? HEADER_SIZE : size));
    std::fclose(file);
    if (!complete)
        return false;
    FUZZ_CHECK(header.org_size == big_endian_32(data + 6));
    FUZZ_CHECK(header.org_crc == (data[10] << 8 | data[11]));

    CodecRun run = expand_in_place(data + HEADER_SIZE, size - HEADER_SIZE);
    *expanded = run.output;
    return run.bytes_out == header.org_size && run.crc == header.org_crc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = open_bytes(data, size);
    bool recognised = read_magic(file);
    std::fclose(file);
    // The magic holds no 0x0A, so a line read of six bytes equals it only when the bytes do.
    FUZZ_CHECK(recognised == (size >= HEADER_MAGIC_SIZE && std::memcmp(data, HEADER_MAGIC, HEADER_MAGIC_SIZE) == 0));
    Bytes expanded;
    if (recognised) {
        expand_whole_file(data, size, &expanded);
        return 0;
    }

    // Compress mode: the header for this file, then its items.
    Bytes whole(HEADER_SIZE);
    FileHeader header{static_cast<uint32_t>(size), crc16_update(0, data, size)};
    encode_header(header, whole.data());
    CodecRun items = run_codec(compress_stream, data, size);
    whole.insert(whole.end(), items.output.begin(), items.output.end());

    FUZZ_CHECK(expand_whole_file(whole.data(), whole.size(), &expanded));
    FUZZ_CHECK(expanded.size() == size && (size == 0 || std::memcmp(expanded.data(), data, size) == 0));
    return 0;
}
