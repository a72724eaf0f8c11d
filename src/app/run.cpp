#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio_ext.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/report.h"
#include "qz.h"

namespace {

// How the output is written.
enum class OutputKind {
    replaced,        // a new temporary file beside the output's target, renamed over it at the end
    in_place,        // a regular file written where it is: it has more than one hard link, or no
                     // new file can be made in its folder
    not_regular,     // a device or a FIFO, opened and written as it is
    standard_output, // descriptor 1 as it is, however the output was named
};

// Everything a run must undo when it ends early, gathered for the handlers that do it, and the
// signal mask that goes with holding them off. Only the main thread writes these fields (the
// library's threads never touch them), with the interrupts held where a handler could see a
// half-made change. They are read by fail() and by end_run_on_interrupt (SIGINT, SIGTERM, SIGHUP),
// on whichever thread the signal comes.
struct RunCleanup {
    // run_qz, once, before any handler is installed: the input's name, for messages.
    const char* input_name = nullptr;
    // open_output: the output's name as given, for messages; nullptr while the output is standard
    // output because none was named.
    const char* output_name = nullptr;
    // open_output: the output's stream, whose unwritten bytes fail() drops before it undoes the
    // output, so that the exit's flush cannot write them after all.
    FILE* output = nullptr;
    // open_output: the temporary file that is to replace the output, removed by every early end;
    // commit_output empties it once the file has been renamed into place.
    char temporary_path[PATH_MAX] = {};
    // open_output: a regular file written in place, emptied (ftruncate) by an interrupt and by a
    // failed compression; -1 otherwise, and again once commit_output has closed it.
    volatile sig_atomic_t in_place_fd = -1;
    // compress_file: whether a failure empties the in-place output as an interrupt does. A failed
    // expansion leaves what it wrote.
    volatile sig_atomic_t empty_in_place_on_failure = 0;
    // hold_interrupts: the signal mask that release_interrupts puts back. No handler reads it.
    sigset_t mask_before_hold = {};
};

RunCleanup cleanup;

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// Undoes what this run did to its output, from anywhere, a signal handler included (it calls only
// unlink and ftruncate): the temporary file goes, and an output written in place is emptied when
// `emptied` says so. An output that replaced its old file is out of reach: the run committed it.
void undo_output(bool emptied)
{
    if (cleanup.temporary_path[0])
        unlink(cleanup.temporary_path);
    if (cleanup.in_place_fd >= 0 && emptied) {
        int ignored = ftruncate(cleanup.in_place_fd, 0);
        (void)ignored;
    }
}

// Ends the run on an error of our own: "qz: " and the message on standard error, status 1. The
// output is undone first: the old file stays as it was, and a failed compression never leaves a
// file that looks like a good one.
[[gnu::format(printf, 1, 2)]] [[noreturn]] void fail(const char* format, ...)
{
    std::fflush(stdout); // keep the order of what was already said
    std::fputs("qz: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    bool emptied = cleanup.empty_in_place_on_failure;
    if (cleanup.output && (cleanup.temporary_path[0] || (cleanup.in_place_fd >= 0 && emptied)))
        __fpurge(cleanup.output);
    undo_output(emptied);
    std::exit(1);
}

// An input that cannot be opened and looks like an option was most likely meant as one.
[[noreturn]] void fail_open(const char* name, int error)
{
    const char* hint = name[0] == '-' ? " (qz takes no options; see qz(1))" : "";
    fail("can't open \"%s\": %s%s", name, std::strerror(error), hint);
}

[[noreturn]] void fail_read(int error)
{
    fail("read error on \"%s\": %s", cleanup.input_name, std::strerror(error));
}

[[noreturn]] void fail_write(int error)
{
    if (cleanup.output_name)
        fail("write error on \"%s\": %s", cleanup.output_name, std::strerror(error));
    fail("write error on standard output: %s", std::strerror(error));
}

// Writes out what the output stream still buffers; any write that failed on the way, now or
// earlier, ends the run.
void flush_output(FILE* output)
{
    errno = 0;
    if (std::fflush(output) != 0 || std::ferror(output))
        fail_write(errno ? errno : EIO);
}

// A run of the library that failed for a reason of its own ends the run as the codec's did: the
// input's read error, the output's write error, the input's size beyond the format.
void fail_library_call(int code, int error, const char* doing)
{
    if (code == QZ_E_READ)
        fail_read(error);
    if (code == QZ_E_WRITE)
        fail_write(error);
    if (code == QZ_E_TOO_LARGE)
        fail("\"%s\" is too large: qz compresses files smaller than 4 GiB", cleanup.input_name);
    if (code == QZ_E_MEMORY)
        fail("can't %s \"%s\": out of memory", doing, cleanup.input_name);
    if (code != QZ_OK)
        fail("can't %s \"%s\": %s", doing, cleanup.input_name, qz_strerror(code));
}

// Whether the bytes read from the start of a file are the magic of a compressed one.
bool is_compressed_start(const uint8_t* start, size_t nbytes)
{
    uint64_t declared;
    return qz_expanded_size(start, nbytes, &declared) != QZ_E_NOT_COMPRESSED;
}

constexpr size_t MAGIC_NBYTES = 6;

// The first bytes of the input, read with read(2) before anything else reads it: the mode's test
// needs the first line, and a pipe cannot give them again, so they go on to the library's
// expansion or to the copy of a pipe. One page, as stdio would read it.
struct InputStart {
    uint8_t bytes[4096];
    size_t nbytes = 0;
    bool ended = false; // the input ended (or failed) within `bytes`
    int error = 0;      // errno of the read that failed
};

// Reads on until the start holds `wanted` bytes, or, with `up_to_newline`, a 0x0A byte, or the
// input ends.
void read_start(int fd, InputStart& start, size_t wanted, bool up_to_newline)
{
    while (start.nbytes < wanted && !start.ended &&
           !(up_to_newline && std::memchr(start.bytes, 0x0A, start.nbytes))) {
        ssize_t got = read(fd, start.bytes + start.nbytes, sizeof start.bytes - start.nbytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            start.error = errno;
        if (got <= 0)
            start.ended = true;
        else
            start.nbytes += static_cast<size_t>(got);
    }
}

// The mode's test: the first line of at most six bytes (ending after a 0x0A byte, or at the end of
// the input); six that are the magic make an expansion.
bool starts_compressed(const InputStart& start)
{
    size_t line_nbytes = std::min(start.nbytes, MAGIC_NBYTES);
    const void* newline = std::memchr(start.bytes, 0x0A, line_nbytes);
    if (newline)
        line_nbytes = static_cast<size_t>(static_cast<const uint8_t*>(newline) - start.bytes) + 1;
    return line_nbytes == MAGIC_NBYTES && is_compressed_start(start.bytes, line_nbytes);
}

// An interrupted run leaves its output as it found it, or, written in place, empty rather than
// partial; then it ends as the signal would have.
void end_run_on_interrupt(int signal_number)
{
    undo_output(true);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Holds the interrupts back, and then lets them come as before, so that between creating a
// temporary file and noting its name, or between renaming it and forgetting it, no signal can end
// the run. Nothing that can wait (the open of a FIFO) is done while they are held.
void hold_interrupts()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : INTERRUPTS)
        sigaddset(&set, signal_number);
    sigprocmask(SIG_BLOCK, &set, &cleanup.mask_before_hold);
}

// Takes over the interrupts that were not ignored when qz started. One that was ignored stays so:
// a run under nohup, or started in the background by a shell without job control, goes on.
// REQUIRES: the interrupts held, so that one that was ignored cannot reach the handler before it
// is put back: then each takes one sigaction call, where a query and a set took two (a small
// file's expansion made 6 of these calls, now 3, inside the hold the temporary file needs).
void catch_held_interrupts()
{
    for (int signal_number : INTERRUPTS) {
        struct sigaction action = {};
        action.sa_handler = end_run_on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, signal_number);
        action.sa_flags = SA_RESTART;
        struct sigaction before;
        if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal_number, &before, nullptr);
    }
}

