#include "lib/memory_streams.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

ssize_t write_to_sink(void* cookie, const char* bytes, size_t nbytes)
{
    BufferSink& sink = *static_cast<BufferSink*>(cookie);
    size_t room = sink.capacity - sink.nbytes;
    size_t taken = nbytes < room ? nbytes : room;
    if (taken > 0)
        std::memcpy(sink.data + sink.nbytes, bytes, taken);
    sink.nbytes += taken;
    if (taken < nbytes) {
        // A short count marks the stream as failed; the codec reports it as a write error.
        sink.overflowed = true;
        errno = ENOSPC;
    }
    return static_cast<ssize_t>(taken);
}

} // namespace

FILE* open_buffer_sink(BufferSink& sink)
{
    cookie_io_functions_t functions = {};
    functions.write = write_to_sink;
    FILE* stream = fopencookie(&sink, "wb", functions);
    // Unbuffered: the codec writes in blocks of tens of KB, each copied once, straight in.
    if (stream)
        setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

FILE* open_memory_file(const uint8_t* data, size_t nbytes)
{
    int fd = memfd_create("qz-input", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t written = 0;
    while (written < nbytes) {
        ssize_t n = write(fd, data + written, nbytes - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = error;
            return nullptr;
        }
        written += static_cast<size_t>(n);
    }
    FILE* stream = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!stream) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}
