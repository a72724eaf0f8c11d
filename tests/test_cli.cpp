// The real binary, end to end: files on disk, exact standard output and standard error, status.
// The faults (unusable inputs and outputs, full disks, damaged files) have their table in
// test_faults.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "format/file_header.h"
#include "test_support.h"

namespace {

const std::string USAGE =
    "\nusage:\tqz file compressed_file\n\tqz file [expanded_file]\n\n"
    "\ttype of 'file' is detected automatically\n\tconsole is default 'expanded_file'\n";
const std::string LENGTH_ERROR = "\nlenght-error by uncompressing file !\n";
const std::string CRC_ERROR = "\nCRC-error by uncompressing file !\n";

// 100 bytes 'a' compressed: the header, then 00 61, six copies of 16 and a copy of 3.
const std::string HUNDRED_A =
    "4C 5A 46 47 17 57 00 00 00 64 D7 48 00 61 F0 00 F0 00 F0 00 F0 00 F0 00 F0 00 20 00";

// A report whose elapsed time may be any value, and whose throughput line comes only with a
// non-zero time.
std::string report_pattern(const std::string& counts)
{
    return counts + "\nelapsed time ([0-9]+) msec\n(working at [0-9]+ bytes/sec in, [0-9]+ bytes/sec out\n)?";
}

void expect_report(const std::string& text, const std::string& counts)
{
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, std::regex(report_pattern(counts)))) << text;
    EXPECT_EQ(match[1] == "0", !match[2].matched) << text;
}

Bytes header_and(const std::string& size_crc_hex, const std::string& items_hex)
{
    return hex_bytes("4C 5A 46 47 17 57 " + size_crc_hex + " " + items_hex);
}

} // namespace

TEST(Cli, NoArgumentsPrintsUsageAndCreatesNothing)
{
    ScratchDir dir;
    std::filesystem::current_path(dir.path(""));
    QzRun run = run_qz_binary({});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, USAGE);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("")));
}

