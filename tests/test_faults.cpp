// Faults, end to end through the real binary, as one table: full disks, inputs and outputs that
// are not what they should be, the input named again as the output, inputs too large, and damaged
// compressed files (cut at every length, and every single-byte change of a small one).
//
// Every row states the one message expected on standard error (or a few allowed ones), and the
// status follows from it: 0 with nothing on standard error, 1 with a message. For every row the
// input, and every other file the row names as watched, is the same before and after; a failed
// run prints no report; and the output is, as the row says, absent (nothing created, or a partial
// file removed), as it was before (a device, a folder, the input itself, a file that is not
// replaced), or written.
// CI runs as root, so no row relies on file permissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "format/file_header.h"
#include "test_support.h"

namespace {

const std::string LENGTH_ERROR = "\nlenght-error by uncompressing file !\n";
const std::string CRC_ERROR = "\nCRC-error by uncompressing file !\n";

// The fixture of the damage sweeps: 59 bytes of text compressed into 45 bytes, with literal runs
// of 3, 15, 1 and 2 bytes and copies at distances 3 (overlapping), 1 and 46.
const std::string FIXTURE_TEXT = "abcabcabcabc; a window of aaaaaaaaaaaaaaaaaaaaaaaa!\nabcabc\n";
const std::string FIXTURE_HEX = "4C 5A 46 47 17 57 00 00 00 3B F8 D9 "          // header: 59 bytes, CRC 0xF8D9
                                "02 61 62 63 80 02 "                            // "abc", copy 9 at 3
                                "0E 3B 20 61 20 77 69 6E 64 6F 77 20 6F 66 20 61 " // 15 literals
                                "F0 00 60 00 "                                  // copies 16, 7 at 1
                                "01 21 0A 50 2D 00 0A";                         // "!\n", copy 6 at 46, "\n"

// Another compressed file: 100 bytes 'a'.
const std::string HUNDRED_A_HEX =
    "4C 5A 46 47 17 57 00 00 00 64 D7 48 00 61 F0 00 F0 00 F0 00 F0 00 F0 00 F0 00 20 00";

// A file's identity and contents: type, device number of a device, size, and a checksum of the
// data (holes read as zeros, so a sparse file of 4 GiB costs nothing) or of a link's target.
struct Fingerprint {
    bool exists = false;
    mode_t type = 0;
    dev_t device = 0;
    off_t size = 0;
    uint64_t checksum = 0;
    bool operator==(const Fingerprint&) const = default;
};

uint64_t fnv1a(uint64_t hash, const char* data, size_t nbytes)
{
    for (size_t i = 0; i < nbytes; i++)
        hash = (hash ^ static_cast<uint8_t>(data[i])) * 0x100000001B3;
    return hash;
}

// Hashes each stretch of data with its offset; the holes between them are zeros by definition.
uint64_t checksum_regular_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    uint64_t hash = 0xCBF29CE484222325;
    char buffer[1 << 16];
    off_t data = 0;
    while ((data = lseek(fd, data, SEEK_DATA)) >= 0) {
        off_t hole = lseek(fd, data, SEEK_HOLE);
        hash = fnv1a(hash, reinterpret_cast<const char*>(&data), sizeof data);
        for (off_t at = data; at < hole;) {
            ssize_t n = pread(fd, buffer, static_cast<size_t>(std::min<off_t>(hole - at, sizeof buffer)), at);
            if (n <= 0)
                break;
            hash = fnv1a(hash, buffer, static_cast<size_t>(n));
            at += n;
        }
        data = hole;
    }
    close(fd);
    return hash;
}

Fingerprint fingerprint(const std::string& path)
{
    Fingerprint print;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return print;
    print.exists = true;
    print.type = info.st_mode & S_IFMT;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        print.device = info.st_rdev;
    if (S_ISREG(info.st_mode)) {
        print.size = info.st_size;
        print.checksum = checksum_regular_file(path);
    }
    if (S_ISLNK(info.st_mode)) {
        std::string target = std::filesystem::read_symlink(path).string();
        print.checksum = fnv1a(0, target.data(), target.size());
    }
    return print;
}

enum class OutputAfter {
    absent,    // nothing there: never created, or the partial file removed
    as_before, // a device, a folder, the input itself or a file not replaced, unchanged
    written,   // a regular file: a success, or an expansion that failed its check, left as written
};

