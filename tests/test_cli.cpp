// The real binary, end to end: files on disk, exact standard output and standard error, status.
// The faults (unusable inputs and outputs, full disks, damaged files) have their table in
// test_faults.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The first CPU of `cpus` alone: qz started with that affinity compresses on one thread.
cpu_set_t first_cpu_of(const cpu_set_t& cpus)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; CPU_COUNT(&one) == 0; cpu++)
        if (CPU_ISSET(cpu, &cpus))
            CPU_SET(cpu, &one);
    return one;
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

// Standard output carries the expanded data alone, and the texts come on standard error in the
// same order; written into one file, as on a console, the two make what standard output alone
// used to show.
TEST(Cli, ExpandsToStandardOutputWithTheTextsOnStandardError)
{
    ScratchDir dir;
    write_file(dir.path("a.qz"), hex_bytes(HUNDRED_A));
    write_file(dir.path("a"), Bytes(100, 'a'));
    QzRun run = run_qz_binary({dir.path("a.qz")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(100, 'a'));
    expect_report(run.err, "\nexpanding .......\norg-size: 100  org-crc: 55112\nout-size: 100  out-crc: 55112\n"
                           "in 28 out 100 \\(72%\\)");

    // The shell's own redirections and pipes: `qz a.qz > f` and `qz a.qz | cmp - a`.
    std::string qz = QZ_BINARY;
    std::string redirected = "cd " + dir.path("") + " && " + qz + " a.qz > f 2> texts && cmp f a";
    EXPECT_EQ(std::system(redirected.c_str()), 0) << redirected;
    std::string piped = "cd " + dir.path("") + " && " + qz + " a.qz 2> texts | cmp - a";
    EXPECT_EQ(std::system(piped.c_str()), 0) << piped;

    std::string console = "cd " + dir.path("") + " && " + qz + " a.qz > both 2>&1";
    ASSERT_EQ(std::system(console.c_str()), 0) << console;
    Bytes both = read_file(dir.path("both"));
    expect_report(std::string(both.begin(), both.end()),
                  "\nexpanding .......\n" + std::string(100, 'a') +
                      "org-size: 100  org-crc: 55112\nout-size: 100  out-crc: 55112\nin 28 out 100 \\(72%\\)");
}

// An output named /dev/stdout is standard output all the same: the file or pipe behind it gets the
// data alone, in both directions, and the texts go to standard error.
TEST(Cli, OutputNamedDevStdoutGetsTheDataAlone)
{
    ScratchDir dir;
    write_file(dir.path("a"), Bytes(100, 'a'));
    write_file(dir.path("a.qz"), hex_bytes(HUNDRED_A));
    struct Row {
        std::string input;
        Bytes data;
        std::string texts;
    } rows[] = {
        {"a", hex_bytes(HUNDRED_A), "\norg-size: 100  org-crc: 55112\n\ncompressing .....\nin 100 out 28 \\(72%\\)"},
        {"a.qz", Bytes(100, 'a'),
         "\nexpanding .......\norg-size: 100  org-crc: 55112\nout-size: 100  out-crc: 55112\nin 28 out 100 \\(72%\\)"},
    };
    for (const Row& row : rows) {
        QzRun run = run_qz_binary({dir.path(row.input), "/dev/stdout"}, dir.path("out"));
        EXPECT_EQ(run.status, 0) << row.input;
        EXPECT_EQ(read_file(dir.path("out")), row.data) << row.input;
        expect_report(run.err, row.texts);
    }
    std::string qz = QZ_BINARY;
    std::string piped = "cd " + dir.path("") + " && " + qz + " a /dev/stdout 2> texts | cmp - a.qz";
    EXPECT_EQ(std::system(piped.c_str()), 0) << piped;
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
            EXPECT_EQ(run.status, c.error.empty() ? 0 : 1) << label;
            // Expanding to standard output, the data is alone there and the texts go with the
            // error on standard error.
            std::string expanded = c.what[0] == 'c' ? "ab\xFF\xFF\xFF\xFF" : "abababa";
            std::string lines = "\nexpanding .......\n" + c.size_lines;
            std::string& texts = to_stdout ? run.err : run.out;
            if (to_stdout)
                EXPECT_EQ(run.out, expanded) << label;
            else
                EXPECT_EQ(run.err, c.error) << label;
            if (c.error.empty())
                expect_report(texts, lines + "in 17 out 7 \\(-142%\\)");
            else
                EXPECT_EQ(texts, lines + (to_stdout ? c.error : "")) << label;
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

// On one CPU an input of up to 64 MiB is read whole, a longer one in blocks; on several CPUs
// threads share the work. All three write the same file, and it expands to the input.
TEST(Cli, OneCpuOrManyWriteTheSameFile)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const cpu_set_t one = first_cpu_of(all);
    // Runs qz with the CPUs of `cpus` (its children inherit the affinity of this thread).
    auto run_on = [&](const cpu_set_t& cpus, const std::vector<std::string>& args) {
        EXPECT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
        QzRun run = run_qz_binary(args);
        EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        return run;
    };

    ScratchDir dir;
    std::mt19937 rng(7);
    Bytes text;
    while (text.size() < (600 << 10)) {
        static const char* words[] = {"copy ", "item ", "window ", "literal ", "run\n", "of ", "the "};
        for (const char* c = words[rng() % 7]; *c; c++)
            text.push_back(static_cast<uint8_t>(*c));
        if (rng() % 5 == 0)
            text.push_back(static_cast<uint8_t>(rng()));
    }
    const std::string small = dir.path("text"), large = dir.path("sparse");
    write_file(small, text);
    // 64 MiB of a hole and the text after it: one byte over the limit of a whole read.
    write_file(large, {});
    int fd = open(large.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t hole = (off_t{64} << 20) + 1 - static_cast<off_t>(text.size());
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), hole), static_cast<ssize_t>(text.size()));
    close(fd);

    for (const std::string& input : {small, large}) {
        QzRun whole_or_blocks = run_on(one, {input, input + ".one.qz"});
        ASSERT_EQ(whole_or_blocks.status, 0) << whole_or_blocks.err;
        QzRun threads = run_on(all, {input, input + ".all.qz"});
        ASSERT_EQ(threads.status, 0) << threads.err;
        EXPECT_TRUE(read_file(input + ".one.qz") == read_file(input + ".all.qz")) << input;
        QzRun back = run_qz_binary({input + ".one.qz", input + ".back"});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(read_file(input + ".back") == read_file(input)) << input;
    }
}

