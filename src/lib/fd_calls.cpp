// The calls over file descriptors: the codec's stream functions on stdio streams over copies of
// the caller's descriptors, with the checks the qz program makes around them.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/codec.h"
#include "lib/library.h"

namespace {

// Writes of 256 KiB: the compressor writes the items of 64 KiB of input (10 to 70 KB) at a time,
// which stdio's page-sized buffer would pass on as a write(2) for every 4 KiB.
constexpr size_t OUTPUT_BUFFER_NBYTES = 1 << 18;

constexpr unsigned MAX_THREADS = 1024;

// A code with the errno that explains it, set once the streams are closed.
struct Outcome {
    int code;
    int error;
};

// A stream over a copy of `fd`, so that closing it leaves the caller's descriptor open; nullptr
// with errno set when there is none. A descriptor not open for the direction fails as read(2)
// or write(2) would, with EBADF.
FILE* open_copy(int fd, bool reading)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return nullptr;
    int access = flags & O_ACCMODE;
    if (access == (reading ? O_WRONLY : O_RDONLY)) {
        errno = EBADF;
        return nullptr;
    }
    int copy = dup(fd);
    if (copy < 0)
        return nullptr;
    FILE* stream = fdopen(copy, reading ? "rb" : "wb");
    if (!stream) {
        int error = errno;
        close(copy);
        errno = error;
    }
    return stream;
}

// The code for a stream that could not be opened: out of memory, or the descriptor's fault.
Outcome open_failure(int io_code)
{
    return {errno == ENOMEM ? QZ_E_MEMORY : io_code, errno};
}

// Writes out what `output` holds; false, with the errno, when a write failed now or earlier.
bool flush_ok(FILE* output, int* error)
{
    errno = 0;
    if (std::fflush(output) == 0 && !std::ferror(output))
        return true;
    *error = errno ? errno : EIO;
    return false;
}

Outcome compress_fds(int in_fd, int out_fd, unsigned threads, qz_fd_result& report)
{
    struct stat info;
    if (fstat(in_fd, &info) != 0)
        return {QZ_E_READ, errno};
    if (!S_ISREG(info.st_mode))
        return {QZ_E_ARGUMENT, EINVAL};
    off_t origin = lseek(in_fd, 0, SEEK_CUR);
    if (origin < 0)
        return {QZ_E_READ, errno};
    uint64_t nbytes = info.st_size > origin ? static_cast<uint64_t>(info.st_size - origin) : 0;
    if (nbytes > UINT32_MAX)
        return {QZ_E_TOO_LARGE, EFBIG};

    StreamPtr input(open_copy(in_fd, true));
    if (!input)
        return open_failure(QZ_E_READ);
    StreamPtr output(open_copy(out_fd, false));
    if (!output)
        return open_failure(QZ_E_WRITE);
    setvbuf(output.get(), nullptr, _IOFBF, OUTPUT_BUFFER_NBYTES);

    // The header needs the size and the CRC before the first item: one pass for the CRC, then
    // back to the start for the compression.
    FileHeader header;
    header.org_size = static_cast<uint32_t>(nbytes);
    errno = 0;
    header.org_crc = crc16_stream(input.get(), header.org_size);
    if (std::ferror(input.get()))
        return {QZ_E_READ, errno ? errno : EIO};
    if (fseeko(input.get(), origin, SEEK_SET) != 0)
        return {QZ_E_READ, errno};
    report.org_size = header.org_size;
    report.org_crc = header.org_crc;
    write_header(output.get(), header);

    int cpus = static_cast<int>(threads == 0 ? static_cast<unsigned>(usable_cpus()) : std::min(threads, MAX_THREADS));
    const ParallelPlan plan = plan_compression(static_cast<int64_t>(nbytes), cpus);
    StreamResult result = compress_stream_planned(input.get(), output.get(), plan);
    report.bytes_in = static_cast<uint64_t>(result.bytes_in);
    report.bytes_out = HEADER_SIZE + static_cast<uint64_t>(result.bytes_out);
    report.out_crc = result.crc;
    if (result.read_error)
        return {QZ_E_READ, result.read_error};
    if (result.write_error)
        return {QZ_E_WRITE, result.write_error};
    int error = 0;
    if (!flush_ok(output.get(), &error))
        return {QZ_E_WRITE, error};
    // The header promises org_size bytes with org_crc: a file that grew, shrank or was written to
    // meanwhile gives a compressed file that cannot expand to what it claims.
    struct stat now;
    if (result.bytes_in != static_cast<int64_t>(nbytes) || (fstat(in_fd, &now) == 0 && now.st_size != info.st_size))
        return {QZ_E_INPUT_SIZE_CHANGED, 0};
    if (result.crc != header.org_crc)
        return {QZ_E_INPUT_CHANGED, 0};
    return {QZ_OK, 0};
}