struct FaultRow {
    std::string what = {};
    std::vector<std::string> args = {};
    std::vector<std::string> errors = {};       // standard error is one of these ("" for success)
    OutputAfter output = OutputAfter::absent;   // of args[1], when there is one
    std::optional<std::string> out = {};        // exact standard output, where it is fixed
    std::optional<Bytes> output_bytes = {};     // contents of args[1] after a success
    std::string stdout_path = {};               // standard output goes here (kept as before)
    std::vector<std::string> watched = {};      // more files that must not change
    bool input_is_watched = true;               // false for /proc files, which change on their own
    rlim_t file_size_limit = RLIM_INFINITY;     // for the child; SIGXFSZ ignored, so writes fail EFBIG
    std::optional<Bytes> input_bytes = {};      // written to args[0] before the run, removed after
    bool leak_check = true;                     // false: a sanitized child skips its leak check
};

struct RowResult {
    QzRun run;
    std::vector<std::string> changed; // watched files that changed
    std::string output_problem;       // "" when the output is as the row says
    bool output_matches = true;       // output_bytes, after a success
};

// The child's sanitizer options with its leak check off; the sanitizers' other checks stay on.
std::vector<std::string> without_leak_check()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
}

// Runs the binary with a file size limit in force for the child. The limit is set on this process
// around the spawn (the child inherits it, and the ignored SIGXFSZ), so no other run may overlap.
QzRun run_with_file_size_limit(const FaultRow& row)
{
    if (row.file_size_limit == RLIM_INFINITY)
        return run_qz_binary(row.args, row.stdout_path, row.leak_check ? std::vector<std::string>{} : without_leak_check());
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = row.file_size_limit;
    auto saved_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    QzRun run = run_qz_binary(row.args, row.stdout_path);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);
    return run;
}

RowResult run_row(const FaultRow& row)
{
    if (row.input_bytes)
        write_file(row.args[0], *row.input_bytes);
    std::vector<std::string> watched = row.watched;
    if (row.input_is_watched)
        watched.push_back(row.args[0]);
    const bool has_output = row.args.size() >= 2;
    if (has_output && row.output == OutputAfter::as_before)
        watched.push_back(row.args[1]);
    if (!row.stdout_path.empty())
        watched.push_back(row.stdout_path);
    std::vector<Fingerprint> before;
    for (const std::string& path : watched)
        before.push_back(fingerprint(path));

    RowResult result{run_with_file_size_limit(row), {}, "", true};

    for (size_t i = 0; i < watched.size(); i++)
        if (!(fingerprint(watched[i]) == before[i]))
            result.changed.push_back(watched[i]);
    if (has_output) {
        Fingerprint after = fingerprint(row.args[1]);
        if (row.output == OutputAfter::absent && after.exists) {
            result.output_problem = "left behind";
            std::filesystem::remove(row.args[1]); // once reported, it must not fail the rows after
        }
        if (row.output == OutputAfter::written && after.type != S_IFREG)
            result.output_problem = "not written";
        if (row.output_bytes && result.run.status == 0)
            result.output_matches = read_file(row.args[1]) == *row.output_bytes;
    }
    if (row.input_bytes) {
        std::filesystem::remove(row.args[0]);
        if (has_output)
            std::filesystem::remove(row.args[1]);
    }
    return result;
}

void check_row(const FaultRow& row, const RowResult& result)
{
    const QzRun& run = result.run;
    SCOPED_TRACE(row.what);
    EXPECT_NE(std::find(row.errors.begin(), row.errors.end(), run.err), row.errors.end()) << run.err;
    EXPECT_EQ(run.status, run.err.empty() ? 0 : 1) << run.err;
    if (row.out) {
        EXPECT_EQ(run.out, *row.out);
    }
    if (run.status != 0) {
        EXPECT_EQ(run.out.find("\nin "), std::string::npos) << "a failed run printed a report:\n" << run.out;
        EXPECT_EQ(run.out.find("elapsed time"), std::string::npos) << run.out;
    }
    EXPECT_TRUE(result.changed.empty()) << "changed: " << result.changed.front();
    EXPECT_EQ(result.output_problem, "") << row.args[1];
    EXPECT_TRUE(result.output_matches) << "status 0 with data that differs from the original";
}