// Interrupted while compressing, qz removes its partial compressed file and ends by the signal.
TEST(Cli, InterruptedCompressionLeavesNoPartialFile)
{
    ScratchDir dir;
    write_file(dir.path("zeros"), {});
    ASSERT_EQ(truncate(dir.path("zeros").c_str(), 3LL << 30), 0); // sparse, seconds to compress
    std::string output = dir.path("zeros.qz");
    const auto before = sizes_in(dir.path(""));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        execl(QZ_BINARY, QZ_BINARY, dir.path("zeros").c_str(), output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until items have reached a file, so the run is well inside the compression.
    wait_for_writing(dir.path(""), before, HEADER_SIZE);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the compression ended before the signal came";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(file_exists(output));
    EXPECT_EQ(sizes_in(dir.path("")), before) << "a file was left behind";
}

namespace {

// A run of the binary under the test's hand: standard input from a pipe that the test writes to
// (or /dev/null), standard output and standard error into files, and the three interrupts with
// the dispositions a parent would leave them (one of them perhaps ignored, as nohup does).
struct ChildSetup {
    std::vector<std::string> args;
    std::string stdout_path = {};
    std::string stderr_path = {};
    bool piped_input = false;
    int ignored_signal = 0;
    std::string tmpdir = {}; // TMPDIR for the child, when not empty
    int stdout_fd = -1;      // standard output as this descriptor instead of stdout_path
    bool as_nobody = false;  // run as user and group 65534 when the test runs as root, so that
                             // file permissions hold for the child
};

struct Child {
    pid_t pid = -1;
    int input = -1; // the write end of the child's standard input, when it is a pipe
};

Child start_qz(const ChildSetup& setup)
{
    int fds[2] = {-1, -1};
    if (setup.piped_input && pipe(fds) != 0)
        return {};
    std::vector<std::string> arg_copies = setup.args;
    std::string binary = QZ_BINARY;
    std::vector<char*> argv = {binary.data()};
    for (std::string& arg : arg_copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = setup.piped_input ? fds[0] : open("/dev/null", O_RDONLY);
        int out = setup.stdout_fd >= 0 ? setup.stdout_fd : open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (setup.piped_input)
            close(fds[1]);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            signal(signal_number, signal_number == setup.ignored_signal ? SIG_IGN : SIG_DFL);
        if (!setup.tmpdir.empty())
            setenv("TMPDIR", setup.tmpdir.c_str(), 1);
        if (setup.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    if (setup.piped_input)
        close(fds[0]);
    return {pid, fds[1]};
}

// The exit status, or 128 + the signal that ended the child; -2 after `limit_ms` (then killed).
int wait_for(pid_t pid, int limit_ms = 60'000)
{
    int status = 0;
    for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) != pid; waited_ms += 1) {
        if (waited_ms > limit_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool still_running(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Writes all of `data` and then `zero_nbytes` zero bytes; stops early when the reader has gone.
void write_all(int fd, const Bytes& data, uint64_t zero_nbytes = 0)
{
    for (size_t at = 0; at < data.size();) {
        ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
    static const Bytes zeros(1 << 20, 0);
    while (zero_nbytes > 0) {
        ssize_t n = write(fd, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), zero_nbytes)));
        if (n <= 0)
            return;
        zero_nbytes -= static_cast<uint64_t>(n);
    }
}

std::string text_of(const std::string& path)
{
    Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// A compressed file as the command writes it.
Bytes compressed_file_of(const Bytes& original)
{
    Bytes file(HEADER_SIZE);
    encode_header({static_cast<uint32_t>(original.size()), crc16_of(original)}, file.data());
    Bytes items = compress_bytes(original).output;
    file.insert(file.end(), items.begin(), items.end());
    return file;
}

mode_t mode_of(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

// A new output takes the permission bits of its input, and an output that exists keeps its own;
// so does the target of a symbolic link named as the output, created when the link dangles. Every
// output gets the input's modification time.
TEST(Cli, NewOutputGetsTheInputsPermissionBits)
{
    struct Case {
        const char* what;
        mode_t input_mode;
        bool expand;
        mode_t existing_mode; // 0: no output there before the run
        mode_t output_mode;
        bool through_dangling_link = false;
    };
    const Case cases[] = {
        {"a secret stays secret", 0600, false, 0, 0600},
        {"an executable", 0755, false, 0, 0755},
        {"an executable expanded", 0755, true, 0, 0755},
        {"group-readable, whatever the umask", 0640, false, 0, 0640},
        {"read-only", 0444, true, 0, 0444},
        {"setuid, setgid and sticky are dropped", 07755, false, 0, 0755},
        {"an existing output keeps its mode", 0600, false, 0664, 0664},
        {"an existing output keeps its mode, expanding", 0755, true, 0600, 0600},
        {"a secret through a dangling link", 0600, false, 0, 0600, true},
        {"a secret expanded through a dangling link", 0600, true, 0, 0600, true},
    };
    ScratchDir dir;
    mode_t saved_umask = umask(077); // a strict umask: it must neither widen nor narrow the bits
    for (const Case& c : cases) {
        std::string input = dir.path("input"), output = dir.path("output"), target = dir.path("target");
        std::filesystem::remove(input);
        std::filesystem::remove(output);
        std::filesystem::remove(target);
        write_file(input, c.expand ? hex_bytes(HUNDRED_A) : Bytes(100, 'a'));
        chmod(input.c_str(), c.input_mode);
        const struct timespec old_time[2] = {{1'000'000'000, 0}, {1'000'000'000, 123'456'789}};
        ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), old_time, 0), 0);
        if (c.existing_mode) {
            // An old file of the kind the run writes: a compressed file, or a plain one.
            write_file(output, c.expand ? bytes_of("old contents") : hex_bytes("4C 5A 46 47 17 57 00 00 00 00 00 00"));
            chmod(output.c_str(), c.existing_mode);
        }
        if (c.through_dangling_link) {
            ASSERT_EQ(symlink("target", output.c_str()), 0);
        }
        QzRun run = run_qz_binary({input, output});
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        const std::string& written = c.through_dangling_link ? target : output;
        EXPECT_EQ(mode_of(written), c.output_mode) << c.what;
        EXPECT_EQ(read_file(written), c.expand ? Bytes(100, 'a') : hex_bytes(HUNDRED_A)) << c.what;
        if (c.through_dangling_link) {
            EXPECT_EQ(std::filesystem::read_symlink(output), "target") << c.what;
        }
        struct stat info;
        ASSERT_EQ(stat(written.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, old_time[1].tv_sec) << c.what;
        EXPECT_EQ(info.st_mtim.tv_nsec, old_time[1].tv_nsec) << c.what;
    }
    umask(saved_umask);
}

// SIGINT, SIGTERM and SIGHUP end a run and take its partial output with them, in both modes; a
// signal that the parent ignored (nohup, a background job) is ignored by qz too, and the run
// completes. Standard output, and an output that is not a regular file, are never removed.
TEST(Cli, InterruptsRemoveThePartialOutputUnlessIgnored)
{
    enum class Output { file, standard_output, link_to_null };
    struct Case {
        const char* what;
        bool expand; // from a pipe, else compressing a large sparse file
        int signal_number;
        bool ignored;
        Output output;
    };
    const Case cases[] = {
        {"compress, SIGINT", false, SIGINT, false, Output::file},
        {"compress, SIGHUP", false, SIGHUP, false, Output::file},
        {"compress under nohup, SIGHUP", false, SIGHUP, true, Output::file},
        {"compress in the background, SIGINT", false, SIGINT, true, Output::file},
        {"expand, SIGTERM", true, SIGTERM, false, Output::file},
        {"expand, SIGINT", true, SIGINT, false, Output::file},
        {"expand, SIGHUP", true, SIGHUP, false, Output::file},
        {"expand under nohup, SIGHUP", true, SIGHUP, true, Output::file},
        {"expand to standard output, SIGTERM", true, SIGTERM, false, Output::standard_output},
        {"expand through a link to /dev/null, SIGTERM", true, SIGTERM, false, Output::link_to_null},
    };
    ScratchDir dir;
    std::string sparse = dir.path("zeros");
    write_file(sparse, {});
    ASSERT_EQ(truncate(sparse.c_str(), 1LL << 30), 0); // seconds to compress, no room on disk
    // 4 MiB of zeros: 512 KiB of copies, of which the first 256 KiB go before the signal.
    const Bytes original(4 << 20, 0);
    const Bytes packed = compressed_file_of(original);
    const size_t before_signal = 256 << 10;
    std::signal(SIGPIPE, SIG_IGN);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output = dir.path("output");
        std::filesystem::remove(output);
        if (c.output == Output::link_to_null) {
            ASSERT_EQ(symlink("/dev/null", output.c_str()), 0);
        }
        std::vector<std::string> args = {c.expand ? "/dev/stdin" : sparse};
        if (c.output != Output::standard_output)
            args.push_back(output);
        ChildSetup setup{.args = args, .stdout_path = dir.path("stdout"), .stderr_path = dir.path("stderr"),
                         .piped_input = c.expand, .ignored_signal = c.ignored ? c.signal_number : 0};
        const auto before = sizes_in(dir.path(""));
        Child child = start_qz(setup);
        ASSERT_GT(child.pid, 0);
        if (c.expand) {
            // The pipe holds 64 KiB, so once this returns the expansion is well into the items.
            write_all(child.input, Bytes(packed.begin(), packed.begin() + before_signal));
        } else {
            ASSERT_TRUE(wait_for_writing(dir.path(""), before, HEADER_SIZE)) << "no items written";
        }
        ASSERT_TRUE(still_running(child.pid)) << "the run ended before the signal came";
        kill(child.pid, c.signal_number);
        if (c.expand) {
            if (c.ignored)
                write_all(child.input, Bytes(packed.begin() + before_signal, packed.end()));
            close(child.input);
        }
        int status = wait_for(child.pid);
        if (c.ignored) {
            EXPECT_EQ(status, 0) << text_of(dir.path("stderr"));
            if (c.expand) {
                EXPECT_TRUE(read_file(output) == original);
            } else {
                QzRun check = run_qz_binary({output, "/dev/null"});
                EXPECT_EQ(check.status, 0) << "the compressed file does not expand: " << check.err;
            }
            continue;
        }
        EXPECT_EQ(status, 128 + c.signal_number);
        struct stat info;
        switch (c.output) {
        case Output::file:
            EXPECT_FALSE(file_exists(output));
            break;
        case Output::standard_output:
            EXPECT_TRUE(file_exists(dir.path("stdout")));
            break;
        case Output::link_to_null:
            EXPECT_EQ(std::filesystem::read_symlink(output), "/dev/null");
            ASSERT_EQ(stat("/dev/null", &info), 0);
            EXPECT_TRUE(S_ISCHR(info.st_mode));
            break;
        }
    }
}

// A file written to at the same size while it is compressed no longer has the CRC that the
// header took of it: the run fails and removes the compressed file.
TEST(Cli, FileChangedWhileCompressedFails)
{
    ScratchDir dir;
    std::string input = dir.path("zeros"), output = dir.path("zeros.qz");
    write_file(input, {});
    ASSERT_EQ(truncate(input.c_str(), 1LL << 30), 0);
    ChildSetup setup{.args = {input, output}, .stdout_path = dir.path("stdout"), .stderr_path = dir.path("stderr")};
    const auto before = sizes_in(dir.path(""));
    Child child = start_qz(setup);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for_writing(dir.path(""), before, HEADER_SIZE)) << "no items written";
    ASSERT_TRUE(still_running(child.pid)) << "the run ended before the change";
    int fd = open(input.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "x", 1, (1LL << 30) - 1), 1); // the last byte, not read yet
    close(fd);
    EXPECT_EQ(wait_for(child.pid), 1);
    EXPECT_EQ(text_of(dir.path("stderr")), "qz: \"" + input + "\" changed while it was being compressed\n");
    EXPECT_EQ(text_of(dir.path("stdout")).find("\nin "), std::string::npos) << "a report after a failure";
    EXPECT_FALSE(file_exists(output));
}

// On one CPU a file is read once, in blocks, and the header follows the items with the CRC of the
// bytes compressed: written to at the same size, grown or cut short while it is compressed, it
// fails as on several threads (above), the lines give the CRC of exactly the bytes that were
// read, and the compressed file is removed.
TEST(Cli, OneCpuFileChangedOrCutShortWhileCompressedFails)
{
    enum class Change { written_to, grown, cut_short };
    struct Case {
        const char* what;
        Change change;
        const char* reason;
    };
    const Case cases[] = {
        {"written to", Change::written_to, "changed while it was being compressed"},
        {"grown", Change::grown, "changed size while it was being compressed"},
        {"cut short", Change::cut_short, "changed size while it was being compressed"},
    };
    // Random text over 4 letters: slow to compress, so that the change comes while it runs.
    constexpr off_t NBYTES = 32 << 20;
    std::mt19937 rng(3);
    Bytes text(NBYTES);
    for (uint8_t& byte : text)
        byte = static_cast<uint8_t>("acgt"[rng() % 4]);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const cpu_set_t one = first_cpu_of(all);
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string input = dir.path("text"), output = dir.path("text.qz");
        write_file(input, text);
        ChildSetup setup{.args = {input, output}, .stdout_path = dir.path("stdout"), .stderr_path = dir.path("stderr")};
        const auto before = sizes_in(dir.path(""));
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        Child child = start_qz(setup);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for_writing(dir.path(""), before, HEADER_SIZE)) << c.what << ": no items written";
        ASSERT_TRUE(still_running(child.pid)) << c.what << ": the run ended before the change";
        if (c.change == Change::cut_short) {
            ASSERT_EQ(truncate(input.c_str(), NBYTES / 2), 0);
        } else {
            int fd = open(input.c_str(), O_WRONLY);
            // The last byte, not compressed yet, or one past it.
            off_t at = c.change == Change::grown ? NBYTES : NBYTES - 1;
            ASSERT_EQ(pwrite(fd, "x", 1, at), 1);
            close(fd);
        }
        EXPECT_EQ(wait_for(child.pid), 1) << c.what;
        EXPECT_EQ(text_of(dir.path("stderr")), "qz: \"" + input + "\" " + c.reason + "\n") << c.what;
        // What the run read: the last byte written to, one byte more, or the first half.
        Bytes read = text;
        if (c.change == Change::written_to)
            read.back() = 'x';
        if (c.change == Change::grown)
            read.push_back('x');
        if (c.change == Change::cut_short)
            read.resize(NBYTES / 2);
        EXPECT_EQ(text_of(dir.path("stdout")), "\norg-size: 33554432  org-crc: " + std::to_string(crc16_of(read)) +
                                                   "\n\ncompressing .....\n")
            << c.what << ": the lines before the failure, and no report";
        EXPECT_FALSE(file_exists(output)) << c.what;
    }
}

