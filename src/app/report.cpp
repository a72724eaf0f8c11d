/*
 * Times a run by a wrapping 16-bit tick count and turns its byte counters into the closing text.
 * The caller takes one reading before the work and hands it back at the end, when a second is
 * taken and the difference becomes milliseconds. No state is kept here between calls.
 */
#include "app/report.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>


uint16_t read_ticks()
{
    using namespace std::chrono;
    // 18.2 ticks a second: ticks = us * 18.2 / 1e6 = us * 182 / 1e7, kept to 16 bits. In
    // microseconds the product stays far inside 64 bits for any uptime.
    int64_t us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    int64_t ticks = us * 182 / 10'000'000;
    return static_cast<uint16_t>(ticks);
}

uint64_t elapsed_ms_between(uint16_t start_ticks, uint16_t end_ticks)
{
    // The operands are promoted to int, so the cast reduces the difference modulo 65536: start
    // 65530 and end 4 give -65526, which becomes 10 ticks, or 549 ms.
    uint16_t ticks = static_cast<uint16_t>(end_ticks - start_ticks); // across a wrap, too
    return uint64_t{ticks} * 10000 / 182;
}

int64_t saving_percent(int64_t uncompressed, int64_t compressed)
{
    if (uncompressed == 0)
        return 0;
    // Negative when the data grew: 100 bytes stored as 113 give -13.
    return (uncompressed - compressed) * 100 / uncompressed;
}

std::string format_report(RunMode mode, int64_t bytes_in, int64_t bytes_out, uint64_t elapsed_ms)
{
    // The saving is relative to the expanded side, which is the input only when compressing.
    int64_t uncompressed = mode == RunMode::compress ? bytes_in : bytes_out;
    int64_t compressed = mode == RunMode::compress ? bytes_out : bytes_in;
    char text[256];
    int n = std::snprintf(text, sizeof text, "in %" PRId64 " out %" PRId64 " (%" PRId64 "%%)\nelapsed time %" PRIu64 " msec\n",
                          bytes_in, bytes_out, saving_percent(uncompressed, compressed), elapsed_ms);
    // Two readings within the same tick give 0 ms; the rates are then left out, as they would
    // divide by zero.
    if (elapsed_ms != 0)
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                      "working at %" PRIu64 " bytes/sec in, %" PRIu64 " bytes/sec out\n",
                      static_cast<uint64_t>(bytes_in) * 1000 / elapsed_ms,
                      static_cast<uint64_t>(bytes_out) * 1000 / elapsed_ms);
    return text;
}

void print_report(RunMode mode, uint16_t start_ticks, const RunCounters& counters)
{
    uint64_t elapsed_ms = elapsed_ms_between(start_ticks, read_ticks());
    std::fputs(format_report(mode, counters.bytes_in, counters.bytes_out, elapsed_ms).c_str(), stdout);
}