// Runs the rows that bring their own input files several at a time; the others one by one, in
// order, since they share files and may set a file size limit.
std::vector<RowResult> run_rows(const std::vector<FaultRow>& rows)
{
    std::vector<RowResult> results(rows.size());
    std::vector<size_t> independent;
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i].input_bytes)
            independent.push_back(i);
        else
            results[i] = run_row(rows[i]);
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next++) < independent.size();)
            results[independent[k]] = run_row(rows[independent[k]]);
    };
    std::vector<std::thread> workers;
    // Each run mostly waits for its child (the runner polls), so more workers than cores pay.
    const unsigned count = 16;
    for (unsigned i = 0; i < count; i++)
        workers.emplace_back(worker);
    for (std::thread& thread : workers)
        thread.join();
    return results;
}

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// Compress mode needs an output name, so every damaged file is expanded into a named file, and
// one whose magic is damaged is compressed into it instead.
void add_damage_rows(const ScratchDir& dir, std::vector<FaultRow>* rows)
{
    const Bytes fixture = hex_bytes(FIXTURE_HEX);
    const Bytes original = bytes_of(FIXTURE_TEXT);
    std::filesystem::create_directory(dir.path("damaged"));
    size_t serial = 0;
    auto add = [&](std::string what, const Bytes& file) {
        std::string name = dir.path("damaged/" + std::to_string(serial++));
        FaultRow row{.what = what, .args = {name + ".qz", name + ".out"}, .output = OutputAfter::written,
                     .input_bytes = file};
        if (file.size() < HEADER_MAGIC_SIZE || !std::equal(HEADER_MAGIC, HEADER_MAGIC + HEADER_MAGIC_SIZE, file.begin())) {
            row.errors = {""}; // no longer a compressed file: it is compressed
        } else if (file.size() < HEADER_SIZE) {
            row.errors = {"qz: " + quoted(name + ".qz") + " is damaged: the compressed file ends inside its header\n"};
            row.output = OutputAfter::absent;
            row.out = "";
        } else {
            // Both size lines come first; a change that keeps the data (a copy from another place
            // holding the same bytes) may pass, but only with exactly the original data.
            row.errors = {LENGTH_ERROR, CRC_ERROR, ""};
            row.output_bytes = original;
        }
        // The ten thousand single-byte changes take the paths of the cuts (a length or CRC error,
        // or the original data), whose runs check for leaks. Without the check a sanitized run
        // takes 12 ms instead of 20: this test's 197 s on one CPU become 112 s.
        row.leak_check = !what.starts_with("byte ");
        rows->push_back(row);
    };
    for (size_t length = 0; length <= fixture.size(); length++)
        add("cut at " + std::to_string(length), Bytes(fixture.begin(), fixture.begin() + length));
    for (size_t at = 0; at < fixture.size(); at++) {
        for (int value = 0; value < 256; value++) {
            if (value == fixture[at])
                continue;
            Bytes file = fixture;
            file[at] = static_cast<uint8_t>(value);
            add("byte " + std::to_string(at) + " = " + std::to_string(value), file);
        }
    }
}