// The report that cannot be written is a failure; the output it reports on is complete and stays.
TEST(Cli, ReportThatCannotBeWrittenIsAWriteError)
{
    ScratchDir dir;
    write_file(dir.path("a"), Bytes(100, 'a'));
    write_file(dir.path("a.qz"), hex_bytes(HUNDRED_A));
    const std::pair<std::string, Bytes> cases[] = {
        {"a", hex_bytes(HUNDRED_A)}, // compress
        {"a.qz", Bytes(100, 'a')},   // expand
    };
    for (const auto& [input, output_bytes] : cases) {
        QzRun run = run_qz_binary({dir.path(input), dir.path(input + ".out")}, "/dev/full");
        EXPECT_EQ(run.status, 1) << input;
        EXPECT_EQ(run.err, "qz: write error on standard output: No space left on device\n") << input;
        EXPECT_EQ(read_file(dir.path(input + ".out")), output_bytes) << input;
    }
}

// A pipe or a FIFO as input. Expansion reads it as it comes; compression copies it to a
// temporary file first and writes the same compressed file as from a regular file. A pipe that
// gives nothing, or more than a header can count, is refused.
TEST(Cli, InputFromAPipe)
{
    ScratchDir dir;
    const Bytes text = read_file(QZ_SOURCE_DIR "/tests/data/sample.txt");
    ASSERT_FALSE(text.empty());
    const Bytes packed = compressed_file_of(text);
    const std::string out = dir.path("out"), fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string too_large = "qz: \"/dev/stdin\" is too large: qz compresses files smaller than 4 GiB\n";
    const std::string no_data = "qz: \"/dev/stdin\" gave no data: nothing was written to the pipe\n";
    const std::string compress_texts = "\norg-size: 666  org-crc: 24511\n\ncompressing .....\nin 666 out 451 \\(32%\\)";
    const std::string expand_texts =
        "\nexpanding .......\norg-size: 666  org-crc: 24511\nout-size: 666  out-crc: 24511\nin 451 out 666 \\(32%\\)";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Bytes fed;                   // through the pipe on standard input, or into the FIFO
        uint64_t zero_nbytes;        // then this many zero bytes
        int status;
        std::string out;             // a report pattern on success, else exact
        std::string err;             // exact, or a report pattern when expanding to standard output
        std::optional<Bytes> output; // the contents of `out` afterwards; nullopt: absent
        std::string tmpdir = {};
    };
    const Case cases[] = {
        {"compress from a pipe", {"/dev/stdin", out}, text, 0, 0, compress_texts, "", packed},
        {"compress from a pipe, copied in TMPDIR", {"/dev/stdin", out}, text, 0, 0, compress_texts, "", packed,
         dir.path("")},
        {"compress from a pipe, TMPDIR missing", {"/dev/stdin", out}, text, 0, 1, "",
         "qz: can't create a temporary file in \"" + dir.path("nowhere") + "\": No such file or directory\n",
         std::nullopt, dir.path("nowhere")},
        {"compress from a FIFO", {fifo, out}, text, 0, 0, compress_texts, "", packed},
        {"expand from a pipe", {"/dev/stdin", out}, packed, 0, 0, expand_texts, "", text},
        {"expand from a FIFO", {fifo, out}, packed, 0, 0, expand_texts, "", text},
        {"expand from a pipe to standard output", {"/dev/stdin"}, packed, 0, 0,
         std::string(text.begin(), text.end()), expand_texts, std::nullopt},
        {"an empty pipe", {"/dev/stdin", out}, {}, 0, 1, "", no_data, std::nullopt},
        {"an empty pipe, no output named", {"/dev/stdin"}, {}, 0, 1, "", no_data, std::nullopt},
        {"a pipe of 4 GiB - 1 bytes and one more", {"/dev/stdin", out}, text, (1ULL << 32) - text.size(), 1, "",
         too_large, std::nullopt},
    };
    std::signal(SIGPIPE, SIG_IGN);
    const mode_t process_umask = umask(022);
    umask(process_umask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(out);
        bool into_fifo = c.args[0] == fifo;
        ChildSetup setup{.args = c.args, .stdout_path = dir.path("stdout"), .stderr_path = dir.path("stderr"),
                         .piped_input = !into_fifo, .tmpdir = c.tmpdir};
        std::thread feeder;
        if (into_fifo) {
            // A writer that is there before qz opens the FIFO: its open waits for the reader.
            feeder = std::thread([&] {
                int fd = open(fifo.c_str(), O_WRONLY);
                write_all(fd, c.fed, c.zero_nbytes);
                close(fd);
            });
        }
        Child child = start_qz(setup);
        ASSERT_GT(child.pid, 0);
        if (!into_fifo) {
            feeder = std::thread([&] {
                write_all(child.input, c.fed, c.zero_nbytes);
                close(child.input);
            });
        }
        int status = wait_for(child.pid);
        if (into_fifo) // a writer still waiting for a reader is let go
            close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        feeder.join();
        EXPECT_EQ(status, c.status);
        std::string out_text = text_of(dir.path("stdout")), err_text = text_of(dir.path("stderr"));
        bool texts_on_stderr = c.status == 0 && c.args.size() == 1;
        if (c.status == 0 && !texts_on_stderr)
            expect_report(out_text, c.out);
        else
            EXPECT_TRUE(out_text == c.out) << out_text.substr(0, 200);
        if (texts_on_stderr)
            expect_report(err_text, c.err);
        else
            EXPECT_EQ(err_text, c.err);
        if (c.output) {
            EXPECT_TRUE(read_file(out) == *c.output);
            // A pipe has no permissions to pass on: the usual 0666 less the umask.
            EXPECT_EQ(mode_of(out), 0666 & ~process_umask);
        } else {
            EXPECT_FALSE(file_exists(out));
        }
    }
}

