/*
 * Runs either direction of the codec between memory streams, and separately decodes an item stream
 * by plain indexing into the whole output, so that the two results can be compared. Each run opens
 * its own pair of streams, and the collected bytes are read only once the output stream is closed.
 */
#include "fuzz_support.h"

#include "codec/compressor.h"
#include "codec/expander.h"

FILE* open_bytes(const uint8_t* data, size_t size)
{
    // fmemopen never writes to a buffer opened for reading.
    static uint8_t empty[1];
    // An empty input may come with a null pointer, so a real buffer stands in while the size stays
    // 0.
    FILE* stream = fmemopen(size ? const_cast<uint8_t*>(data) : empty, size, "rb");
    FUZZ_CHECK(stream != nullptr);
    return stream;
}

MemoryOutput open_memory_output()
{
    MemoryOutput output{nullptr, nullptr, 0};
    output.stream = open_memstream(&output.buffer, &output.size);
    FUZZ_CHECK(output.stream != nullptr);
    return output;
}

Bytes take_output(MemoryOutput* output)
{
    // Closing flushes the stream and settles buffer and size; the buffer stays allocated and must
    // be freed here.
    FUZZ_CHECK(std::fclose(output->stream) == 0);
    Bytes bytes(output->buffer, output->buffer + output->size);
    std::free(output->buffer);
    return bytes;
}

namespace {

CodecResult run_codec(StreamResult (*codec_run)(FILE*, FILE*), const uint8_t* data, size_t size)
{
    FILE* input = open_bytes(data, size);
    MemoryOutput output = open_memory_output();
    StreamResult run = codec_run(input, output.stream);
    CodecResult result{take_output(&output), run.bytes_in, run.bytes_out, run.crc};
    std::fclose(input);
    return result;
}

} // namespace

CodecResult run_compress(const uint8_t* data, size_t size)
{
    return run_codec(compress_stream, data, size);
}

CodecResult run_compress_reference(const uint8_t* data, size_t size)
{
    return run_codec(compress_stream_reference, data, size);
}

CodecResult run_expand(const uint8_t* data, size_t size)
{
    return run_codec(expand_stream, data, size);
}

ItemDecode decode_items(const uint8_t* data, size_t size)
{
    ItemDecode decode{{}, 0};
    Bytes& out = decode.output;
    size_t in_next = 0;
    // The next item byte, or -1 once the input has ended.
    auto next = [&]() -> int {
        decode.bytes_in++;
        return in_next < size ? data[in_next++] : -1;
    };
    while (in_next < size) {
        int control = next();
        if (control >= 0x10) {
            int length = (control >> 4) + 1;
            // Bytes 0x21 0x04 give length 3 and distance 256 + 4 + 1 = 261.
            int distance = ((control & 0x0F) << 8) + next() + 1;
            if (distance == 0)
                distance = 4096;
            for (int k = 0; k < length; k++) {
                // The output grows with k, so a distance shorter than the length rereads bytes
                // this copy wrote: distance 1 repeats the last byte.
                int64_t index = static_cast<int64_t>(out.size()) - distance;
                out.push_back(index < 0 ? 0x00 : out[static_cast<size_t>(index)]);
            }
        } else {
            for (int k = 0; k <= control; k++)
                out.push_back(static_cast<uint8_t>(next()));
        }
    }
    return decode;
}