std::vector<FaultRow> fault_table(const ScratchDir& dir)
{
    const std::string plain = dir.path("plain"), packed = dir.path("packed.qz"), out = dir.path("out");
    const std::string big = dir.path("big"), big_packed = dir.path("big.qz");
    const std::string folder = dir.path("folder"), fifo = dir.path("fifo"), huge = dir.path("huge");
    const std::string missing = dir.path("missing"), dangling = dir.path("dangling"), nowhere = dir.path("nowhere");
    const std::string no_folder = dir.path("no/such/file"), partial = dir.path("partial");
    const std::string reported_packed = dir.path("reported.qz"), reported_plain = dir.path("reported.txt");
    const std::string a_txt = dir.path("a.txt"), b_txt = dir.path("b.txt"), c_txt = dir.path("c.txt");
    const std::string other_packed = dir.path("other.qz"), old_packed = dir.path("old.qz"), old_plain = dir.path("old.txt");
    const std::string full = "qz: write error on \"/dev/full\": No space left on device\n";
    const std::string stdout_full = "qz: write error on standard output: No space left on device\n";
    const std::string too_large = ": File too large\n";
    const std::string big_header_lines =
        "\norg-size: 100000  org-crc: " + std::to_string(crc16_of(Bytes(100000, 'x'))) + "\n\ncompressing .....\n";
    auto not_regular = [](const std::string& name) { return "qz: " + quoted(name) + " is not a regular file\n"; };
    auto no_data = [](const std::string& name) {
        return "qz: " + quoted(name) + " gave no data: nothing was written to the pipe\n";
    };
    auto cannot_open = [](const std::string& name) {
        return "qz: can't open " + quoted(name) + ": No such file or directory\n";
    };
    auto cannot_create = [](const std::string& name, const char* reason) {
        return "qz: can't create " + quoted(name) + ": " + reason + "\n";
    };
    using enum OutputAfter;

    std::vector<FaultRow> rows = {
        // Full disks: the device stays, and no report claims a success.
        // The header's lines come before the error, with the input's CRC, whether the header
        // went first (a device) or was to follow the items (a regular file).
        {.what = "compress to a full disk", .args = {big, "/dev/full"}, .errors = {full}, .output = as_before,
         .out = big_header_lines},
        {.what = "expand to a full disk", .args = {packed, "/dev/full"}, .errors = {full}, .output = as_before,
         .out = "\nexpanding .......\n"},
        // With the data on standard output the texts go to standard error, before the error.
        {.what = "expand to standard output on a full disk", .args = {packed},
         .errors = {"\nexpanding .......\n" + stdout_full}, .stdout_path = "/dev/full"},
        // Only the report meets the full disk: the output is complete, and stays.
        {.what = "compress, the report to a full disk", .args = {plain, reported_packed}, .errors = {stdout_full},
         .output = written, .stdout_path = "/dev/full"},
        {.what = "expand, the report to a full disk", .args = {packed, reported_plain}, .errors = {stdout_full},
         .output = written, .stdout_path = "/dev/full"},
        // A write that fails on a regular file: the partial file goes in both directions (it was
        // written beside the output, to replace it).
        {.what = "compress past the file size limit", .args = {big, out},
         .errors = {"qz: write error on " + quoted(out) + too_large}, .output = absent, .out = big_header_lines,
         .file_size_limit = 4096},
        {.what = "expand past the file size limit", .args = {big_packed, partial},
         .errors = {"qz: write error on " + quoted(partial) + too_large}, .output = absent,
         .out = "\nexpanding .......\n", .file_size_limit = 4096},

        // Inputs that cannot be read as files. A FIFO without a writer must not hang: it is given
        // a second to find one, and then it has given nothing.
        {.what = "input is a folder", .args = {folder, out}, .errors = {"qz: " + quoted(folder) + " is a directory\n"},
         .output = absent, .out = "", .watched = {folder}},
        {.what = "input is a FIFO without a writer", .args = {fifo, out}, .errors = {no_data(fifo)}, .output = absent,
         .out = ""},
        {.what = "input is a FIFO without a writer, no output named", .args = {fifo}, .errors = {no_data(fifo)},
         .out = ""},
        {.what = "input is a device", .args = {"/dev/null", out}, .errors = {not_regular("/dev/null")}, .output = absent,
         .out = ""},
        {.what = "input is missing", .args = {missing, out}, .errors = {cannot_open(missing)}, .output = absent,
         .out = ""},
        {.what = "input is a dangling link", .args = {dangling, out}, .errors = {cannot_open(dangling)},
         .output = absent, .out = "", .watched = {nowhere}},

        // Outputs that cannot be created; non-regular outputs stay what they were.
        {.what = "compress into a missing folder", .args = {plain, no_folder},
         .errors = {cannot_create(no_folder, "No such file or directory")}, .output = absent, .out = ""},
        {.what = "expand into a missing folder", .args = {packed, no_folder},
         .errors = {cannot_create(no_folder, "No such file or directory")}, .output = absent, .out = ""},
        {.what = "compress onto a folder", .args = {plain, folder}, .errors = {cannot_create(folder, "Is a directory")},
         .output = as_before},
        {.what = "expand onto a folder", .args = {packed, folder}, .errors = {cannot_create(folder, "Is a directory")},
         .output = as_before, .out = ""},
        {.what = "compress to /dev/null", .args = {plain, "/dev/null"}, .errors = {""}, .output = as_before},
        {.what = "expand to /dev/null", .args = {packed, "/dev/null"}, .errors = {""}, .output = as_before},
        // A device that is standard output as well takes the texts too, as a console does.
        {.what = "compress to /dev/null, standard output too", .args = {plain, "/dev/null"}, .errors = {""},
         .output = as_before, .stdout_path = "/dev/null"},
        {.what = "expand to /dev/null, standard output too", .args = {packed, "/dev/null"}, .errors = {""},
         .output = as_before, .stdout_path = "/dev/null"},

        // An existing file of the other kind than the run writes is not replaced: `qz *.txt` in a
        // folder of a.txt, b.txt and c.txt must not compress a.txt over b.txt. One of the same kind
        // is replaced as ever.
        {.what = "a glob: qz *.txt", .args = {a_txt, b_txt, c_txt},
         .errors = {"qz: " + quoted(b_txt) + " exists and is not a compressed file: refusing to replace it\n"},
         .output = as_before, .out = "", .watched = {c_txt}},
        {.what = "expand onto a compressed file", .args = {packed, other_packed},
         .errors = {"qz: " + quoted(other_packed) + " exists and is a compressed file: refusing to replace it\n"},
         .output = as_before, .out = ""},
        {.what = "compress onto an old compressed file", .args = {plain, old_packed}, .errors = {""},
         .output = written, .output_bytes = hex_bytes(FIXTURE_HEX)},
        {.what = "expand onto an old expanded file", .args = {packed, old_plain}, .errors = {""}, .output = written,
         .output_bytes = bytes_of(FIXTURE_TEXT)},

        // Too large for the header's 32-bit size: refused before any output exists.
        {.what = "input of 4 GiB", .args = {huge, dir.path("huge.qz")},
         .errors = {"qz: " + quoted(huge) + " is too large: qz compresses files smaller than 4 GiB\n"},
         .output = absent, .out = ""},

        // Files whose length as the system reports it is not what reading them gives, and a file
        // that cannot be read. Their contents change on their own, so they are not watched.
        {.what = "input grows while compressed", .args = {"/proc/self/status", out},
         .errors = {"qz: \"/proc/self/status\" changed size while it was being compressed\n"}, .output = absent,
         .input_is_watched = false},
        {.what = "input fails to read", .args = {"/proc/self/mem", out},
         .errors = {"qz: read error on \"/proc/self/mem\": Input/output error\n"}, .output = absent,
         .input_is_watched = false},
    };

    // The input named again as the output, through any path or link, in both modes: refused
    // before the output is opened, so the input stays whole.
    for (const std::string& input : {plain, packed}) {
        std::string name = std::filesystem::path(input).filename().string();
        for (const std::string& same : {input, dir.path("./" + name), input + ".hard", input + ".soft"}) {
            rows.push_back({.what = "output " + same + " is the input", .args = {input, same},
                            .errors = {"qz: " + quoted(same) + " is the same file as the input " + quoted(input) + "\n"},
                            .output = as_before, .out = ""});
        }
    }
    add_damage_rows(dir, &rows);
    return rows;
}