// Every argument is a file name. An input that cannot be opened and begins with '-' was most
// likely meant as an option: the message says that there are none. An output name is taken as
// it is, and a file whose name begins with '-' is a file like any other.
TEST(Cli, OptionLikeNamesAreFileNames)
{
    ScratchDir dir;
    std::filesystem::current_path(dir.path(""));
    write_file("plain", bytes_of("hello"));
    write_file("-x", bytes_of("hello"));
    const std::string hint = " (qz takes no options; see qz(1))";
    const std::string missing = ": No such file or directory";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        const char* created; // a file the run makes, or nullptr
    };
    const Case cases[] = {
        {{"--help"}, 1, "qz: can't open \"--help\"" + missing + hint + "\n", nullptr},
        {{"-c", "plain"}, 1, "qz: can't open \"-c\"" + missing + hint + "\n", nullptr},
        {{"-", "out"}, 1, "qz: can't open \"-\"" + missing + hint + "\n", nullptr},
        {{"missing", "out"}, 1, "qz: can't open \"missing\"" + missing + "\n", nullptr},
        {{"plain", "-c"}, 0, "", "-c"},
        {{"-x", "x.qz"}, 0, "", "x.qz"},
    };
    for (const Case& c : cases) {
        QzRun run = run_qz_binary(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
        if (c.created) {
            EXPECT_TRUE(file_exists(c.created)) << c.created;
        } else {
            EXPECT_FALSE(file_exists("out"));
            EXPECT_EQ(run.out, "");
        }
    }
}

