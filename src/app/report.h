// The closing report of a successful run, and the tick clock that times it.
#pragma once

#include <cstdint>
#include <string>

enum class RunMode { compress, expand };

// A 16-bit count that advances 18.2 times a second (one tick about every 54.9 ms), read from a
// monotonic clock.
uint16_t read_ticks();

// Milliseconds between two tick readings. A count that wrapped between them is counted across the
// wrap; the result is not cut to 16 bits.
uint64_t elapsed_ms_between(uint16_t start_ticks, uint16_t end_ticks);

// (uncompressed - compressed) * 100 / uncompressed, truncated toward zero; 0 when the
// uncompressed count is 0.
int64_t saving_percent(int64_t uncompressed, int64_t compressed);

// The report's lines for the given counts and elapsed time.
std::string format_report(RunMode mode, int64_t bytes_in, int64_t bytes_out, uint64_t elapsed_ms);

// Bytes taken from the input and put on the output during one run, each counting the 12-byte
// header on the side that carries it. 64 bits wide so that files past 2 GiB count true.
struct RunCounters {
    int64_t bytes_in;
    int64_t bytes_out;
};

// Reads the clock again and prints the report of a run's counters on standard output.
void print_report(RunMode mode, uint16_t start_ticks, const RunCounters& counters);