void make_table_files(const ScratchDir& dir)
{
    write_file(dir.path("plain"), bytes_of(FIXTURE_TEXT));
    write_file(dir.path("packed.qz"), hex_bytes(FIXTURE_HEX));
    Bytes big(100000, 'x');
    write_file(dir.path("big"), big);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "old.txt"})
        write_file(dir.path(name), bytes_of(std::string("the text of ") + name + "\n"));
    write_file(dir.path("other.qz"), hex_bytes(FIXTURE_HEX));
    write_file(dir.path("old.qz"), hex_bytes(HUNDRED_A_HEX));
    // Header and items of the 100000 bytes, as the command writes them.
    Bytes big_packed(HEADER_SIZE);
    encode_header({static_cast<uint32_t>(big.size()), crc16_of(big)}, big_packed.data());
    Bytes items = compress_bytes(big).output;
    big_packed.insert(big_packed.end(), items.begin(), items.end());
    write_file(dir.path("big.qz"), big_packed);

    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.path("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.path("nowhere").c_str(), dir.path("dangling").c_str()), 0);
    for (const char* name : {"plain", "packed.qz"}) {
        ASSERT_EQ(link(dir.path(name).c_str(), (dir.path(name) + ".hard").c_str()), 0);
        ASSERT_EQ(symlink(dir.path(name).c_str(), (dir.path(name) + ".soft").c_str()), 0);
    }
    write_file(dir.path("huge"), {});
    ASSERT_EQ(truncate(dir.path("huge").c_str(), 4LL << 30), 0); // sparse: costs no disk
}