void release_interrupts()
{
    sigprocmask(SIG_SETMASK, &cleanup.mask_before_hold, nullptr);
}

// The same where no temporary file is made: held for the change alone.
void catch_interrupts()
{
    hold_interrupts();
    catch_held_interrupts();
    release_interrupts();
}

void close_output(FILE* output)
{
    flush_output(output);
    errno = 0;
    if (std::fclose(output) != 0)
        fail_write(errno ? errno : EIO);
}

// How long a FIFO that nobody has open for writing is given to find a writer.
constexpr int FIFO_WRITER_WAIT_MS = 1000;

// Opens the input for reading: a regular file, or a pipe or FIFO, whose data is taken as it comes.
// It is looked at before it is opened, and opened without blocking, so that a FIFO with no writer
// cannot make the run hang: such a FIFO is given FIFO_WRITER_WAIT_MS to find one, and then reads
// as ended.
FILE* open_input(const char* name, struct stat* info)
{
    if (stat(name, info) != 0)
        fail_open(name, errno);
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail_open(name, errno);
    if (fstat(fd, info) != 0)
        fail_open(name, errno);
    if (S_ISDIR(info->st_mode))
        fail("\"%s\" is a directory", name);
    if (!S_ISREG(info->st_mode) && !S_ISFIFO(info->st_mode))
        fail("\"%s\" is not a regular file", name);
    if (S_ISFIFO(info->st_mode)) {
        // Data, or a writer that has come and gone, end the wait at once; a writer that is there
        // but has written nothing yet makes it last, and is then waited for by the reads.
        struct pollfd ready = {fd, POLLIN, 0};
        poll(&ready, 1, FIFO_WRITER_WAIT_MS);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, "rb");
    if (!stream)
        fail_open(name, errno);
    return stream;
}

