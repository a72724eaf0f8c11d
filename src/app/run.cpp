#include "app/run.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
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

// An interrupted compression must not leave a partial file behind that looks like a compressed
// one: remove it, then end as the signal would have.
void remove_output_and_reraise(int signal_number)
{
    if (remove_output_on_failure)
        unlink(output_name);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void close_output(FILE* output)
{
    flush_output(output);
    errno = 0;
    if (std::fclose(output) != 0)
        fail_write(errno ? errno : EIO);
}

// Opens the input for reading, refusing anything but a regular file. It is looked at before it is
// opened, and opened without blocking, so that a FIFO with no writer cannot make the run hang.
FILE* open_input(const char* name, struct stat* info)
{
    if (stat(name, info) != 0)
        fail("can't open \"%s\": %s", name, std::strerror(errno));
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("can't open \"%s\": %s", name, std::strerror(errno));
    if (fstat(fd, info) != 0)
        fail("can't open \"%s\": %s", name, std::strerror(errno));
    if (S_ISDIR(info->st_mode))
        fail("\"%s\" is a directory", name);
    if (!S_ISREG(info->st_mode))
        fail("\"%s\" is not a regular file", name);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, "rb");
    if (!stream)
        fail("can't open \"%s\": %s", name, std::strerror(errno));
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

FILE* open_output(const char* name, const char* mode)
{
    FILE* stream = std::fopen(name, mode);
    if (!stream)
        fail("can't create \"%s\": %s", name, std::strerror(errno));
    output_name = name;
    return stream;
}

int compress_file(FILE* input, const struct stat& input_info, const char* name)
{
    // The header's org_size has 32 bits.
    if (static_cast<uint64_t>(input_info.st_size) > UINT32_MAX)
        fail("\"%s\" is too large: qz compresses files smaller than 4 GiB", input_name);
    refuse_same_file(name, input_info);
    FILE* output = open_output(name, "wb");
    struct stat output_info;
    remove_output_on_failure = fstat(fileno(output), &output_info) == 0 && S_ISREG(output_info.st_mode);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        signal(signal_number, remove_output_and_reraise);

    std::rewind(input);
    FileHeader header;
    header.org_size = static_cast<uint32_t>(input_info.st_size);
    header.org_crc = crc16_stream(input, header.org_size);
    if (std::ferror(input))
        fail_read(errno);
    std::printf("\norg-size: %lu  org-crc: %i\n", static_cast<unsigned long>(header.org_size), int{header.org_crc});
    write_header(output, header);
    std::rewind(input);

    std::printf("\ncompressing .....\n");
    uint16_t start_ticks = read_ticks();
    StreamResult result = compress_stream_parallel(input, output);
    check_codec_result(result);
    // The header promises org_size bytes with org_crc; a file that grew or shrank meanwhile would
    // give a compressed file that cannot expand to what it claims.
    if (result.bytes_in != header.org_size)
        fail("\"%s\" changed size while it was being compressed", input_name);
    close_output(output); // before the report: a run that could not write its file is no success
    print_report(RunMode::compress, start_ticks, RunCounters{result.bytes_in, int64_t{HEADER_SIZE} + result.bytes_out});
    std::fclose(input);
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
        output = open_output(name, "wb+");
    }

    std::printf("\nexpanding .......\n");
    uint16_t start_ticks = read_ticks();
    StreamResult result = expand_stream(input, output);
    check_codec_result(result);
    // The CRC is taken of the bytes as they are written, so it covers exactly what reached the
    // output, standard output included; it only counts once the output has taken all of them.
    flush_output(output);
    uint16_t output_crc = result.crc;
    RunCounters counters{int64_t{HEADER_SIZE} + result.bytes_in, result.bytes_out};

    std::printf("org-size: %lu  org-crc: %i\n", static_cast<unsigned long>(header.org_size), int{header.org_crc});
    std::printf("out-size: %lu  out-crc: %i\n", static_cast<unsigned long>(counters.bytes_out), int{output_crc});
    if (counters.bytes_out != header.org_size)
        fail_length();
    if (output_crc != header.org_crc)
        fail_crc();
    if (name)
        close_output(output);
    print_report(RunMode::expand, start_ticks, counters);
    std::fclose(input);
    if (!name)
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
    // instead of the signal ending the run before it can clean up.
    signal(SIGXFSZ, SIG_IGN);
    struct stat input_info;
    FILE* input = open_input(input_name, &input_info);
    const char* second_name = argc >= 3 ? argv[2] : nullptr; // further arguments are ignored

    if (read_magic(input))
        return expand_file(input, input_info, second_name);
    if (!second_name)
        fail_usage(); // nothing has been created yet
    return compress_file(input, input_info, second_name);
}