namespace {

// Random text over four letters: slow to compress, so that a run lasts while the test acts on it.
Bytes four_letter_text(size_t nbytes, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes text(nbytes);
    for (uint8_t& byte : text)
        byte = static_cast<uint8_t>("acgt"[rng() % 4]);
    return text;
}

} // namespace

// An output that exists is replaced whole or not at all: a run that is interrupted, or that fails,
// leaves the old file byte for byte as it was, and a symbolic link named as the output stays a
// link to it. Nothing else is left in the folder.
TEST(Cli, InterruptedOrFailedRunLeavesTheOldOutput)
{
    struct Case {
        const char* what;
        bool expand;        // from a pipe, else compressing a large sparse file
        bool through_link;  // the output is a link to the old file
        int signal_number;  // 0: no signal; the input changes, and the compression fails
    };
    const Case cases[] = {
        {"compress over an old file, SIGINT", false, false, SIGINT},
        {"compress through a link, SIGINT", false, true, SIGINT},
        {"compress through a link, the input changes", false, true, 0},
        {"expand over an old file, SIGTERM", true, false, SIGTERM},
        {"expand through a link, SIGHUP", true, true, SIGHUP},
    };
    ScratchDir dir;
    std::string sparse = dir.path("zeros");
    write_file(sparse, {});
    ASSERT_EQ(truncate(sparse.c_str(), 1LL << 30), 0); // seconds to compress, no room on disk
    const Bytes packed = compressed_file_of(Bytes(4 << 20, 0));
    const size_t before_signal = 256 << 10;
    std::signal(SIGPIPE, SIG_IGN);
    ScratchDir logs; // apart, so that the folder of the output holds only what the run leaves

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output = dir.path("output"), target = dir.path("target");
        std::filesystem::remove(output);
        std::filesystem::remove(target);
        // An old file of the kind the run writes.
        const Bytes old = c.expand ? bytes_of("the old expanded file\n") : compressed_file_of(bytes_of("old\n"));
        write_file(c.through_link ? target : output, old);
        if (c.through_link) {
            ASSERT_EQ(symlink("target", output.c_str()), 0);
        }
        if (!c.expand) {
            write_file(sparse, {});
            ASSERT_EQ(truncate(sparse.c_str(), 1LL << 30), 0);
        }
        const auto before = sizes_in(dir.path(""));
        ChildSetup setup{.args = {c.expand ? "/dev/stdin" : sparse, output}, .stdout_path = "/dev/null",
                         .stderr_path = logs.path("stderr"), .piped_input = c.expand};
        Child child = start_qz(setup);
        ASSERT_GT(child.pid, 0);
        if (c.expand)
            write_all(child.input, Bytes(packed.begin(), packed.begin() + before_signal));
        else
            ASSERT_TRUE(wait_for_writing(dir.path(""), before, HEADER_SIZE)) << "no items written";
        ASSERT_TRUE(still_running(child.pid)) << "the run ended before the signal came";
        if (c.signal_number) {
            kill(child.pid, c.signal_number);
        } else {
            int fd = open(sparse.c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, "x", 1, (1LL << 30) - 1), 1); // the last byte, not read yet
            close(fd);
        }
        if (c.expand)
            close(child.input);
        EXPECT_EQ(wait_for(child.pid), c.signal_number ? 128 + c.signal_number : 1);
        std::string err = text_of(setup.stderr_path);
        if (!c.signal_number) {
            EXPECT_EQ(err, "qz: \"" + sparse + "\" changed while it was being compressed\n");
        }
        EXPECT_TRUE(read_file(c.through_link ? target : output) == old) << "the old file was changed";
        if (c.through_link) {
            std::error_code missing;
            EXPECT_EQ(std::filesystem::read_symlink(output, missing), "target") << "the link is gone";
        }
        EXPECT_EQ(sizes_in(dir.path("")), before) << "a file was left behind, or one is missing";
    }
}