// Opening the input itself as the output would truncate it before it is read. The same file
// through another path, a symbolic link or a hard link has the same device and inode.
void refuse_same_file(const char* name, const struct stat& input_info)
{
    struct stat info;
    if (stat(name, &info) == 0 && info.st_dev == input_info.st_dev && info.st_ino == input_info.st_ino)
        fail("\"%s\" is the same file as the input \"%s\"", name, cleanup.input_name);
}

// The output as the run found it, before anything is written.
struct OutputPlan {
    const char* name = nullptr; // as given on the command line
    std::string target;         // the file the name stands for, through any symbolic links
    bool exists = false;        // whether `target` exists; then `info` is its stat
    struct stat info = {};
    OutputKind kind = OutputKind::replaced;
};

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that a name stands for: the name itself, or, through any chain of symbolic links, the
// path that the last link holds, which need not exist (the target of a dangling link is created).
// A chain of more than 40 links is left as it is: opening it fails with ELOOP.
std::string resolve_links(const char* name)
{
    std::string path = name;
    for (int links = 0; links < 40; links++) {
        struct stat info;
        char target[PATH_MAX];
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        ssize_t nbytes = readlink(path.c_str(), target, sizeof target - 1);
        if (nbytes <= 0)
            return path;
        target[nbytes] = '\0';
        path = target[0] == '/' ? std::string(target) : folder_of(path) + "/" + target;
    }
    return path;
}

