#include "expander_reference.h"

#include <cstdint>

#include "codec/codec_state.h"
#include "format/crc16.h"

namespace {

// A ring of the last 4096 bytes written, all 0x00 before the first one.
uint8_t window[WINDOW_SIZE];
int write_pos;

void put_output_byte(uint8_t byte, FILE* output)
{
    window[write_pos] = byte;
    write_pos = (write_pos + 1) & WINDOW_MASK;
    codec.output_crc = crc16_update_byte(codec.output_crc, byte);
    std::putc(byte, output);
}

} // namespace

void expand_stream_reference(FILE* input, FILE* output)
{
    for (uint8_t& slot : window)
        slot = 0;
    write_pos = 0;
    codec.output_crc = 0;

    for (;;) {
        int control = std::getc(input);
        if (control == EOF)
            return;
        run_counters.bytes_in++;
        if (control & 0xF0) {
            int length = (control >> 4) + 1;
            int low = std::getc(input); // -1 when missing, in the same arithmetic as a byte
            int source = write_pos - ((control & 0x0F) * 256 + low) - 1;
            run_counters.bytes_in++;
            run_counters.bytes_out += length;
            // Each byte is stored before the next source byte is read.
            for (int k = 0; k < length; k++)
                put_output_byte(window[(source + k) & WINDOW_MASK], output);
        } else {
            int count = control + 1;
            run_counters.bytes_out += count;
            for (int k = 0; k < count; k++) {
                put_output_byte(static_cast<uint8_t>(std::getc(input)), output); // -1 gives 0xFF
                run_counters.bytes_in++;
            }
        }
    }
}