// Two runs onto one output at once: both succeed, and the output is the whole file of one of them
// (the one that finished last), never a mixture.
TEST(Cli, TwoRunsOntoOneOutputLeaveOneWholeFile)
{
    ScratchDir dir;
    const std::string first = dir.path("first"), second = dir.path("second"), output = dir.path("out.qz");
    write_file(first, four_letter_text(6 << 20, 1));
    write_file(second, four_letter_text(6 << 20, 2));
    ASSERT_EQ(run_qz_binary({first, dir.path("first.qz")}).status, 0);
    ASSERT_EQ(run_qz_binary({second, dir.path("second.qz")}).status, 0);
    const Bytes first_packed = read_file(dir.path("first.qz")), second_packed = read_file(dir.path("second.qz"));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(output);
        ChildSetup a{.args = {first, output}, .stdout_path = "/dev/null", .stderr_path = "/dev/null"};
        ChildSetup b{.args = {second, output}, .stdout_path = "/dev/null", .stderr_path = "/dev/null"};
        Child one = start_qz(a), other = start_qz(b);
        ASSERT_GT(one.pid, 0);
        ASSERT_GT(other.pid, 0);
        EXPECT_EQ(wait_for(one.pid), 0);
        EXPECT_EQ(wait_for(other.pid), 0);
        Bytes left = read_file(output);
        EXPECT_TRUE(left == first_packed || left == second_packed) << "a mixture of " << left.size() << " bytes";
    }
}