// `qz *.txt` names every text file of a folder, and would compress the first over the second. So
// an existing, non-empty regular output of the other kind than the run writes is refused: a
// compression replaces only a compressed file, an expansion only a file that is not one. A file
// that cannot be read is left to the open for writing to refuse.
void refuse_other_kind(const OutputPlan& plan, bool compressing)
{
    if (!plan.exists || !S_ISREG(plan.info.st_mode) || plan.info.st_size == 0)
        return;
    int fd = open(plan.target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    uint8_t start[MAGIC_NBYTES];
    ssize_t nbytes = pread(fd, start, sizeof start, 0);
    close(fd);
    bool compressed = nbytes > 0 && is_compressed_start(start, static_cast<size_t>(nbytes));
    if (compressing && !compressed)
        fail("\"%s\" exists and is not a compressed file: refusing to replace it", plan.name);
    if (!compressing && compressed)
        fail("\"%s\" exists and is a compressed file: refusing to replace it", plan.name);
}

// Looks at the named output before anything is written: standard output by another name (the
// same file as descriptor 1, such as /dev/stdout; a terminal or a device such as /dev/null is
// opened by its name, as always), a device or FIFO, a regular file with other hard links, or a
// file to replace (also a name that does not exist yet).
OutputPlan plan_output(const char* name, bool compressing)
{
    OutputPlan plan;
    plan.name = name;
    struct stat named, standard;
    if (stat(name, &named) == 0 && fstat(STDOUT_FILENO, &standard) == 0 && named.st_dev == standard.st_dev &&
        named.st_ino == standard.st_ino && !S_ISCHR(named.st_mode)) {
        plan.kind = OutputKind::standard_output;
        return plan;
    }
    plan.target = resolve_links(name);
    plan.exists = stat(plan.target.c_str(), &plan.info) == 0;
    if (!plan.exists && errno != ENOENT)
        fail("can't create \"%s\": %s", name, std::strerror(errno));
    if (plan.exists && !S_ISREG(plan.info.st_mode))
        plan.kind = OutputKind::not_regular;
    else if (plan.exists && plan.info.st_nlink > 1)
        plan.kind = OutputKind::in_place;
    refuse_other_kind(plan, compressing);
    return plan;
}

// The mode of a new output: the permission bits of a regular input (never setuid, setgid or
// sticky), whatever the umask, so that a private file stays private; after a pipe, 0666 less the
// umask. An output that exists keeps its own.
mode_t output_mode(const OutputPlan& plan, const struct stat& input_info)
{
    if (plan.exists)
        return plan.info.st_mode & 07777;
    if (S_ISREG(input_info.st_mode))
        return input_info.st_mode & 0777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Makes the temporary file that is to replace the output: in the target's folder, so that the
// rename stays on one file system, named after it (".name.XXXXXX"), created with O_EXCL and given
// the output's mode (and, where the system allows, an existing output's owner) before any data.
// Its name is noted for removal before a signal can come. Returns -1 when no file can be made
// there, with errno set.
int make_temporary_output(const OutputPlan& plan, mode_t mode)
{
    std::string base = plan.target.substr(plan.target.rfind('/') + 1);
    std::string path = folder_of(plan.target) + "/." + base.substr(0, 200) + ".XXXXXX";
    if (path.size() >= sizeof cleanup.temporary_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    hold_interrupts();
    catch_held_interrupts();
    std::memcpy(cleanup.temporary_path, path.c_str(), path.size() + 1);
    int fd = mkostemp(cleanup.temporary_path, O_CLOEXEC);
    int error = errno;
    if (fd < 0)
        cleanup.temporary_path[0] = '\0';
    release_interrupts();
    if (fd < 0) {
        errno = error;
        return -1;
    }
    if (plan.exists) {
        int ignored = fchown(fd, plan.info.st_uid, plan.info.st_gid); // only root may give it away
        (void)ignored;
    }
    fchmod(fd, mode);
    return fd;
}

// Opens the output as planned. A file to replace is written into a temporary file beside it,
// which commit_output renames over it: until then the old file is untouched, and two runs onto one
// name leave the file of one of them, whole. Where no new file can be made beside an existing
// output, and for one with other hard links, the output is truncated and written in place; a
// device or FIFO is opened as it is (the open of a FIFO waits for a reader, and an interrupt ends
// the wait); standard output is used as it is, never reopened or truncated.
FILE* open_output(OutputPlan& plan, const struct stat& input_info)
{
    cleanup.output_name = plan.name;
    if (plan.kind == OutputKind::standard_output) {
        catch_interrupts();
        cleanup.output = stdout;
        return stdout;
    }
    int fd = -1;
    if (plan.kind == OutputKind::replaced) {
        fd = make_temporary_output(plan, output_mode(plan, input_info));
        if (fd < 0 && !plan.exists)
            fail("can't create \"%s\": %s", plan.name, std::strerror(errno));
        if (fd < 0)
            plan.kind = OutputKind::in_place;
    }
    if (plan.kind == OutputKind::in_place) {
        hold_interrupts();
        catch_held_interrupts();
        fd = open(plan.name, O_WRONLY | O_TRUNC | O_CLOEXEC);
        cleanup.in_place_fd = fd;
        release_interrupts();
    }
    if (plan.kind == OutputKind::not_regular) {
        catch_interrupts(); // before the open, whose wait for a reader an interrupt may end
        fd = open(plan.name, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        fail("can't create \"%s\": %s", plan.name, std::strerror(errno));
    FILE* stream = fdopen(fd, "wb");
    if (!stream)
        fail("can't create \"%s\": %s", plan.name, std::strerror(errno));
    cleanup.output = stream;
    return stream;
}

// The output is whole: out with what the stream still buffers, the input's modification time on a
// regular output (so that tools that compare times see the two as the same data), closed, and a
// temporary file renamed over the old output. From here on nothing undoes it. Standard output is
// only flushed; it is closed at the end of the run.
void commit_output(FILE* output, const OutputPlan& plan, const struct stat& input_info)
{
    flush_output(output);
    if (plan.kind == OutputKind::standard_output) {
        cleanup.output = nullptr;
        return;
    }
    if (plan.kind != OutputKind::not_regular && S_ISREG(input_info.st_mode)) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, input_info.st_mtim};
        futimens(fileno(output), times);
    }
    hold_interrupts();
    cleanup.in_place_fd = -1;
    cleanup.output = nullptr;
    errno = 0;
    if (std::fclose(output) != 0) {
        release_interrupts();
        fail_write(errno ? errno : EIO);
    }
    if (plan.kind == OutputKind::replaced) {
        if (rename(cleanup.temporary_path, plan.target.c_str()) != 0) {
            int error = errno;
            release_interrupts();
            fail("can't replace \"%s\": %s", plan.name, std::strerror(error));
        }
        cleanup.temporary_path[0] = '\0';
    }
    release_interrupts();
}

// The progress lines and the report went to standard output through its buffer; a run whose
// texts could not be written there (a full disk, a closed pipe) does not end as a success.
void finish_standard_output()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail("write error on standard output: %s", std::strerror(errno ? errno : EIO));
}

// The folder of the temporary copy of a pipe: TMPDIR when it is set, else the output's folder,
// which has to hold the compressed file anyway, unless the output is not a regular file (such as
// /dev/null): then /tmp.
std::string temporary_folder(const char* output)
{
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir)
        return tmpdir;
    struct stat info;
    if (stat(output, &info) == 0 && !S_ISREG(info.st_mode))
        return "/tmp";
    return folder_of(output);
}

// A temporary file without a name, so that it goes when qz ends, however it ends.
FILE* open_temporary(const std::string& folder)
{
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: make one with a name and take the name away.
        std::string path = folder + "/.qz-XXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(path.c_str());
    }
    FILE* stream = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
    if (!stream)
        fail("can't create a temporary file in \"%s\": %s", folder.c_str(), std::strerror(errno));
    return stream;
}

