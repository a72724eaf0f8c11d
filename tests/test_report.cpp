#include <gtest/gtest.h>

#include "app/report.h"

TEST(Report, ElapsedMillisecondsFromTicks)
{
    struct Case {
        uint16_t start, end;
        uint64_t ms;
    };
    const Case cases[] = {
        {100, 100, 0}, {100, 101, 54}, {0, 18, 989}, {0, 91, 5000}, {0, 182, 10000},
        {0, 1200, 65934},       // about 66 seconds, not cut to 16 bits
        {65535, 0, 54},         // one tick across the wrap
        {65000, 664, 65934},    // 1200 ticks across the wrap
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
    uint16_t first = read_ticks();
    uint16_t second = read_ticks();
    EXPECT_LE(static_cast<uint16_t>(second - first), 1);
}
