#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/report.h"

TEST(Report, ElapsedMillisecondsFromTicks)
{
    struct Case {
        uint64_t start, end;
        uint64_t ms;
    };
    const Case cases[] = {
        {100, 100, 0}, {100, 101, 54}, {0, 18, 989}, {0, 91, 5000}, {0, 182, 10000},
        {0, 1200, 65934},       // about 66 seconds, not cut to 16 bits
        {65535, 65536, 54},     // one tick across the end of a 16-bit count
        {65000, 66200, 65934},  // 1200 ticks across it
        {0, 72800, 4'000'000},  // 4000 seconds: more ticks than 16 bits hold
        {1'000'000'000'000, 1'000'001'965'600, 108'000'000}, // 30 hours, late in a long uptime
        {200, 100, 0},          // a clock that went back: no time, not an age
    };
    for (const Case& c : cases)
        EXPECT_EQ(elapsed_ms_between(c.start, c.end), c.ms) << c.start << " -> " << c.end;
}

TEST(Report, SavingPercentTruncatesTowardZero)
{
    EXPECT_EQ(saving_percent(1000, 400), 60);
    EXPECT_EQ(saving_percent(3, 2), 33);
    EXPECT_EQ(saving_percent(100, 112), -12);
    EXPECT_EQ(saving_percent(3, 4), -33);
    EXPECT_EQ(saving_percent(0, 12), 0);    // compressing an empty file
    EXPECT_EQ(saving_percent(3'000'000'000, 100'000'000), 96); // past 32 bits
}

TEST(Report, Lines)
{
    EXPECT_EQ(format_report(RunMode::compress, 100, 28, 0), "in 100 out 28 (72%)\nelapsed time 0 msec\n");
    EXPECT_EQ(format_report(RunMode::expand, 28, 100, 0), "in 28 out 100 (72%)\nelapsed time 0 msec\n");
    EXPECT_EQ(format_report(RunMode::compress, 100000, 40000, 5000),
              "in 100000 out 40000 (60%)\nelapsed time 5000 msec\n"
              "working at 20000 bytes/sec in, 8000 bytes/sec out\n");
    EXPECT_EQ(format_report(RunMode::compress, 100, 112, 0), "in 100 out 112 (-12%)\nelapsed time 0 msec\n");
    EXPECT_EQ(format_report(RunMode::compress, 0, 12, 0), "in 0 out 12 (0%)\nelapsed time 0 msec\n");
    // Counts past 2^31 and products past 2^32 print true.
    EXPECT_EQ(format_report(RunMode::expand, 2'000'000'000, 2'684'354'560, 65934),
              "in 2000000000 out 2684354560 (25%)\nelapsed time 65934 msec\n"
              "working at 30333363 bytes/sec in, 40712751 bytes/sec out\n");
}

TEST(Report, TicksAdvanceAt18Point2PerSecond)
{
    uint64_t first = read_ticks();
    uint64_t second = read_ticks();
    EXPECT_LE(second - first, 1u);
}

namespace {

int64_t fake_clock_us;
int64_t read_fake_clock()
{
    return fake_clock_us;
}

// The report printed after a run of `run_us` microseconds that started at `start_us` on the clock.
std::string report_after(int64_t start_us, int64_t run_us, int64_t bytes_in, int64_t bytes_out)
{
    MonotonicClock saved = monotonic_clock;
    monotonic_clock = read_fake_clock;
    fake_clock_us = start_us;
    uint64_t start_ticks = read_ticks();
    fake_clock_us = start_us + run_us;
    FILE* stream = std::tmpfile();
    print_report(stream, RunMode::compress, start_ticks, RunCounters{bytes_in, bytes_out});
    monotonic_clock = saved;
    std::rewind(stream);
    char text[512] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, stream);
    std::fclose(stream);
    return std::string(text, n);
}

} // namespace

// Through the clock that the run reads: a long run reports its true time and throughput, in the
// same form as a short one, wherever the clock stands when it starts.
TEST(Report, LongRunsReportTheirTrueTime)
{
    struct Case {
        int64_t start_us, run_us, bytes_in, bytes_out;
        std::string report;
    };
    const Case cases[] = {
        {0, 0, 100, 28, "in 100 out 28 (72%)\nelapsed time 0 msec\n"},
        {3'600'824'176, 55'000, 100, 28, // one tick, from 65535 to 65536
         "in 100 out 28 (72%)\nelapsed time 54 msec\nworking at 1851 bytes/sec in, 518 bytes/sec out\n"},
        // A 4 GiB file on slow storage: 4000 s. A 16-bit count of ticks would have wrapped to
        // 7264 ticks and said 399120 msec.
        {1'000'000'000, 4'000'000'000, 4'294'967'295, 2'147'483'660,
         "in 4294967295 out 2147483660 (49%)\nelapsed time 4000000 msec\n"
         "working at 1073741 bytes/sec in, 536870 bytes/sec out\n"},
        // 30 hours, started after a year of uptime.
        {31'536'000'000'000, 108'000'000'000, 4'294'967'295, 12,
         "in 4294967295 out 12 (99%)\nelapsed time 108000000 msec\n"
         "working at 39768 bytes/sec in, 0 bytes/sec out\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(report_after(c.start_us, c.run_us, c.bytes_in, c.bytes_out), c.report) << c.run_us;
}
