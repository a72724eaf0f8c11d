#include "expander_reference.h"

#include <cstdint>

#include "codec/item_format.h"
#include "format/crc16.h"

namespace {

// A ring of the last 4096 bytes written, all 0x00 before the first one.
struct Ring {
    uint8_t window[WINDOW_SIZE] = {};
    int write_pos = 0;
};

void put_output_byte(Ring& ring, uint8_t byte, FILE* output, StreamResult& result)
{
    ring.window[ring.write_pos] = byte;
    ring.write_pos = (ring.write_pos + 1) & WINDOW_MASK;
    result.crc = crc16_update_byte(result.crc, byte);
    result.bytes_out++;
    std::putc(byte, output);
}

} // namespace

StreamResult expand_stream_reference(FILE* input, FILE* output)
{
    Ring ring;
    StreamResult result;
    for (;;) {
        int control = std::getc(input);
        if (control == EOF)
            return result;
        result.bytes_in++;
        if (control & 0xF0) {
            int length = (control >> 4) + 1;
            int low = std::getc(input); // -1 when missing, in the same arithmetic as a byte
            int source = ring.write_pos - ((control & 0x0F) * 256 + low) - 1;
            result.bytes_in++;
            // Each byte is stored before the next source byte is read.
            for (int k = 0; k < length; k++)
                put_output_byte(ring, ring.window[(source + k) & WINDOW_MASK], output, result);
        } else {
            int count = control + 1;
            for (int k = 0; k < count; k++) {
                put_output_byte(ring, static_cast<uint8_t>(std::getc(input)), output, result); // -1 gives 0xFF
                result.bytes_in++;
            }
        }
    }
}
