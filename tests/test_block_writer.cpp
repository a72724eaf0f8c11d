// The expander's writer: blocks written on a thread of its own while the caller fills the next,
// in order, with the CRC of exactly what the output took. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "codec/block_writer.h"
#include "format/crc16.h"
#include "test_support.h"

namespace {

// Fills a ring of max_queued + 1 buffers one after another, as the expander does, handing each
// over with write_block_async and the last bytes with write_block_now. Each buffer is refilled
// as soon as the writer has let go of it, so a writer that read a buffer after giving it back
// would put the new bytes on the output in place of the old ones.
Bytes write_through(const WriterPlan& plan, size_t block_count, StreamResult& result)
{
    MemoryOutput out = open_memory_output();
    BlockWriter writer;
    start_writes(writer, out.stream, plan);
    std::vector<Bytes> ring(static_cast<size_t>(plan.max_queued) + 1);
    Bytes expected;
    for (size_t block = 0; block < block_count; block++) {
        Bytes& buffer = ring[block % ring.size()];
        buffer.assign(1000 + block * 37 % 3000, 0);
        for (size_t k = 0; k < buffer.size(); k++)
            buffer[k] = static_cast<uint8_t>(block * 31 + k * 7);
        expected.insert(expected.end(), buffer.begin(), buffer.end());
        EXPECT_EQ(write_block_async(writer, buffer.data(), buffer.size()), 0);
    }
    const Bytes last = bytes_of("the last bytes");
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(write_block_now(writer, last.data(), last.size()), 0);
    finish_writes(writer, result);
    finish_writes(writer, result); // a second call changes nothing
    Bytes written = take_output(&out);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    return written;
}

} // namespace

TEST(BlockWriter, WritesEveryBlockInOrderWithItsCrc)
{
    struct Case {
        const char* what;
        WriterPlan plan;
    };
    const Case cases[] = {
        {"no thread", {3, 0, false}},
        {"a thread from the first block, one block held", {1, 0, true}},
        {"a thread from the first block, three held", {3, 0, true}},
        {"a thread from the first block, the most held", {WRITER_MAX_QUEUED - 1, 0, true}},
        {"a thread after 40 KB written by the caller", {7, 40'000, true}},
    };
    for (const Case& c : cases) {
        StreamResult result;
        Bytes written = write_through(c.plan, 200, result);
        EXPECT_EQ(result.bytes_out, static_cast<int64_t>(written.size())) << c.what;
        EXPECT_EQ(result.crc, crc16_of(written)) << c.what;
        EXPECT_EQ(result.write_error, 0) << c.what;
    }
}

// A full disk: the first failed write stops all writing, every later call reports it, and the
// counts and the CRC cover only what the output took (nothing, here).
TEST(BlockWriter, AFailedWriteStopsTheRest)
{
    FILE* full = std::fopen("/dev/full", "wb");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    setvbuf(full, nullptr, _IONBF, 0); // each write reaches the device at once
    for (bool use_thread : {false, true}) {
        BlockWriter writer;
        start_writes(writer, full, WriterPlan{3, 0, use_thread});
        Bytes block(5000, 0x61);
        int error = 0;
        for (int i = 0; i < 20 && error == 0; i++)
            error = write_block_async(writer, block.data(), block.size());
        if (error == 0)
            error = write_block_now(writer, block.data(), block.size());
        EXPECT_EQ(error, ENOSPC) << use_thread;
        EXPECT_EQ(write_block_now(writer, block.data(), block.size()), ENOSPC) << use_thread;
        StreamResult result;
        finish_writes(writer, result);
        EXPECT_EQ(result.write_error, ENOSPC) << use_thread;
        EXPECT_EQ(result.bytes_out, 0) << use_thread;
        EXPECT_EQ(result.crc, 0) << use_thread;
    }
    std::fclose(full);
}