bool all_zero(const uint8_t* data, size_t nbytes)
{
    for (size_t i = 0; i < nbytes; i++)
        if (data[i] != 0)
            return false;
    return true;
}

[[noreturn]] void fail_temporary_write(const std::string& folder, int error)
{
    fail("write error on a temporary file in \"%s\": %s", folder.c_str(), std::strerror(error));
}

// Compression needs the size and the CRC of the input before its first item, and a pipe can be
// read only once: so its data is copied to a temporary file first (`head`, the bytes the mode
// probe took, then the rest), and that file is compressed. The copy stops past 4 GiB - 1 bytes,
// the most a header can hold, and at the first read or write that fails, with its own reason.
// Blocks of zeros are skipped over, so that the copy of a sparse stream takes no room on disk.
FILE* copy_pipe(FILE* pipe, const uint8_t* head, size_t head_nbytes, const char* output, struct stat* info)
{
    std::string folder = temporary_folder(output);
    FILE* copy = open_temporary(folder);
    static uint8_t block[1 << 16];
    std::memcpy(block, head, head_nbytes);
    uint64_t copied = 0;
    size_t nbytes = head_nbytes;
    for (;;) {
        errno = 0;
        size_t wanted = sizeof block - nbytes;
        size_t got = std::fread(block + nbytes, 1, wanted, pipe);
        if (got < wanted && std::ferror(pipe))
            fail_read(errno ? errno : EIO);
        nbytes += got;
        copied += nbytes;
        if (copied > UINT32_MAX)
            fail("\"%s\" is too large: qz compresses files smaller than 4 GiB", cleanup.input_name);
        errno = 0;
        bool stored = all_zero(block, nbytes) ? std::fseek(copy, static_cast<long>(nbytes), SEEK_CUR) == 0
                                              : std::fwrite(block, 1, nbytes, copy) == nbytes;
        if (!stored)
            fail_temporary_write(folder, errno ? errno : EIO);
        if (nbytes < sizeof block)
            break;
        nbytes = 0;
    }
    errno = 0;
    if (std::fflush(copy) != 0 || std::ferror(copy) || ftruncate(fileno(copy), static_cast<off_t>(copied)) != 0)
        fail_temporary_write(folder, errno ? errno : EIO);
    std::fclose(pipe);
    info->st_size = static_cast<off_t>(copied);
    return copy;
}

