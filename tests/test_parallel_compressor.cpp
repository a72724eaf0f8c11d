// The threaded compressor against the single-threaded one: the item stream is a function of the
// input alone, so every plan (threads, segment length) must give the same bytes, the same counts
// and the CRC of the bytes read. The inputs are the ones that make segment parses meet late or
// never (every position a 16-byte match), runs inside other data, lengths around a segment, and
// many short random inputs with segments of a few hundred bytes, so that a link, a stream that
// gives up and is resumed, and the end of the input fall in every place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "codec/fast_compressor.h"
#include "codec/parallel_compressor.h"
#include "codec/reference/reference_compressor.h"
#include "generated_inputs.h"
#include "test_support.h"

namespace {

// Under ThreadSanitizer everything runs 5 to 15 times slower: the same cases, smaller.
#if defined(QZ_THREAD_SANITIZER)
constexpr size_t SCALE_DOWN = 8;
#else
constexpr size_t SCALE_DOWN = 1;
#endif

FILE* file_holding(const Bytes& data)
{
    FILE* stream = std::tmpfile();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), stream);
    std::rewind(stream);
    return stream;
}

Bytes contents(FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    Bytes out;
    uint8_t block[1 << 16];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0)
        out.insert(out.end(), block, block + got);
    return out;
}

struct PlannedRun {
    Bytes output;
    StreamResult result;
};