Outcome expand_fds(int in_fd, int out_fd, qz_fd_result& report)
{
    StreamPtr input(open_copy(in_fd, true));
    if (!input)
        return open_failure(QZ_E_READ);
    uint8_t magic[HEADER_MAGIC_SIZE];
    errno = 0;
    size_t got = std::fread(magic, 1, sizeof magic, input.get());
    report.bytes_in = got;
    if (got < sizeof magic && std::ferror(input.get()))
        return {QZ_E_READ, errno ? errno : EIO};
    if (!is_header_magic(magic, got))
        return {QZ_E_NOT_COMPRESSED, 0};
    FileHeader header;
    errno = 0;
    if (!read_header_fields(input.get(), &header)) {
        if (std::ferror(input.get()))
            return {QZ_E_READ, errno ? errno : EIO};
        return {QZ_E_HEADER_CUT, 0};
    }
    report.bytes_in = HEADER_SIZE;
    report.org_size = header.org_size;
    report.org_crc = header.org_crc;

    StreamPtr output(open_copy(out_fd, false));
    if (!output)
        return open_failure(QZ_E_WRITE);
    StreamResult result = expand_stream(input.get(), output.get());
    report.bytes_in += static_cast<uint64_t>(result.bytes_in);
    report.bytes_out = static_cast<uint64_t>(result.bytes_out);
    report.out_crc = result.crc;
    if (result.read_error)
        return {QZ_E_READ, result.read_error};
    if (result.write_error)
        return {QZ_E_WRITE, result.write_error};
    // The CRC is of the bytes as they were written; it counts once the output has taken them all.
    int error = 0;
    if (!flush_ok(output.get(), &error))
        return {QZ_E_WRITE, error};
    if (report.bytes_out != header.org_size)
        return {QZ_E_LENGTH, 0};
    if (result.crc != header.org_crc)
        return {QZ_E_CRC, 0};
    return {QZ_OK, 0};
}

// Runs one direction with a report of its own when the caller wants none, and leaves errno as
// the outcome says once every stream is closed.
template <typename Direction>
int run_fds(qz_fd_result* result, Direction direction)
{
    qz_fd_result ignored;
    qz_fd_result& report = result ? *result : ignored;
    report = qz_fd_result{};
    Outcome outcome{QZ_E_MEMORY, ENOMEM}; // what stays when the direction throws
    int code = guarded([&] {
        outcome = direction(report);
        return outcome.code;
    });
    if (outcome.error != 0)
        errno = outcome.error;
    return code;
}

} // namespace

extern "C" {

QZ_API int qz_compress_fd(int in_fd, int out_fd, unsigned threads, qz_fd_result* result)
{
    if (in_fd < 0 || out_fd < 0) {
        errno = EBADF;
        return QZ_E_ARGUMENT;
    }
    return run_fds(result, [&](qz_fd_result& report) { return compress_fds(in_fd, out_fd, threads, report); });
}

QZ_API int qz_expand_fd(int in_fd, int out_fd, qz_fd_result* result)
{
    if (in_fd < 0 || out_fd < 0) {
        errno = EBADF;
        return QZ_E_ARGUMENT;
    }
    return run_fds(result, [&](qz_fd_result& report) { return expand_fds(in_fd, out_fd, report); });
}

} // extern "C"