// A FIFO as the output waits for a reader in its open; the interrupts end that wait as they end
// any other, and the FIFO stays.
TEST(Cli, FifoOutputWithoutAReaderEndsOnAnInterrupt)
{
    ScratchDir dir;
    const std::string plain = dir.path("plain"), fifo = dir.path("fifo");
    write_file(plain, bytes_of("hello\n"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        ChildSetup setup{.args = {plain, fifo}, .stdout_path = "/dev/null", .stderr_path = "/dev/null"};
        Child child = start_qz(setup);
        ASSERT_GT(child.pid, 0);
        usleep(200'000); // into its open, most likely; a signal that comes sooner ends it as well
        kill(child.pid, signal_number);
        EXPECT_EQ(wait_for(child.pid, 10'000), 128 + signal_number) << "-2: it did not end";
        struct stat info;
        ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

// Standard output a pipe that nobody reads: the report cannot be written, which is a write error
// with status 1, and the output, complete before the report, stays. On one CPU and on all, and
// expanding.
TEST(Cli, ReportOntoAClosedPipeIsAWriteError)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const cpu_set_t one = first_cpu_of(all);
    ScratchDir dir;
    const Bytes text = four_letter_text(2 << 20, 5);
    write_file(dir.path("text"), text);
    write_file(dir.path("text.qz"), compressed_file_of(text));
    struct Case {
        const char* what;
        const char* input;
        const cpu_set_t* cpus;
        Bytes output;
    };
    const Case cases[] = {
        {"compress on one CPU", "text", &one, compressed_file_of(text)},
        {"compress on every CPU", "text", &all, compressed_file_of(text)},
        {"expand", "text.qz", &all, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.path("out"));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        ChildSetup setup{.args = {dir.path(c.input), dir.path("out")}, .stderr_path = dir.path("stderr"),
                         .stdout_fd = fds[1]};
        ASSERT_EQ(sched_setaffinity(0, sizeof *c.cpus, c.cpus), 0);
        Child child = start_qz(setup);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        close(fds[1]);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(wait_for(child.pid), 1);
        EXPECT_EQ(text_of(dir.path("stderr")), "qz: write error on standard output: Broken pipe\n");
        EXPECT_TRUE(read_file(dir.path("out")) == c.output);
    }
}

// An output that is the file standard output already writes, however it is named, is written
// through standard output as it is: appended to when the shell opened it with >>, never reopened
// or truncated. The texts go to standard error.
TEST(Cli, OutputThatIsStandardOutputIsWrittenThroughIt)
{
    ScratchDir dir;
    write_file(dir.path("a"), Bytes(100, 'a'));
    write_file(dir.path("a.qz"), hex_bytes(HUNDRED_A));
    const std::string log = dir.path("log");
    struct Case {
        const char* what;
        std::string input, output;
        Bytes data;
        std::string texts;
    };
    const std::string expand_texts =
        "\nexpanding .......\norg-size: 100  org-crc: 55112\nout-size: 100  out-crc: 55112\nin 28 out 100 \\(72%\\)";
    const Case cases[] = {
        {"compress to /dev/stdout", "a", "/dev/stdout", hex_bytes(HUNDRED_A),
         "\norg-size: 100  org-crc: 55112\n\ncompressing .....\nin 100 out 28 \\(72%\\)"},
        {"expand to /dev/stdout", "a.qz", "/dev/stdout", Bytes(100, 'a'), expand_texts},
        {"expand to the log by its own name", "a.qz", log, Bytes(100, 'a'), expand_texts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(log, bytes_of("an old line\n"));
        int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ChildSetup setup{.args = {dir.path(c.input), c.output}, .stderr_path = dir.path("stderr"), .stdout_fd = fd};
        Child child = start_qz(setup);
        close(fd);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(wait_for(child.pid), 0);
        Bytes expected = bytes_of("an old line\n");
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_TRUE(read_file(log) == expected) << text_of(log).substr(0, 40);
        expect_report(text_of(dir.path("stderr")), c.texts);
    }
}

// The copy of a pipe that is compressed stops at its first write that fails, and the message gives
// that write's reason. Here a file size limit makes the writes fail (EFBIG); a full disk does the
// same with ENOSPC.
TEST(Cli, FailedWriteOfAPipesCopyEndsTheCopy)
{
    ScratchDir dir;
    const uint64_t fed_nbytes = 64 << 20;
    std::signal(SIGPIPE, SIG_IGN);
    ChildSetup setup{.args = {"/dev/stdin", dir.path("out.qz")}, .stdout_path = dir.path("stdout"),
                     .stderr_path = dir.path("stderr"), .piped_input = true, .tmpdir = dir.path("")};
    struct rlimit saved, limited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    limited = saved;
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Child child = start_qz(setup);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_GT(child.pid, 0);
    uint64_t fed = 0;
    std::thread feeder([&] {
        const Bytes block(1 << 16, 'x'); // not zeros, which the copy skips over
        for (ssize_t n; fed < fed_nbytes && (n = write(child.input, block.data(), block.size())) > 0;)
            fed += static_cast<uint64_t>(n);
        close(child.input);
    });
    int status = wait_for(child.pid);
    feeder.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text_of(dir.path("stderr")),
              "qz: write error on a temporary file in \"" + dir.path("") + "\": File too large\n");
    EXPECT_LT(fed, fed_nbytes / 4) << "the pipe was read on after the failed write";
    EXPECT_FALSE(file_exists(dir.path("out.qz")));
}

// Where an existing output cannot be replaced by a new file (it has other hard links, or its
// folder takes no new file), it is truncated and written in place: an old file longer than the
// new one keeps none of its bytes, in both directions.
TEST(Cli, OutputWrittenInPlaceIsTruncatedFirst)
{
    struct Case {
        const char* what;
        bool expand;
        bool hard_link; // else the output's folder takes no new file
    };
    const Case cases[] = {
        {"compress onto a file with two links", false, true},
        {"expand onto a file with two links", true, true},
        {"compress in a folder that takes no new file", false, false},
        {"expand in a folder that takes no new file", true, false},
    };
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0); // the child may run as another user
    const std::string folder = dir.path("closed");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string input = dir.path("input"), output = folder + "/output", other = folder + "/other";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        std::filesystem::remove(output);
        std::filesystem::remove(other);
        write_file(input, c.expand ? hex_bytes(HUNDRED_A) : Bytes(100, 'a'));
        chmod(input.c_str(), 0644);
        // 1000 bytes of an old file of the kind the run writes.
        Bytes old = c.expand ? Bytes(1000, 'o') : compressed_file_of(four_letter_text(2000, 9));
        old.resize(1000, 'o');
        write_file(output, old);
        ASSERT_EQ(chmod(output.c_str(), 0666), 0);
        if (c.hard_link)
            ASSERT_EQ(link(output.c_str(), other.c_str()), 0);
        else
            ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        struct stat before, after;
        ASSERT_EQ(stat(output.c_str(), &before), 0);
        ChildSetup setup{.args = {input, output}, .stdout_path = "/dev/null", .stderr_path = dir.path("stderr"),
                         .as_nobody = !c.hard_link};
        Child child = start_qz(setup);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(wait_for(child.pid), 0) << text_of(dir.path("stderr"));
        const Bytes expected = c.expand ? Bytes(100, 'a') : hex_bytes(HUNDRED_A);
        EXPECT_EQ(hex_of(read_file(output)), hex_of(expected));
        ASSERT_EQ(stat(output.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
        if (c.hard_link) {
            EXPECT_TRUE(read_file(other) == expected);
        }
    }
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
}

// On one CPU a file is read once, in blocks. Another process changes a part of it and puts it
// back, again and again, while it is compressed: the run either fails, saying that the file
// changed, or writes a file that expands to the input. Never a compressed file that fails its own
// CRC.
// The sanitizer build's qz runs this 8 MiB compression 5 to 10 times slower: there a third of
// the trials, so that the suite stays within CI's time on 2 cores; the plain build runs them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr int PUT_BACK_TRIALS = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int PUT_BACK_TRIALS = 4;
#else
constexpr int PUT_BACK_TRIALS = 12;
#endif
#else
constexpr int PUT_BACK_TRIALS = 12;
#endif

TEST(Cli, OneCpuFileChangedAndPutBackNeverGivesABadFile)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const cpu_set_t one = first_cpu_of(all);
    ScratchDir dir;
    const Bytes text = four_letter_text(8 << 20, 11);
    const std::string input = dir.path("text"), output = dir.path("text.qz");
    write_file(input, text);
    const off_t region_at = 5 << 20;
    const size_t region_nbytes = 64 << 10;
    const Bytes region(text.begin() + region_at, text.begin() + region_at + region_nbytes);
    Bytes changed = region;
    for (uint8_t& byte : changed)
        byte ^= 0x5A;
    int failed = 0;
    for (int trial = 0; trial < PUT_BACK_TRIALS; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::filesystem::remove(output);
        ChildSetup setup{.args = {input, output}, .stdout_path = "/dev/null", .stderr_path = dir.path("stderr")};
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        Child child = start_qz(setup);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        ASSERT_GT(child.pid, 0);
        int fd = open(input.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        int status = -1;
        while (status < 0) {
            EXPECT_EQ(pwrite(fd, changed.data(), region_nbytes, region_at), static_cast<ssize_t>(region_nbytes));
            EXPECT_EQ(pwrite(fd, region.data(), region_nbytes, region_at), static_cast<ssize_t>(region_nbytes));
            usleep(1000); // the file as it began for most of the run, so that some runs succeed
            int wstatus = 0;
            if (waitpid(child.pid, &wstatus, WNOHANG) == child.pid)
                status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        close(fd);
        if (status == 1) {
            EXPECT_EQ(text_of(dir.path("stderr")), "qz: \"" + input + "\" changed while it was being compressed\n");
            EXPECT_FALSE(file_exists(output));
            failed++;
            continue;
        }
        ASSERT_EQ(status, 0) << text_of(dir.path("stderr"));
        QzRun back = run_qz_binary({output, dir.path("back")});
        EXPECT_EQ(back.status, 0) << "status 0, and a compressed file that does not expand: " << back.err;
        EXPECT_TRUE(read_file(dir.path("back")) == text);
    }
    std::printf("%d of %d runs saw the change and failed\n", failed, PUT_BACK_TRIALS);
}
