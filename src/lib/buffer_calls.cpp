// The one-shot calls over buffers: the codec's stream functions, run with their output going
// into the caller's buffer (memory_streams.h).
#include <algorithm>
#include <cstring>

#include "lib/codec.h"
#include "lib/library.h"
#include "lib/memory_streams.h"

namespace {

// More threads than this are taken as this many: far more than segments of any input.
constexpr unsigned MAX_THREADS = 1024;

// A stand-in for the data of an empty input that came as a null pointer.
constexpr uint8_t NO_BYTES[1] = {0};

int compress_into(const uint8_t* src, size_t src_nbytes, uint8_t* dst, size_t dst_capacity, size_t* dst_nbytes,
                  unsigned threads)
{
    FileHeader header;
    header.org_size = static_cast<uint32_t>(src_nbytes);
    header.org_crc = crc16_update(0, src, src_nbytes);
    encode_header(header, dst);

    BufferSink sink{dst + HEADER_SIZE, dst_capacity - HEADER_SIZE, 0, false};
    StreamPtr output(open_buffer_sink(sink));
    if (!output)
        return QZ_E_MEMORY;
    int cpus = static_cast<int>(threads == 0 ? static_cast<unsigned>(usable_cpus()) : std::min(threads, MAX_THREADS));
    const ParallelPlan plan = plan_compression(static_cast<int64_t>(src_nbytes), cpus);
    StreamResult result;
    if (plan.threads > 1) {
        // The threaded compressor reads a file with pread, several segments at once: it gets a
        // copy of the input in a file in memory.
        StreamPtr input(open_memory_file(src, src_nbytes));
        if (!input)
            return QZ_E_MEMORY;
        result = compress_stream_planned(input.get(), output.get(), plan);
        if (result.read_error || result.memory_error)
            return QZ_E_MEMORY; // a file in memory that cannot be read back has run out of room
    } else {
        result = compress_buffer(src, static_cast<int64_t>(src_nbytes), output.get());
    }
    if (sink.overflowed)
        return QZ_E_DST_TOO_SMALL;
    if (result.write_error)
        return QZ_E_MEMORY; // the sink fails only when full
    // The CRC of the bytes compressed, taken after the parse, shows a write by another thread.
    if (result.bytes_in != static_cast<int64_t>(src_nbytes) || result.crc != header.org_crc)
        return QZ_E_INPUT_CHANGED;
    *dst_nbytes = HEADER_SIZE + sink.nbytes;
    return QZ_OK;
}

int expand_into(const uint8_t* src, size_t src_nbytes, uint8_t* dst, size_t dst_capacity, size_t* dst_nbytes)
{
    DeclaredHeader header;
    int code = read_declared_header(src, src_nbytes, &header);
    if (code != QZ_OK)
        return code;
    if (header.org_size > dst_capacity)
        return QZ_E_DST_TOO_SMALL;
    // The sink ends at the declared size: items that give more stop there, with the length error.
    BufferSink sink{dst, header.org_size, 0, false};
    StreamPtr output(open_buffer_sink(sink));
    if (!output)
        return QZ_E_MEMORY;
    StreamResult result = expand_items(src + HEADER_SIZE, src_nbytes - HEADER_SIZE, output.get());
    if (sink.overflowed || result.bytes_out != header.org_size)
        return QZ_E_LENGTH;
    if (result.write_error)
        return QZ_E_MEMORY;
    if (result.crc != header.org_crc)
        return QZ_E_CRC;
    *dst_nbytes = header.org_size;
    return QZ_OK;
}

} // namespace

extern "C" {

QZ_API size_t qz_compress_bound(size_t nbytes)
{
    if (static_cast<uint64_t>(nbytes) > UINT32_MAX)
        return 0;
    uint64_t bound = HEADER_SIZE + uint64_t{nbytes} + (uint64_t{nbytes} + 15) / 16;
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

QZ_API int qz_compress(const void* src, size_t src_nbytes, void* dst, size_t dst_capacity, size_t* dst_nbytes,
                       unsigned threads)
{
    if (!dst_nbytes)
        return QZ_E_ARGUMENT;
    *dst_nbytes = 0;
    if ((!src && src_nbytes > 0) || (!dst && dst_capacity > 0))
        return QZ_E_ARGUMENT;
    if (static_cast<uint64_t>(src_nbytes) > UINT32_MAX)
        return QZ_E_TOO_LARGE;
    if (dst_capacity < HEADER_SIZE)
        return QZ_E_DST_TOO_SMALL;
    const uint8_t* in = src_nbytes > 0 ? static_cast<const uint8_t*>(src) : NO_BYTES;
    return guarded([&] { return compress_into(in, src_nbytes, static_cast<uint8_t*>(dst), dst_capacity, dst_nbytes, threads); });
}

QZ_API int qz_expanded_size(const void* src, size_t src_nbytes, uint64_t* nbytes)
{
    if (!nbytes || (!src && src_nbytes > 0))
        return QZ_E_ARGUMENT;
    DeclaredHeader header;
    int code = read_declared_header(static_cast<const uint8_t*>(src), src_nbytes, &header);
    if (code == QZ_OK)
        *nbytes = header.org_size;
    return code;
}

QZ_API int qz_expand(const void* src, size_t src_nbytes, void* dst, size_t dst_capacity, size_t* dst_nbytes)
{
    if (!dst_nbytes)
        return QZ_E_ARGUMENT;
    *dst_nbytes = 0;
    if ((!src && src_nbytes > 0) || (!dst && dst_capacity > 0))
        return QZ_E_ARGUMENT;
    return guarded([&] {
        return expand_into(static_cast<const uint8_t*>(src), src_nbytes, static_cast<uint8_t*>(dst), dst_capacity, dst_nbytes);
    });
}

} // extern "C"