PlannedRun compress_planned(const Bytes& input, const ParallelPlan& plan)
{
    FILE* in = file_holding(input);
    FILE* out = std::tmpfile();
    PlannedRun run;
    run.result = compress_stream_planned(in, out, plan);
    run.output = contents(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

int machine_threads()
{
    return std::max(2, usable_cpus());
}

// Every plan of `plans` against compress_stream; on a difference, says where the streams part.
void expect_same_as_one_thread(const Bytes& input, const std::vector<ParallelPlan>& plans, const std::string& label)
{
    CodecRun single = run_codec(compress_stream, input);
    for (const ParallelPlan& plan : plans) {
        PlannedRun threaded = compress_planned(input, plan);
        std::string where = label + " (" + std::to_string(input.size()) + " bytes), " + std::to_string(plan.threads) +
                            " threads, segments of " + std::to_string(plan.segment_nbytes);
        const Bytes& got = threaded.output;
        size_t common = std::min(got.size(), single.output.size());
        size_t at = std::mismatch(got.begin(), got.begin() + common, single.output.begin()).first - got.begin();
        if (at < common || got.size() != single.output.size()) {
            ADD_FAILURE() << where << ": item streams differ at item byte " << at << " of " << single.output.size()
                          << " (threaded: " << got.size() << ")";
            continue;
        }
        EXPECT_EQ(threaded.result.bytes_in, single.bytes_in) << where;
        EXPECT_EQ(threaded.result.bytes_out, single.bytes_out) << where;
        EXPECT_EQ(threaded.result.crc, single.crc) << where;
        EXPECT_EQ(threaded.result.read_error, 0) << where;
        EXPECT_EQ(threaded.result.write_error, 0) << where;
    }
}

std::vector<ParallelPlan> plans_for(std::initializer_list<int64_t> segment_sizes)
{
    std::vector<ParallelPlan> plans;
    for (int threads : {2, 3, 4, 8, machine_threads()})
        for (int64_t segment : segment_sizes)
            plans.push_back({threads, segment});
    return plans;
}

} // namespace

TEST(ParallelPlan, ThreadsFollowTheSegmentsAndTheCpus)
{
    struct Case {
        int64_t nbytes;
        int cpus;
        int threads;
        int64_t segment;
    };
    const Case cases[] = {
        {0, 15, 1, 64 << 10},                 // nothing to share out
        {60'000, 15, 1, 64 << 10},            // one segment
        {(256 << 10) - 1, 15, 1, 128 << 10},  // too little for a second thread to pay for itself
        {256 << 10, 15, 2, 64 << 10},         // two threads, two segments each
        {(384 << 10) + 1, 15, 3, 64 << 10},   // a thread for every 128 KiB
        {1 << 20, 15, 8, 64 << 10},
        {2 << 20, 15, 15, 72 << 10},          // two segments a thread: 2 MiB / 30, rounded up to 4 KiB
        {2 << 20, 1, 1, 256 << 10},           // one CPU: today's compressor
        {100 << 20, 15, 15, 256 << 10},       // large: 256 KiB
        {100 << 20, 2, 2, 256 << 10},
    };
    for (const Case& c : cases) {
        ParallelPlan plan = plan_compression(c.nbytes, c.cpus);
        EXPECT_EQ(plan.threads, c.threads) << c.nbytes << " bytes on " << c.cpus << " CPUs";
        EXPECT_EQ(plan.segment_nbytes, c.segment) << c.nbytes << " bytes on " << c.cpus << " CPUs";
    }
    EXPECT_GE(usable_cpus(), 1);
}

// Every position has a 16-byte match: a parse started at a segment boundary steps by 16 on another
// residue than the true one and shares no boundary with it, so the true stream parses it all.
TEST(ParallelCompressor, InputsWhoseSegmentParsesNeverMeet)
{
    std::mt19937 rng(4080);
    const size_t n = 300'000 / SCALE_DOWN;
    expect_same_as_one_thread(Bytes(n, 'a'), plans_for({300, 4096, 64 << 10}), "one byte repeated");
    for (size_t period : {2, 3, 16, 17, 4080, 4096})
        expect_same_as_one_thread(repeated({}, random_bytes(rng, period), n), plans_for({300, 4096, 64 << 10}),
                                  "period " + std::to_string(period));
    expect_same_as_one_thread(repeated(random_bytes(rng, 7), random_bytes(rng, 4080), n),
                              plans_for({300, 4096, 64 << 10}), "a 4080-byte period after a 7-byte prefix");
}

TEST(ParallelCompressor, LongRunsInsideOtherData)
{
    std::mt19937 rng(17);
    Bytes input;
    for (size_t part = 0; part < 12 / SCALE_DOWN + 2; part++) {
        Bytes text = vocabulary_words(rng, 5000 + rng() % 30'000);
        input.insert(input.end(), text.begin(), text.end());
        input.insert(input.end(), 1000 + rng() % 70'000, static_cast<uint8_t>(rng()));
        Bytes noise = random_bytes(rng, rng() % 9000);
        input.insert(input.end(), noise.begin(), noise.end());
    }
    expect_same_as_one_thread(input, plans_for({300, 1000, 4096, 64 << 10}), "runs among words and noise");
}

// The end of the input in the first bytes of a segment, at its end, and in the bytes kept after it.
TEST(ParallelCompressor, LengthsAroundASegment)
{
    std::mt19937 rng(256);
    for (int64_t segment : {int64_t{300}, int64_t{4096}, SCALE_DOWN > 1 ? int64_t{8192} : int64_t{64 << 10}})
        for (int64_t k : {2, 3, 5})
            for (int64_t delta : {-1, 0, 1, 15, 16, 17, 63, 64, 65}) {
                size_t n = static_cast<size_t>(k * segment + delta);
                Bytes input = vocabulary_words(rng, n);
                for (size_t i = 0; i < n; i += 1 + rng() % 50)
                    input[i] = static_cast<uint8_t>(rng());
                expect_same_as_one_thread(input, {{2, segment}, {3, segment}, {8, segment}},
                                          "k * segment + " + std::to_string(delta));
            }
}

TEST(ParallelCompressor, ThousandsOfShortRandomInputs)
{
    std::mt19937 rng(99);
    for (size_t round = 0; round < 2000 / SCALE_DOWN; round++) {
        size_t n = rng() % 6000;
        int letters = 1 + static_cast<int>(rng() % 6);
        Bytes input = round % 3 == 0 ? vocabulary_words(rng, n) : random_over(rng, n, std::string("abcdef", static_cast<size_t>(letters)));
        int64_t segment = 256 + rng() % 1500;
        int threads = 2 + static_cast<int>(rng() % 7);
        expect_same_as_one_thread(input, {{threads, segment}}, "short input " + std::to_string(round));
        if (HasFailure())
            return;
    }
}

TEST(ParallelCompressor, MatchesTheStepByStepReference)
{
    std::mt19937 rng(5);
    for (size_t round = 0; round < 40 / SCALE_DOWN; round++) {
        Bytes input = round % 2 ? vocabulary_words(rng, 20'000) : random_over(rng, 20'000, "abc");
        CodecRun reference = run_codec(compress_stream_reference, input);
        PlannedRun threaded = compress_planned(input, {4, 700});
        ASSERT_EQ(threaded.output, reference.output) << "round " << round;
    }
}

TEST(ParallelCompressor, CorpusFiles)
{
    std::vector<std::string> files = corpus_files();
    if (files.empty())
        GTEST_SKIP() << "corpus folder " QZ_CORPUS_DIR " not found (CMake setting QZ_CORPUS_DIR); skipping";
    if (SCALE_DOWN > 1)
        GTEST_SKIP() << "the corpus is too large for this build; the other cases run";
    for (const std::string& path : files) {
        Bytes input = read_file(path);
        ParallelPlan planned = plan_compression(static_cast<int64_t>(input.size()), machine_threads());
        expect_same_as_one_thread(input, {planned, {2, 256 << 10}, {4, 16 << 10}, {machine_threads(), 3000}}, path);
    }
}

// A failed write ends the run with its errno, every thread joined; so does a read that fails.
TEST(ParallelCompressor, ReadWriteAndMemoryErrors)
{
    std::mt19937 rng(3);
    Bytes input = vocabulary_words(rng, (1 << 20) / SCALE_DOWN);
    FILE* in = file_holding(input);
    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    StreamResult result = compress_stream_planned(in, full, {4, 4096});
    EXPECT_EQ(result.write_error, ENOSPC);
    EXPECT_EQ(result.read_error, 0);
    std::fclose(full);
    std::fclose(in);

    // A pipe cannot be read with pread.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* pipe_in = fdopen(fds[0], "rb");
    FILE* out = std::tmpfile();
    result = compress_stream_planned(pipe_in, out, {4, 4096});
    EXPECT_EQ(result.read_error, ESPIPE);
    std::fclose(pipe_in);
    close(fds[1]);
    std::fclose(out);

    // A worker that cannot get room for its items (as when memory runs out) stops the run with
    // ENOMEM once every thread is joined; what was written is a true start of the items.
    const Bytes whole = compress_planned(input, {4, 4096}).output;
    for (int64_t rooms : {1, 2, 5}) {
        PlannedRun stopped = compress_planned(input, {4, 4096, rooms});
        EXPECT_EQ(stopped.result.memory_error, ENOMEM) << rooms << " rooms";
        EXPECT_EQ(stopped.result.read_error, 0);
        EXPECT_EQ(stopped.result.write_error, 0);
        EXPECT_EQ(stopped.result.bytes_out, static_cast<int64_t>(stopped.output.size()));
        ASSERT_LT(stopped.output.size(), whole.size()) << rooms << " rooms";
        EXPECT_TRUE(std::equal(stopped.output.begin(), stopped.output.end(), whole.begin())) << rooms << " rooms";
    }
}

namespace {

// Runs build/qz on `cpus` CPUs (the first ones of the mask) with standard output to a file; waits
// for it. Returns the exit status.
int run_qz_on_cpus(int cpus, const std::string& input, const std::string& output, const std::string& stdout_path)
{
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t allowed, chosen;
        CPU_ZERO(&chosen);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; cpu++)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &chosen);
                    taken++;
                }
            sched_setaffinity(0, sizeof chosen, &chosen);
        }
        if (!std::freopen(stdout_path.c_str(), "w", stdout))
            _exit(126);
        execl(QZ_BINARY, QZ_BINARY, input.c_str(), output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The report without its elapsed time and throughput, which differ from run to run.
std::string report_without_times(const std::string& path)
{
    Bytes text = read_file(path);
    std::string kept, line;
    for (uint8_t c : text) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            if (line.find("elapsed") == std::string::npos && line.find("working at") == std::string::npos)
                kept += line;
            line.clear();
        }
    }
    return kept + line;
}

} // namespace

