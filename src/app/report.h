// The closing report of a successful run, and the tick clock that times it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum class RunMode { compress, expand };

// Microseconds on a monotonic clock, read through a pointer so that a test can put a clock of its
// own in place of the steady clock.
using MonotonicClock = int64_t (*)();
int64_t steady_clock_us();
extern MonotonicClock monotonic_clock;

// The tick count: it advances 18.2 times a second (one tick about every 54.9 ms) and is counted
// from the monotonic clock in 64 bits, so it never wraps within a run of any length.
uint64_t read_ticks();

// Milliseconds between two tick readings, ticks * 10000 / 182, for any number of ticks.
uint64_t elapsed_ms_between(uint64_t start_ticks, uint64_t end_ticks);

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

// Reads the clock again and prints the report of a run's counters on `stream`: standard output,
// or standard error when the expanded data has standard output to itself.
void print_report(FILE* stream, RunMode mode, uint64_t start_ticks, const RunCounters& counters);