// The lines that the compression's header gives, once the library's run has taken its CRC: after
// the run, when the header followed the items, yet before any error that the run met.
void print_header_lines(FILE* texts, const qz_fd_result& result)
{
    std::fprintf(texts, "\norg-size: %lu  org-crc: %i\n", static_cast<unsigned long>(result.org_size), int{result.org_crc});
    std::fprintf(texts, "\ncompressing .....\n");
}

int compress_file(FILE* input, const struct stat& input_info, const char* name)
{
    // The header's org_size has 32 bits.
    if (static_cast<uint64_t>(input_info.st_size) > UINT32_MAX)
        fail("\"%s\" is too large: qz compresses files smaller than 4 GiB", cleanup.input_name);
    refuse_same_file(name, input_info);
    OutputPlan plan = plan_output(name, true);
    cleanup.empty_in_place_on_failure = 1;
    FILE* output = open_output(plan, input_info);
    // Standard output carries the texts, unless it is the output itself: then standard error does.
    FILE* texts = plan.kind == OutputKind::standard_output ? stderr : stdout;

    // The library writes the whole file (header, items, the threads of every CPU) and checks that
    // the input did not change meanwhile.
    if (lseek(fileno(input), 0, SEEK_SET) != 0)
        fail_read(errno);
    uint64_t start_ticks = read_ticks();
    qz_fd_result result;
    int code = qz_compress_fd(fileno(input), fileno(output), 0, &result);
    int error = errno;
    if (result.header_known)
        print_header_lines(texts, result);
    if (code == QZ_E_INPUT_SIZE_CHANGED)
        fail("\"%s\" changed size while it was being compressed", cleanup.input_name);
    if (code == QZ_E_INPUT_CHANGED)
        fail("\"%s\" changed while it was being compressed", cleanup.input_name);
    fail_library_call(code, error, "compress");
    commit_output(output, plan, input_info); // before the report: a run that could not write its file is no success
    print_report(texts, RunMode::compress, start_ticks,
                 RunCounters{static_cast<int64_t>(result.bytes_in), static_cast<int64_t>(result.bytes_out)});
    std::fclose(input);
    finish_standard_output();
    return 0;
}

