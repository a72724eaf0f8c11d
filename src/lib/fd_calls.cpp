// The calls over file descriptors: one compression run and one expansion run of a file, the
// header, the codec and its threads, and the checks around them, on stdio streams over copies of
// the caller's descriptors. The qz program runs through these two and nothing else of the codec.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/codec.h"
#include "lib/library.h"

namespace {

// Writes of 256 KiB: the compressor writes the items of 64 KiB of input (10 to 70 KB) at a time,
// which stdio's page-sized buffer would pass on as a write(2) for every 4 KiB. In writes of
// 256 KiB the corpus compresses 2.4 to 3.2% faster, whole process (alternating runs, median of
// 7); 64 KiB did as well, 1 MiB 1.9% worse (its pages are touched for the first time in every
// run). The expander's output keeps stdio's own buffer (expand_fds says why).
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

// The output's own stream, with a buffer of OUTPUT_BUFFER_NBYTES that outlives it (stdio takes
// the size of a buffer it allocates itself from the file, not from setvbuf).
struct OutputStream {
    std::unique_ptr<char[]> buffer;
    StreamPtr stream;
};

// The buffer holds the whole output of an input of `in_nbytes` bytes where that is less than
// OUTPUT_BUFFER_NBYTES (the items of 16 input bytes take at most 17): a 1 KiB file then needs no
// 256 KiB mmap and its munmap, and compresses in 0.98x the wall time.
bool open_output(int out_fd, uint64_t in_nbytes, OutputStream& output)
{
    output.stream.reset(open_copy(out_fd, false));
    if (!output.stream)
        return false;
    size_t buffer_nbytes = static_cast<size_t>(std::min<uint64_t>(in_nbytes + in_nbytes / 16 + 64, OUTPUT_BUFFER_NBYTES));
    output.buffer.reset(new char[buffer_nbytes]);
    setvbuf(output.stream.get(), output.buffer.get(), _IOFBF, buffer_nbytes);
    return true;
}

// Where the header can go after the items: a regular file written at an offset of its own (not
// appended to, where pwrite(2) would append too). Its offset, or -1.
off_t header_offset_after_items(int out_fd)
{
    struct stat info;
    if (fstat(out_fd, &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    int flags = fcntl(out_fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND))
        return -1;
    return lseek(out_fd, 0, SEEK_CUR);
}

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The compression's CRC covers exactly the bytes it parsed (each thread parses a private copy of
// what it read): a file that grew or shrank shows in their number or the size, and one written to
// at the same size in its modification or change time, to the nanosecond, as archivers see it.
Outcome check_unchanged(int in_fd, const struct stat& before, uint64_t nbytes, const StreamResult& result)
{
    struct stat after;
    if (fstat(in_fd, &after) != 0)
        return {QZ_E_READ, errno};
    if (static_cast<uint64_t>(result.bytes_in) != nbytes || after.st_size != before.st_size)
        return {QZ_E_INPUT_SIZE_CHANGED, 0};
    if (!same_time(after.st_mtim, before.st_mtim) || !same_time(after.st_ctim, before.st_ctim))
        return {QZ_E_INPUT_CHANGED, 0};
    return {QZ_OK, 0};
}

// The CRC of the `nbytes` bytes at `offset` of `in_fd`, after a CRC of `crc` so far; false when a
// read fails or the file ends first.
bool crc_of_range(int in_fd, off_t offset, uint64_t nbytes, uint16_t& crc)
{
    uint8_t block[1 << 16];
    while (nbytes > 0) {
        ssize_t got = pread(in_fd, block, static_cast<size_t>(std::min<uint64_t>(nbytes, sizeof block)), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        crc = crc16_update(crc, block, static_cast<size_t>(got));
        offset += got;
        nbytes -= static_cast<uint64_t>(got);
    }
    return true;
}

// The compression's counts into the report; its read or memory error, if it met one (a write
// error each caller handles in its own way).
Outcome take_counts(const StreamResult& result, qz_fd_result& report)
{
    report.bytes_in = static_cast<uint64_t>(result.bytes_in);
    report.bytes_out = HEADER_SIZE + static_cast<uint64_t>(result.bytes_out);
    report.out_crc = result.crc;
    if (result.read_error)
        return {QZ_E_READ, result.read_error};
    if (result.memory_error)
        return {QZ_E_MEMORY, result.memory_error};
    return {QZ_OK, 0};
}

// Items first, from 12 bytes past the output's offset, and the header last, at that offset, with
// the CRC the compression took: the input is read once.
Outcome compress_items_first(int in_fd, FILE* input, off_t origin, FILE* output, off_t header_at,
                             const struct stat& before, uint64_t nbytes, const ParallelPlan& plan, qz_fd_result& report)
{
    if (fseeko(output, header_at + static_cast<off_t>(HEADER_SIZE), SEEK_SET) != 0)
        return {QZ_E_WRITE, errno};
    StreamResult result = compress_stream_planned(input, output, plan);
    Outcome failed = take_counts(result, report);
    if (failed.code != QZ_OK)
        return failed;
    if (result.write_error) {
        // The compression stopped reading at the failed write (its CRC covers a part that only
        // it knows): the header's CRC, which the caller may want to report, is taken over the
        // input once more. Only a failed run pays for it.
        uint16_t crc = 0;
        if (crc_of_range(in_fd, origin, nbytes, crc)) {
            report.org_crc = crc;
            report.header_known = 1;
        }
        return {QZ_E_WRITE, result.write_error};
    }
    report.org_crc = result.crc;
    report.header_known = 1;
    Outcome unchanged = check_unchanged(in_fd, before, nbytes, result);
    if (unchanged.code != QZ_OK)
        return unchanged;
    int error = 0;
    if (!flush_ok(output, &error))
        return {QZ_E_WRITE, error};
    FileHeader header{static_cast<uint32_t>(nbytes), result.crc};
    uint8_t bytes[HEADER_SIZE];
    encode_header(header, bytes);
    errno = 0;
    if (pwrite(fileno(output), bytes, HEADER_SIZE, header_at) != static_cast<ssize_t>(HEADER_SIZE))
        return {QZ_E_WRITE, errno ? errno : EIO};
    return {QZ_OK, 0};
}

// Into an output that cannot seek (a pipe, a device) the header must go first: one pass over the
// input for its CRC, then back to the start for the compression, whose own CRC must agree.
Outcome compress_after_crc(int in_fd, FILE* input, FILE* output, off_t origin, const struct stat& before,
                           uint64_t nbytes, const ParallelPlan& plan, qz_fd_result& report)
{
    FileHeader header;
    header.org_size = static_cast<uint32_t>(nbytes);
    errno = 0;
    header.org_crc = crc16_stream(input, header.org_size);
    if (std::ferror(input))
        return {QZ_E_READ, errno ? errno : EIO};
    if (fseeko(input, origin, SEEK_SET) != 0)
        return {QZ_E_READ, errno};
    report.org_crc = header.org_crc;
    report.header_known = 1;
    write_header(output, header);

    StreamResult result = compress_stream_planned(input, output, plan);
    Outcome failed = take_counts(result, report);
    if (failed.code != QZ_OK)
        return failed;
    if (result.write_error)
        return {QZ_E_WRITE, result.write_error};
    int error = 0;
    if (!flush_ok(output, &error))
        return {QZ_E_WRITE, error};
    Outcome unchanged = check_unchanged(in_fd, before, nbytes, result);
    if (unchanged.code == QZ_E_INPUT_SIZE_CHANGED || unchanged.code == QZ_E_READ)
        return unchanged;
    if (result.crc != header.org_crc || unchanged.code != QZ_OK)
        return {QZ_E_INPUT_CHANGED, 0};
    return {QZ_OK, 0};
}

Outcome compress_fds(int in_fd, int out_fd, unsigned threads, qz_fd_result& report)
{
    struct stat before;
    if (fstat(in_fd, &before) != 0)
        return {QZ_E_READ, errno};
    if (!S_ISREG(before.st_mode))
        return {QZ_E_ARGUMENT, EINVAL};
    off_t origin = lseek(in_fd, 0, SEEK_CUR);
    if (origin < 0)
        return {QZ_E_READ, errno};
    uint64_t nbytes = before.st_size > origin ? static_cast<uint64_t>(before.st_size - origin) : 0;
    if (nbytes > UINT32_MAX)
        return {QZ_E_TOO_LARGE, EFBIG};
    report.org_size = static_cast<uint32_t>(nbytes);

    StreamPtr input(open_copy(in_fd, true));
    if (!input)
        return open_failure(QZ_E_READ);
    OutputStream output;
    if (!open_output(out_fd, nbytes, output))
        return open_failure(QZ_E_WRITE);

    int cpus = static_cast<int>(threads == 0 ? static_cast<unsigned>(usable_cpus()) : std::min(threads, MAX_THREADS));
    const ParallelPlan plan = plan_compression(static_cast<int64_t>(nbytes), cpus);
    off_t header_at = header_offset_after_items(out_fd);
    if (header_at >= 0)
        return compress_items_first(in_fd, input.get(), origin, output.stream.get(), header_at, before, nbytes, plan,
                                    report);
    return compress_after_crc(in_fd, input.get(), output.stream.get(), origin, before, nbytes, plan, report);
}

// Expands the file whose first `head_nbytes` bytes the caller has read already; the rest comes
// from `in_fd`, through a plain stream (read_items says why).
Outcome expand_fds(const uint8_t* head, size_t head_nbytes, int in_fd, int out_fd, qz_fd_result& report)
{
    StreamPtr rest(open_copy(in_fd, true));
    if (!rest)
        return open_failure(QZ_E_READ);
    // Unbuffered, each request is one read(2) into the expander's block: with stdio's 4 KiB buffer
    // a head of 4 KiB put every block's read out of step, one of 124 KiB and one of 4 KiB each
    // (33 read calls for a 2.1 MB file, 17 unbuffered).
    setvbuf(rest.get(), nullptr, _IONBF, 0);
    ItemInput input{head, head_nbytes, rest.get()};
    uint8_t bytes[HEADER_SIZE];
    errno = 0;
    size_t got = read_items(input, bytes, HEADER_MAGIC_SIZE);
    report.bytes_in = got;
    if (got < HEADER_MAGIC_SIZE && std::ferror(input.rest))
        return {QZ_E_READ, errno ? errno : EIO};
    if (!is_header_magic(bytes, got))
        return {QZ_E_NOT_COMPRESSED, 0};
    errno = 0;
    got += read_items(input, bytes + got, HEADER_SIZE - got);
    report.bytes_in = got;
    if (got < HEADER_SIZE) {
        if (std::ferror(input.rest))
            return {QZ_E_READ, errno ? errno : EIO};
        return {QZ_E_HEADER_CUT, 0};
    }
    DeclaredHeader header;
    read_declared_header(bytes, HEADER_SIZE, &header);
    report.org_size = header.org_size;
    report.org_crc = header.org_crc;
    report.header_known = 1;

    // The expander writes whole blocks of about 256 KiB: unbuffered, each is one write(2) from
    // the block. Through stdio's 4 KiB buffer each went out as a write of 252 KiB and one of
    // 4 KiB copied through the buffer (65 calls for magic.mgc's 8.3 MB, 33 now); a buffer of
    // OUTPUT_BUFFER_NBYTES copied all of them (2.7% slower over the corpus, and 250 KiB more).
    StreamPtr output(open_copy(out_fd, false));
    if (!output)
        return open_failure(QZ_E_WRITE);
    setvbuf(output.get(), nullptr, _IONBF, 0);
    StreamResult result = expand_stream_after(input, output.get(), header.org_size);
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
    if (result)
        *result = qz_fd_result{};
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
    return qz_expand_fd_after(nullptr, 0, in_fd, out_fd, result);
}

QZ_API int qz_expand_fd_after(const void* head, size_t head_nbytes, int in_fd, int out_fd, qz_fd_result* result)
{
    if (result)
        *result = qz_fd_result{};
    if (in_fd < 0 || out_fd < 0) {
        errno = EBADF;
        return QZ_E_ARGUMENT;
    }
    if (!head && head_nbytes > 0) {
        errno = EINVAL;
        return QZ_E_ARGUMENT;
    }
    const auto* bytes = static_cast<const uint8_t*>(head);
    return run_fds(result, [&](qz_fd_result& report) { return expand_fds(bytes, head_nbytes, in_fd, out_fd, report); });
}

} // extern "C"
