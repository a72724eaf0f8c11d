// libqz's calls at once on separate objects, through qz.h alone: threads that each compress on
// several threads of their own (from a buffer and over file descriptors), expand through the
// buffer call, through a streaming expander of their own and over file descriptors of their own, all at the same time, get what one thread
// alone gets. Run under ThreadSanitizer in CI, where a data race between the calls is a report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

#include "qz.h"

namespace {

#if defined(QZ_THREAD_SANITIZER)
constexpr size_t INPUT_NBYTES = 600 << 10; // still several segments of the threaded compressor
#else
constexpr size_t INPUT_NBYTES = 3 << 20;
#endif
constexpr int CALLERS = 4;

std::vector<uint8_t> make_text(size_t nbytes, uint32_t seed)
{
    static const char* words[] = {"segment ", "thread ", "window ", "item ", "copy ", "\n"};
    std::vector<uint8_t> text;
    text.reserve(nbytes);
    uint32_t state = seed;
    while (text.size() < nbytes) {
        state = state * 1103515245u + 12345u;
        for (const char* c = words[(state >> 16) % 6]; *c && text.size() < nbytes; c++)
            text.push_back(static_cast<uint8_t>(*c));
    }
    return text;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& input, unsigned threads)
{
    std::vector<uint8_t> file(qz_compress_bound(input.size()));
    size_t nbytes = 0;
    EXPECT_EQ(qz_compress(input.data(), input.size(), file.data(), file.size(), &nbytes, threads), QZ_OK);
    file.resize(nbytes);
    return file;
}

std::vector<uint8_t> expand_streaming(const std::vector<uint8_t>& file)
{
    qz_expander* ex = qz_expander_create();
    std::vector<uint8_t> out;
    uint8_t room[5000];
    size_t at = 0;
    while (at < file.size()) {
        size_t taken = std::min<size_t>(3001, file.size() - at), written = sizeof room;
        EXPECT_EQ(qz_expander_feed(ex, file.data() + at, &taken, room, &written), QZ_OK);
        out.insert(out.end(), room, room + written);
        at += taken;
    }
    size_t written = sizeof room;
    EXPECT_EQ(qz_expander_finish(ex, room, &written), QZ_OK);
    out.insert(out.end(), room, room + written);
    qz_expander_free(ex);
    return out;
}

// The compressed file through a pipe of this thread's own: qz_expand_fd reads one end while a
// helper thread writes the other, into a temporary file read back afterwards.
std::vector<uint8_t> expand_over_descriptors(const std::vector<uint8_t>& file)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < file.size();) {
            ssize_t n = write(ends[1], file.data() + at, file.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        close(ends[1]);
    });
    FILE* out = std::tmpfile();
    qz_fd_result result;
    EXPECT_EQ(qz_expand_fd(ends[0], fileno(out), &result), QZ_OK);
    writer.join();
    close(ends[0]);
    std::vector<uint8_t> back(result.bytes_out);
    EXPECT_EQ(pread(fileno(out), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    std::fclose(out);
    return back;
}

// The input compressed from a temporary file of this thread's own into another on 3 threads,
// the header after the items; the compressed file read back.
std::vector<uint8_t> compress_over_descriptors(const std::vector<uint8_t>& input)
{
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    EXPECT_EQ(pwrite(fileno(in), input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
    qz_fd_result result;
    EXPECT_EQ(qz_compress_fd(fileno(in), fileno(out), 3, &result), QZ_OK);
    std::vector<uint8_t> file(result.bytes_out);
    EXPECT_EQ(pread(fileno(out), file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    std::fclose(in);
    std::fclose(out);
    return file;
}

TEST(LibraryThreads, CallsAtOnceOnSeparateObjectsGetWhatOneThreadGets)
{
    std::vector<std::vector<uint8_t>> inputs, files;
    for (int i = 0; i < CALLERS; i++) {
        inputs.push_back(make_text(INPUT_NBYTES + i * 1000, 17 + i));
        files.push_back(compress(inputs.back(), 1));
    }
    std::vector<std::thread> callers;
    std::vector<int> passed(CALLERS, 0); // each written by its own caller, read after the joins
    for (int i = 0; i < CALLERS; i++) {
        callers.emplace_back([&, i] {
            const std::vector<uint8_t>& input = inputs[i];
            bool same = compress(input, 3) == files[i] && compress_over_descriptors(input) == files[i];
            std::vector<uint8_t> back(input.size());
            size_t nbytes = 0;
            same = same && qz_expand(files[i].data(), files[i].size(), back.data(), back.size(), &nbytes) == QZ_OK &&
                   back == input;
            same = same && expand_streaming(files[i]) == input;
            same = same && expand_over_descriptors(files[i]) == input;
            passed[i] = same;
        });
    }
    for (std::thread& t : callers)
        t.join();
    for (int i = 0; i < CALLERS; i++)
        EXPECT_TRUE(passed[i]) << "caller " << i;
}

} // namespace