// How the damaged copies of the fixture ended.
struct DamageTally {
    int compressed = 0;     // magic damaged or cut: taken for a plain file
    int header_cut = 0;     // ends inside the header
    int length_error = 0;
    int crc_error = 0;
    int same_data = 0;      // status 0 with exactly the original data
    int different_data = 0; // status 0 with other data: damage that went through
};

void tally(const FaultRow& row, const RowResult& result, DamageTally* counts)
{
    const QzRun& run = result.run;
    if (row.errors.size() == 1 && row.errors[0].empty())
        counts->compressed++;
    else if (run.err.find("ends inside its header") != std::string::npos)
        counts->header_cut++;
    else if (run.err == LENGTH_ERROR)
        counts->length_error++;
    else if (run.err == CRC_ERROR)
        counts->crc_error++;
    else if (run.status == 0)
        (result.output_matches ? counts->same_data : counts->different_data)++;
}

void print_tally(const char* what, const DamageTally& t)
{
    int expanded = t.length_error + t.crc_error + t.same_data + t.different_data;
    std::printf("%s: %d compressed as plain files, %d cut inside the header, %d expanded: "
                "%d length errors (%.1f%%), %d CRC errors (%.1f%%), %d passed with the original data, "
                "%d passed with other data\n",
                what, t.compressed, t.header_cut, expanded, t.length_error, 100.0 * t.length_error / expanded,
                t.crc_error, 100.0 * t.crc_error / expanded, t.same_data, t.different_data);
}

} // namespace

