#include "codec/expander.h"

#include <cstring>

#include "codec/codec_state.h"
#include "format/crc16.h"

namespace {

// Stores a byte in the window at the write position and writes it out.
inline void put_output_byte(uint8_t byte, FILE* output)
{
    codec.window[codec.write_pos] = byte;
    codec.write_pos = (codec.write_pos + 1) & WINDOW_MASK;
    codec.output_crc = crc16_update_byte(codec.output_crc, byte);
    std::putc(byte, output);
}

} // namespace

void expand_stream(FILE* input, FILE* output)
{
    // Ahead of the first output byte the window holds 4096 zero bytes, so a copy that reaches back
    // before the start yields 0x00.
    std::memset(codec.window, 0, sizeof codec.window);
    codec.write_pos = 0;
    codec.output_crc = 0;

    for (;;) {
        int control = std::getc(input);
        if (control == EOF)
            return; // the end between two items is the normal end
        run_counters.bytes_in++;

        if (control & 0xF0) {
            // Copy item: length 2..16, displacement 0..4095, distance = displacement + 1.
            int length = (control >> 4) + 1;
            int low = std::getc(input); // -1 when missing, in the same arithmetic as a byte
            int source = codec.write_pos - ((control & 0x0F) * 256 + low) - 1;
            run_counters.bytes_in++;
            run_counters.bytes_out += length;
            // Each byte is stored before the next is read, so a copy shorter in distance than in
            // length repeats what it has just produced: "ab" at distance 2 gives "ababab...".
            for (int k = 0; k < length; k++)
                put_output_byte(codec.window[(source + k) & WINDOW_MASK], output);
        } else {
            // Literal run of control + 1 bytes; a missing byte (-1) is written as 0xFF.
            int count = control + 1;
            run_counters.bytes_out += count;
            for (int k = 0; k < count; k++) {
                put_output_byte(static_cast<uint8_t>(std::getc(input)), output);
                run_counters.bytes_in++;
            }
        }
    }
}