TEST(Cli, PlainFileWithoutOutputNamePrintsUsage)
{
    ScratchDir dir;
    write_file(dir.path("plain"), bytes_of("hello"));
    QzRun run = run_qz_binary({dir.path("plain")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, USAGE);
}

TEST(Cli, CompressesHundredBytesIntoTheKnownFile)
{
    ScratchDir dir;
    write_file(dir.path("a"), Bytes(100, 'a'));
    QzRun run = run_qz_binary({dir.path("a"), dir.path("a.qz"), "ignored", "arguments"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(hex_of(read_file(dir.path("a.qz"))), HUNDRED_A);
    expect_report(run.out, "\norg-size: 100  org-crc: 55112\n\ncompressing .....\nin 100 out 28 \\(72%\\)");
}

TEST(Cli, ExpandsToNamedFileWithSizeLinesAndReport)
{
    ScratchDir dir;
    write_file(dir.path("a.qz"), hex_bytes(HUNDRED_A));
    QzRun run = run_qz_binary({dir.path("a.qz"), dir.path("a"), "ignored"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir.path("a")), Bytes(100, 'a'));
    expect_report(run.out, "\nexpanding .......\norg-size: 100  org-crc: 55112\nout-size: 100  out-crc: 55112\n"
                           "in 28 out 100 \\(72%\\)");
}

TEST(Cli, ExpandsToStandardOutputBetweenTheLines)
{
    ScratchDir dir;
    write_file(dir.path("a.qz"), hex_bytes(HUNDRED_A));
    QzRun run = run_qz_binary({dir.path("a.qz")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_report(run.out, "\nexpanding .......\n" + std::string(100, 'a') +
                               "org-size: 100  org-crc: 55112\nout-size: 100  out-crc: 55112\nin 28 out 100 \\(72%\\)");
}

TEST(Cli, EmptyAndShortFilesAreCompressed)
{
    ScratchDir dir;
    write_file(dir.path("empty"), {});
    QzRun run = run_qz_binary({dir.path("empty"), dir.path("empty.qz")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(hex_of(read_file(dir.path("empty.qz"))), "4C 5A 46 47 17 57 00 00 00 00 00 00");
    expect_report(run.out, "\norg-size: 0  org-crc: 0\n\ncompressing .....\nin 0 out 12 \\(0%\\)");

    for (const char* start : {"4C 5A 46 47 17", "4C 5A 46 47 17 0A 00 00 00 00 00 00"}) {
        write_file(dir.path("almost"), hex_bytes(start));
        run = run_qz_binary({dir.path("almost"), dir.path("almost.qz")});
        EXPECT_EQ(run.status, 0) << start;
        EXPECT_NE(run.out.find("\ncompressing .....\n"), std::string::npos) << start;
        Bytes compressed = read_file(dir.path("almost.qz"));
        ASSERT_GE(compressed.size(), HEADER_SIZE);
        EXPECT_EQ(expand_bytes(Bytes(compressed.begin() + HEADER_SIZE, compressed.end())).output, hex_bytes(start));
    }

    // The header alone expands to nothing, with both checks passing.
    run = run_qz_binary({dir.path("empty.qz"), dir.path("empty.out")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir.path("empty.out")), Bytes{});
    expect_report(run.out, "\nexpanding .......\norg-size: 0  org-crc: 0\nout-size: 0  out-crc: 0\nin 12 out 0 \\(0%\\)");
}

// Damaged files, to a named file and to standard output alike: both size lines, then one error.
TEST(Cli, DamagedFilesReportLengthOrCrcError)
{
    struct Case {
        const char* what;
        Bytes file;
        std::string size_lines;
        std::string error;
    };
    const Case cases[] = {
        // 01 61 62 40 01 gives "abababa": 7 bytes, CRC 25984.
        {"right", header_and("00 00 00 07 65 80", "01 61 62 40 01"),
         "org-size: 7  org-crc: 25984\nout-size: 7  out-crc: 25984\n", ""},
        {"wrong size", header_and("00 00 00 08 65 80", "01 61 62 40 01"),
         "org-size: 8  org-crc: 25984\nout-size: 7  out-crc: 25984\n", LENGTH_ERROR},
        {"wrong size and CRC", header_and("00 00 00 06 12 34", "01 61 62 40 01"),
         "org-size: 6  org-crc: 4660\nout-size: 7  out-crc: 25984\n", LENGTH_ERROR},
        {"wrong CRC", header_and("00 00 00 07 65 81", "01 61 62 40 01"),
         "org-size: 7  org-crc: 25985\nout-size: 7  out-crc: 25984\n", CRC_ERROR},
        {"cut literal run", header_and("00 00 00 06 00 00", "05 61 62"),
         "org-size: 6  org-crc: 0\nout-size: 6  out-crc: 56872\n", CRC_ERROR},
    };
    ASSERT_EQ(crc16_of(bytes_of("abababa")), 25984);
    ASSERT_EQ(crc16_of(hex_bytes("61 62 FF FF FF FF")), 56872);
    ScratchDir dir;
    for (const Case& c : cases) {
        write_file(dir.path("in.qz"), c.file);
        for (bool to_stdout : {false, true}) {
            std::vector<std::string> args = {dir.path("in.qz")};
            if (!to_stdout)
                args.push_back(dir.path("out"));
            QzRun run = run_qz_binary(args);
            std::string label = std::string(c.what) + (to_stdout ? " to standard output" : " to a file");
            EXPECT_EQ(run.err, c.error) << label;
            EXPECT_EQ(run.status, c.error.empty() ? 0 : 1) << label;
            std::string expanded = to_stdout ? (c.what[0] == 'c' ? "ab\xFF\xFF\xFF\xFF" : "abababa") : "";
            std::string lines = "\nexpanding .......\n" + expanded + c.size_lines;
            if (c.error.empty())
                expect_report(run.out, lines + "in 17 out 7 \\(-142%\\)");
            else
                EXPECT_EQ(run.out, lines) << label;
        }
    }
}

TEST(Cli, CorpusFileRoundTripsThroughTheBinary)
{
    std::vector<std::string> files = corpus_files();
    if (files.empty())
        GTEST_SKIP() << "corpus folder " QZ_CORPUS_DIR " not found (CMake setting QZ_CORPUS_DIR); skipping";
    ScratchDir dir;
    const std::string& original = files.front();
    QzRun run = run_qz_binary({original, dir.path("c.qz")});
    ASSERT_EQ(run.status, 0) << run.err;
    run = run_qz_binary({dir.path("c.qz"), dir.path("c")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(dir.path("c")) == read_file(original));
}

// Interrupted while compressing, qz removes its partial compressed file and ends by the signal.
TEST(Cli, InterruptedCompressionLeavesNoPartialFile)
{
    ScratchDir dir;
    write_file(dir.path("zeros"), {});
    ASSERT_EQ(truncate(dir.path("zeros").c_str(), 3LL << 30), 0); // sparse, seconds to compress
    std::string output = dir.path("zeros.qz");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execl(QZ_BINARY, QZ_BINARY, dir.path("zeros").c_str(), output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until items have reached the file, so the run is well inside the compression.
    struct stat info;
    for (int waited_ms = 0; waited_ms < 20'000; waited_ms += 1) {
        if (stat(output.c_str(), &info) == 0 && info.st_size > static_cast<off_t>(HEADER_SIZE))
            break;
        usleep(1000);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the compression ended before the signal came";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(file_exists(output));
}