// `start` begins with the magic; the library's run reads on after it.
int expand_file(FILE* input, InputStart& start, const struct stat& input_info, const char* name)
{
    read_start(fileno(input), start, QZ_HEADER_NBYTES, false);
    uint64_t declared;
    if (qz_expanded_size(start.bytes, start.nbytes, &declared) == QZ_E_HEADER_CUT) {
        if (start.error)
            fail_read(start.error);
        fail("\"%s\" is damaged: the compressed file ends inside its header", cleanup.input_name);
    }
    FILE* output = stdout;
    OutputPlan plan;
    plan.kind = OutputKind::standard_output;
    if (name) {
        refuse_same_file(name, input_info);
        plan = plan_output(name, false);
        output = open_output(plan, input_info);
    }
    // Expanded data on standard output has it to itself: the progress lines and the report go to
    // standard error then, which is unbuffered, so that each is out before the data after it. So
    // they do when the output is named but is standard output all the same (/dev/stdout).
    FILE* texts = plan.kind == OutputKind::standard_output ? stderr : stdout;

    std::fprintf(texts, "\nexpanding .......\n");
    uint64_t start_ticks = read_ticks();
    // The library reads the items after the header, writes what they give and checks its size and
    // its CRC, taken of the bytes as they were written, standard output included.
    qz_fd_result result;
    int code = qz_expand_fd_after(start.bytes, start.nbytes, fileno(input), fileno(output), &result);
    if (code != QZ_E_LENGTH && code != QZ_E_CRC)
        fail_library_call(code, errno, "expand");
    RunCounters counters{static_cast<int64_t>(result.bytes_in), static_cast<int64_t>(result.bytes_out)};

    std::fprintf(texts, "org-size: %lu  org-crc: %i\n", static_cast<unsigned long>(result.org_size), int{result.org_crc});
    std::fprintf(texts, "out-size: %lu  out-crc: %i\n", static_cast<unsigned long>(counters.bytes_out), int{result.out_crc});
    // A failed check leaves the output as written: the expansion is complete, only wrong.
    if (name)
        commit_output(output, plan, input_info);
    if (code == QZ_E_LENGTH)
        fail_length();
    if (code == QZ_E_CRC)
        fail_crc();
    print_report(texts, RunMode::expand, start_ticks, counters);
    std::fclose(input);
    if (plan.kind == OutputKind::standard_output)
        close_output(stdout);
    else
        finish_standard_output();
    return 0;
}

} // namespace

[[noreturn]] void fail_usage()
{
    std::fputs("\nusage:\tqz file compressed_file\n\tqz file [expanded_file]\n\n"
               "\ttype of 'file' is detected automatically\n\tconsole is default 'expanded_file'\n",
               stderr);
    std::exit(1);
}

[[noreturn]] void fail_length()
{
    std::fflush(stdout);
    std::fputs("\nlenght-error by uncompressing file !\n", stderr);
    std::exit(1);
}

[[noreturn]] void fail_crc()
{
    std::fflush(stdout);
    std::fputs("\nCRC-error by uncompressing file !\n", stderr);
    std::exit(1);
}

int run_qz(int argc, char** argv)
{
    if (argc < 2)
        fail_usage();
    cleanup.input_name = argv[1];
    // Past a file size limit a write then fails with EFBIG and is reported like any other,
    // instead of the signal ending the run before it can clean up. So does a write to a pipe that
    // nobody reads any more (EPIPE): the output is still finished, or undone.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct stat input_info;
    FILE* input = open_input(cleanup.input_name, &input_info);
    const char* second_name = argc >= 3 ? argv[2] : nullptr; // further arguments are ignored

    InputStart start;
    read_start(fileno(input), start, MAGIC_NBYTES, true);
    if (starts_compressed(start))
        return expand_file(input, start, input_info, second_name);
    bool pipe = S_ISFIFO(input_info.st_mode);
    if (pipe && start.nbytes == 0 && !start.error)
        fail("\"%s\" gave no data: nothing was written to the pipe", cleanup.input_name);
    if (!second_name)
        fail_usage(); // nothing has been created yet
    if (pipe) {
        refuse_same_file(second_name, input_info);
        plan_output(second_name, true); // refused before the pipe is read, not after
        input = copy_pipe(input, start.bytes, start.nbytes, second_name, &input_info);
    }
    return compress_file(input, input_info, second_name);
}