TEST(Faults, EveryRowFailsCleanlyAndKeepsTheInput)
{
    ScratchDir dir;
    make_table_files(dir);
    std::vector<FaultRow> rows = fault_table(dir);
    std::vector<RowResult> results = run_rows(rows);

    DamageTally cuts, changes;
    for (size_t i = 0; i < rows.size(); i++) {
        check_row(rows[i], results[i]);
        if (rows[i].what.starts_with("cut at "))
            tally(rows[i], results[i], &cuts);
        else if (rows[i].what.starts_with("byte "))
            tally(rows[i], results[i], &changes);
    }
    print_tally("cuts of the fixture", cuts);
    print_tally("single-byte changes of the fixture", changes);
    // The fixture's own figures: a cut always shortens the expanded data or its last item, and
    // CRC-16 catches every other change here.
    EXPECT_EQ(cuts.same_data + cuts.different_data, 1); // the uncut file
    EXPECT_EQ(changes.different_data, 0);
    struct stat info;
    ASSERT_EQ(stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// ---------------------------------------------------------------------------------------------
// A compressed input that fails to read partway. No file on disk fails on demand, so the binary
// runs under a seccomp filter that stops each of its read(2) calls and hands it to this process,
// which lets every read go on as usual except those of the input after the first: that one fills
// stdio's buffer with the header and the first items, and every later one fails with EIO.

namespace {

struct ReadFailureRun {
    bool supported = true; // false when this kernel cannot hand a process's calls to another
    QzRun run = {};
    int input_reads_passed = 0;
    int input_reads_failed = 0;
};

bool send_descriptor(int channel, int fd)
{
    char byte = 0;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(channel, &message, 0) == 1;
}

// The descriptor sent with one byte, or -1 when the byte came alone (or nothing came).
int receive_descriptor(int channel)
{
    char byte;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel, &message, 0) != 1)
        return -1;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Runs build/qz on `args`, whose first is the input, with standard output and standard error to
// files, its reads of the input failing with EIO after the first.
ReadFailureRun run_qz_failing_input_reads(const std::vector<std::string>& args)
{
    ScratchDir capture;
    const std::string out_path = capture.path("stdout"), err_path = capture.path("stderr");
    const std::string input = std::filesystem::canonical(args[0]).string();
    std::vector<std::string> arg_copies = args;
    std::string binary = QZ_BINARY;
    std::vector<char*> argv = {binary.data()};
    for (std::string& arg : arg_copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Every read(2) goes to the listener; qz makes no calls but its own native ones.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return {.supported = false};

    pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec, and no read(2) once the filter is on.
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        close(in);
        close(out);
        close(err);
        long listener = -1;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (listener < 0) {
            char byte = 0;
            ssize_t ignored = send(channel[1], &byte, 1, 0); // no descriptor: not supported
            (void)ignored;
            _exit(125);
        }
        send_descriptor(channel[1], static_cast<int>(listener));
        close(static_cast<int>(listener));
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(channel[1]);
    ReadFailureRun result;
    int listener = pid > 0 ? receive_descriptor(channel[0]) : -1;
    close(channel[0]);
    int wait_status = 0;
    if (listener < 0) {
        if (pid > 0)
            waitpid(pid, &wait_status, 0);
        return {.supported = false};
    }

    // Answers each read until qz ends; a hang is a failure after 60 seconds, not a stuck test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        struct pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, 100) == 1 && (ready.revents & POLLIN)) {
            struct seccomp_notif request;
            std::memset(&request, 0, sizeof request); // the kernel wants it zeroed
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
                struct seccomp_notif_resp response = {};
                response.id = request.id;
                std::string link = "/proc/" + std::to_string(request.pid) + "/fd/" + std::to_string(request.data.args[0]);
                std::error_code error;
                bool of_input = std::filesystem::read_symlink(link, error).string() == input;
                if (of_input && result.input_reads_passed > 0) {
                    response.error = -EIO;
                    result.input_reads_failed++;
                } else {
                    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                    result.input_reads_passed += of_input;
                }
                ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
            }
            continue;
        }
        if (waitpid(pid, &wait_status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            close(listener);
            result.run = {-2, "", "timed out"};
            return result;
        }
    }
    close(listener);
    Bytes out = read_file(out_path), err = read_file(err_path);
    int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.run = {status, std::string(out.begin(), out.end()), std::string(err.begin(), err.end())};
    return result;
}

} // namespace

// The header and the first items are read, the expansion has begun, and then the input fails: the
// run ends with the read error, not with the length error that the items missing would give, nor
// with a report.
TEST(Faults, ReadErrorOnTheCompressedInputWhileExpanding)
{
    ScratchDir dir;
    std::string text;
    for (int line = 0; text.size() < 200'000; line++)
        text += std::to_string(line * 7919 % 100'003) + " " + std::to_string(line) + "\n";
    Bytes original = bytes_of(text);
    Bytes packed(HEADER_SIZE);
    encode_header({static_cast<uint32_t>(original.size()), crc16_of(original)}, packed.data());
    Bytes items = compress_bytes(original).output;
    packed.insert(packed.end(), items.begin(), items.end());
    ASSERT_GT(packed.size(), 64'000u); // many reads of stdio's buffer, of a page or a few
    write_file(dir.path("packed.qz"), packed);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{dir.path("packed.qz"), dir.path("out")}, std::vector<std::string>{dir.path("packed.qz")}}) {
        SCOPED_TRACE(args.size() == 2 ? "to a named output" : "to standard output");
        ReadFailureRun failing = run_qz_failing_input_reads(args);
        if (!failing.supported)
            GTEST_SKIP() << "this kernel cannot hand a process's reads to another (seccomp user notification); skipping";
        EXPECT_EQ(failing.input_reads_passed, 1);
        EXPECT_GE(failing.input_reads_failed, 1);
        EXPECT_EQ(failing.run.status, 1);
        const std::string error = "qz: read error on " + quoted(dir.path("packed.qz")) + ": Input/output error\n";
        if (args.size() == 2) {
            EXPECT_EQ(failing.run.out, "\nexpanding .......\n");
            EXPECT_EQ(failing.run.err, error);
        } else {
            // The texts share standard error with the message; standard output has the data so far.
            EXPECT_EQ(failing.run.err, "\nexpanding .......\n" + error);
        }
        EXPECT_TRUE(read_file(dir.path("packed.qz")) == packed);
    }
}