// The binary on one CPU, two and all of them writes the same file and says the same, for a file
// of many segments.
TEST(ParallelCompressorBinary, OutputDoesNotDependOnTheCpus)
{
    ScratchDir dir;
    std::mt19937 rng(11);
    Bytes input = vocabulary_words(rng, (3 << 20) / SCALE_DOWN);
    for (size_t i = 0; i < input.size(); i += 1 + rng() % 300)
        input[i] = static_cast<uint8_t>(rng());
    write_file(dir.path("in"), input);
    ASSERT_EQ(run_qz_on_cpus(1, dir.path("in"), dir.path("one.qz"), dir.path("one.txt")), 0);
    for (int cpus : {2, machine_threads()}) {
        std::string name = std::to_string(cpus);
        ASSERT_EQ(run_qz_on_cpus(cpus, dir.path("in"), dir.path(name + ".qz"), dir.path(name + ".txt")), 0);
        EXPECT_EQ(read_file(dir.path(name + ".qz")), read_file(dir.path("one.qz"))) << cpus << " CPUs";
        EXPECT_EQ(report_without_times(dir.path(name + ".txt")), report_without_times(dir.path("one.txt")));
    }
}

// A signal in the middle of a threaded compression removes the partial file and ends the run as
// the signal would: the handler runs on the thread that writes, and every worker ends with the
// process.
TEST(ParallelCompressorBinary, SignalsRemoveThePartialFile)
{
    ScratchDir dir;
    write_file(dir.path("zeros"), {});
    ASSERT_EQ(truncate(dir.path("zeros").c_str(), 3LL << 30), 0); // sparse, seconds to compress
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        std::string output = dir.path("zeros.qz");
        const auto before = sizes_in(dir.path(""));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!std::freopen("/dev/null", "w", stdout))
                _exit(126);
            // qz keeps a signal that its parent ignores ignored, and a shell starts a background
            // job with SIGINT ignored: the test asks for the dispositions it tests.
            for (int s : {SIGINT, SIGTERM, SIGHUP})
                signal(s, SIG_DFL);
            execl(QZ_BINARY, QZ_BINARY, dir.path("zeros").c_str(), output.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        wait_for_writing(dir.path(""), before, 1000);
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the compression ended before signal " << signal_number;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_FALSE(file_exists(output)) << "signal " << signal_number;
        EXPECT_EQ(sizes_in(dir.path("")), before) << "a file was left behind, signal " << signal_number;
    }
}
