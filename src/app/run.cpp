#include "app/run.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/report.h"
#include "codec/compressor.h"
#include "codec/expander.h"
#include "codec/parallel_compressor.h"
#include "format/crc16.h"
#include "format/file_header.h"

namespace {

const char* input_name;
const char* output_name;            // nullptr while the output is standard output
volatile sig_atomic_t remove_output_on_failure; // a compressed file of this run, and a regular file
volatile sig_atomic_t remove_output_on_signal;  // a regular file this run truncated or made, unfinished

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the run on an error of our own: "qz: " and the message on standard error, status 1. A
// partial compressed file that this run created is removed first, so that a failed compression
// never leaves a file that looks like a good one.
[[gnu::format(printf, 1, 2)]] [[noreturn]] void fail(const char* format, ...)
{
    std::fflush(stdout); // keep the order of what was already said
    std::fputs("qz: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    if (remove_output_on_failure)
        unlink(output_name);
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
    fail("read error on \"%s\": %s", input_name, std::strerror(error));
}

[[noreturn]] void fail_write(int error)
{
    if (output_name)
        fail("write error on \"%s\": %s", output_name, std::strerror(error));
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

// A read or write that failed inside the codec ends the run with its reason.
void check_codec_result(const StreamResult& result)
{
    if (result.read_error)
        fail_read(result.read_error);
    if (result.write_error)
        fail_write(result.write_error);
}

// An interrupted run must not leave a partial file behind that looks like a whole one: remove
// it, then end as the signal would have.
void remove_output_and_reraise(int signal_number)
{
    if (remove_output_on_signal)
        unlink(output_name);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Takes over the interrupts that were not ignored when qz started. One that was ignored stays so:
// a run under nohup, or started in the background by a shell without job control, goes on.
void catch_interrupts()
{
    for (int signal_number : INTERRUPTS) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            signal(signal_number, remove_output_and_reraise);
    }
}

// Holds the interrupts back, and then lets them come as before, so that between creating the
// output and noting that it is to be removed no signal can end the run.
sigset_t mask_before_hold;

void hold_interrupts()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : INTERRUPTS)
        sigaddset(&set, signal_number);
    sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
}

void release_interrupts()
{
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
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
        fail("\"%s\" is the same file as the input \"%s\"", name, input_name);
}

// A compressed file goes out through this buffer. With stdio's own, of one page, the compressor's
// writes (the items of 64 KiB of input, 10 to 70 KB each) became a write(2) for every 4 KiB; in
// writes of 256 KiB the corpus compresses 2.4 to 3.2% faster, whole process (alternating runs,
// median of 7). 64 KiB did as well, 1 MiB 1.9% worse (its pages are touched for the first time in
// every run). The expander writes about 256 KiB at a time, which stdio passes on as they are.
char output_buffer[1 << 18];

// Creates the output, or truncates it when it exists. A file made here gets the permission bits
// of a regular input (never setuid, setgid or sticky), whatever the umask; with a pipe for input
// it gets 0666 less the umask. A file that exists keeps its own mode. A regular file is noted for
// removal by an interrupt before any signal can come.
FILE* open_output(const char* name, bool readable, const struct stat& input_info)
{
    int access = (readable ? O_RDWR : O_WRONLY) | O_CLOEXEC;
    bool regular_input = S_ISREG(input_info.st_mode);
    hold_interrupts();
    int fd = open(name, access | O_CREAT | O_EXCL, regular_input ? 0600 : 0666);
    if (fd >= 0 && regular_input)
        fchmod(fd, input_info.st_mode & 0777); // at open the umask narrowed the mode
    if (fd < 0 && errno == EEXIST)
        fd = open(name, access | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        fail("can't create \"%s\": %s", name, std::strerror(errno));
    FILE* stream = fdopen(fd, readable ? "wb+" : "wb");
    if (!stream)
        fail("can't create \"%s\": %s", name, std::strerror(errno));
    output_name = name;
    struct stat output_info;
    remove_output_on_signal = fstat(fd, &output_info) == 0 && S_ISREG(output_info.st_mode);
    release_interrupts();
    return stream;
}

// The output is whole and closed: from here on nothing removes it.
void keep_output()
{
    remove_output_on_failure = 0;
    remove_output_on_signal = 0;
}

// Whether the output named on the command line is the file that standard output writes to (a name
// such as /dev/stdout, or the same file by another path): texts printed there would land in the
// data. A terminal, or a device such as /dev/null, takes both as it always did.
bool is_standard_output(FILE* output)
{
    struct stat named, standard;
    return fstat(fileno(output), &named) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           named.st_dev == standard.st_dev && named.st_ino == standard.st_ino && !S_ISCHR(named.st_mode);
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
    std::string path = output;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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
            fail("\"%s\" is too large: qz compresses files smaller than 4 GiB", input_name);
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

// An input of at most this many bytes, compressed on one thread, is mapped into memory for the
// header's CRC, which then reads the file's pages where they are instead of copying them out
// first. The compression reads the pages again, in blocks of 256 KiB copied into its own buffer
// (a stream over the mapped pages): it parses only those private bytes and takes the CRC of
// exactly them, so a change that comes and goes while the file is compressed shows as a CRC that
// differs, never as items of bytes that no CRC covered. Measured whole process on the corpus (one
// pinned CPU, alternating runs): parsing the mapped pages in place was about 1% faster, but let
// such a change through; reading the file in blocks with read(2) for the compression was 2 to 3%
// slower; read whole into memory instead, 6% slower, since every page is then a fresh one to fault
// in and fill. Larger inputs, and those that several threads compress, are read in blocks:
// mapping them at once would read a file larger than memory twice from disk.
constexpr uint32_t MAPPED_MAX_NBYTES = 64u << 20;

// The mapped input, while it is mapped: another process can cut the file short meanwhile, and a
// read of a page past its new end then faults (SIGBUS). The run ends as when a file read in blocks
// changes size, by a handler that may do only what a signal handler can: the message is made
// beforehand.
const uint8_t* mapped_input;
size_t mapped_nbytes;
std::string cut_short_message;

void end_run_on_cut_short_input(int signal_number, siginfo_t* info, void*)
{
    const auto* at = static_cast<const uint8_t*>(info->si_addr);
    if (mapped_input && at >= mapped_input && at < mapped_input + mapped_nbytes) {
        ssize_t ignored = write(STDERR_FILENO, cut_short_message.data(), cut_short_message.size());
        (void)ignored;
        if (remove_output_on_failure)
            unlink(output_name);
        _exit(1);
    }
    // Not a page of the input: the fault is not ours to explain, and happens again as usual.
    signal(signal_number, SIG_DFL);
}

// Maps the `nbytes` bytes of the input; nullptr when it cannot be mapped (the caller reads it in
// blocks instead). The pages come in as the header's CRC first reads them, 16 at a fault: for
// 4.6 MB in the page cache that took 290 us, where MAP_POPULATE, which takes them one by one,
// took 400.
const uint8_t* map_input(FILE* input, uint32_t nbytes)
{
    if (nbytes == 0)
        return nullptr;
    void* at = mmap(nullptr, nbytes, PROT_READ, MAP_PRIVATE, fileno(input), 0);
    if (at == MAP_FAILED)
        return nullptr;
    cut_short_message = "qz: \"" + std::string(input_name) + "\" changed size while it was being compressed\n";
    mapped_input = static_cast<const uint8_t*>(at);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapped_nbytes = (size_t{nbytes} + page - 1) / page * page;
    struct sigaction action = {};
    action.sa_sigaction = end_run_on_cut_short_input;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
    return mapped_input;
}

void unmap_input()
{
    const uint8_t* at = mapped_input;
    mapped_input = nullptr;
    munmap(const_cast<uint8_t*>(at), mapped_nbytes);
}

// Compresses the mapped input through a stream over its pages, unbuffered, so that each of the
// compressor's reads is one copy of a block into its own buffer.
StreamResult compress_mapped(const uint8_t* mapped, uint32_t nbytes, FILE* output)
{
    FILE* pages = fmemopen(const_cast<uint8_t*>(mapped), nbytes, "rb");
    if (!pages)
        fail_read(errno);
    setvbuf(pages, nullptr, _IONBF, 0);
    StreamResult result = compress_stream(pages, output);
    std::fclose(pages);
    return result;
}

int compress_file(FILE* input, const struct stat& input_info, const char* name)
{
    // The header's org_size has 32 bits.
    if (static_cast<uint64_t>(input_info.st_size) > UINT32_MAX)
        fail("\"%s\" is too large: qz compresses files smaller than 4 GiB", input_name);
    refuse_same_file(name, input_info);
    catch_interrupts();
    FILE* output = open_output(name, false, input_info);
    setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    remove_output_on_failure = remove_output_on_signal;
    // Standard output carries the texts, unless it is the output itself: then standard error does.
    FILE* texts = is_standard_output(output) ? stderr : stdout;

    std::rewind(input);
    FileHeader header;
    header.org_size = static_cast<uint32_t>(input_info.st_size);
    const ParallelPlan plan = plan_compression(header.org_size, usable_cpus());
    const uint8_t* mapped = nullptr;
    if (plan.threads == 1 && header.org_size <= MAPPED_MAX_NBYTES)
        mapped = map_input(input, header.org_size);
    if (mapped) {
        header.org_crc = crc16_update(0, mapped, header.org_size);
    } else {
        header.org_crc = crc16_stream(input, header.org_size);
        if (std::ferror(input))
            fail_read(errno);
        std::rewind(input);
    }
    std::fprintf(texts, "\norg-size: %lu  org-crc: %i\n", static_cast<unsigned long>(header.org_size), int{header.org_crc});
    write_header(output, header);

    std::fprintf(texts, "\ncompressing .....\n");
    uint64_t start_ticks = read_ticks();
    StreamResult result;
    if (mapped) {
        // Out before a fault can end the run, as fail() would have them.
        std::fflush(texts);
        result = compress_mapped(mapped, header.org_size, output);
        unmap_input();
    } else {
        result = compress_stream_planned(input, output, plan);
    }
    check_codec_result(result);
    // The header promises org_size bytes with org_crc; a file that grew, shrank or was written to
    // meanwhile would give a compressed file that cannot expand to what it claims. The compression
    // took its CRC of the bytes it compressed; a mapped file, read to org_size bytes, shows that it
    // grew by its size.
    struct stat now;
    if (result.bytes_in != header.org_size ||
        (mapped && (fstat(fileno(input), &now) != 0 || now.st_size != input_info.st_size)))
        fail("\"%s\" changed size while it was being compressed", input_name);
    if (result.crc != header.org_crc)
        fail("\"%s\" changed while it was being compressed", input_name);
    close_output(output); // before the report: a run that could not write its file is no success
    keep_output();
    print_report(texts, RunMode::compress, start_ticks, RunCounters{result.bytes_in, int64_t{HEADER_SIZE} + result.bytes_out});
    std::fclose(input);
    finish_standard_output();
    return 0;
}

int expand_file(FILE* input, const struct stat& input_info, const char* name)
{
    FileHeader header;
    if (!read_header_fields(input, &header)) {
        if (std::ferror(input))
            fail_read(errno);
        fail("\"%s\" is damaged: the compressed file ends inside its header", input_name);
    }
    FILE* output = stdout;
    if (name) {
        refuse_same_file(name, input_info);
        catch_interrupts();
        output = open_output(name, true, input_info);
    }
    // Expanded data on standard output has it to itself: the progress lines and the report go to
    // standard error then, which is unbuffered, so that each is out before the data after it. So
    // they do when the output is named but is standard output all the same (/dev/stdout).
    FILE* texts = name && !is_standard_output(output) ? stdout : stderr;

    std::fprintf(texts, "\nexpanding .......\n");
    uint64_t start_ticks = read_ticks();
    StreamResult result = expand_stream(input, output);
    check_codec_result(result);
    // The CRC is taken of the bytes as they are written, so it covers exactly what reached the
    // output, standard output included; it only counts once the output has taken all of them.
    flush_output(output);
    uint16_t output_crc = result.crc;
    RunCounters counters{int64_t{HEADER_SIZE} + result.bytes_in, result.bytes_out};

    std::fprintf(texts, "org-size: %lu  org-crc: %i\n", static_cast<unsigned long>(header.org_size), int{header.org_crc});
    std::fprintf(texts, "out-size: %lu  out-crc: %i\n", static_cast<unsigned long>(counters.bytes_out), int{output_crc});
    // A failed check leaves the output as written: the expansion is complete, only wrong.
    keep_output();
    if (counters.bytes_out != header.org_size)
        fail_length();
    if (output_crc != header.org_crc)
        fail_crc();
    if (name)
        close_output(output);
    print_report(texts, RunMode::expand, start_ticks, counters);
    std::fclose(input);
    if (name)
        finish_standard_output();
    else
        close_output(stdout);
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
    input_name = argv[1];
    // Past a file size limit a write then fails with EFBIG and is reported like any other,
    // instead of the signal ending the run before it can clean up. So does a write to a pipe that
    // nobody reads any more (EPIPE): the output is still finished, or undone.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct stat input_info;
    FILE* input = open_input(input_name, &input_info);
    const char* second_name = argc >= 3 ? argv[2] : nullptr; // further arguments are ignored

    uint8_t line[HEADER_MAGIC_SIZE];
    size_t line_nbytes = read_magic_line(input, line);
    if (is_header_magic(line, line_nbytes))
        return expand_file(input, input_info, second_name);
    bool pipe = S_ISFIFO(input_info.st_mode);
    if (pipe && line_nbytes == 0 && !std::ferror(input))
        fail("\"%s\" gave no data: nothing was written to the pipe", input_name);
    if (!second_name)
        fail_usage(); // nothing has been created yet
    if (pipe) {
        refuse_same_file(second_name, input_info);
        input = copy_pipe(input, line, line_nbytes, second_name, &input_info);
    }
    return compress_file(input, input_info, second_name);
}
