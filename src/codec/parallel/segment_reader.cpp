// Reading segments. Each segment is read into a buffer of its own that also holds the 4096 bytes
// before the segment and 64 after it; the reads of several segments run at once, and each
// reader takes the CRC of the bytes it brought. A segment's history and first bytes come from
// the buffer before it when it is published, in order, so that every byte is read from the file
// once and every parse sees the same bytes; the first short read ends the input, and the CRCs
// are combined in order (crc16_combine) into the CRC of exactly the bytes the parses see. Reads
// stay within the window of speculation: the tip's segment and threads + 3 after it.
#include "codec/parallel/segment_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "format/crc16.h"

namespace parallel {

namespace {

// pread until `nbytes` bytes or the end of the file; -1 on a read error.
int64_t read_fully(int fd, uint8_t* to, int64_t nbytes, int64_t offset)
{
    int64_t got = 0;
    while (got < nbytes) {
        ssize_t n = pread(fd, to + got, static_cast<size_t>(nbytes - got), offset + got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Where a segment's own read begins: its first bytes and the history before them come from the
// buffer of the segment before, so that every byte is read from the file once.
int64_t read_start(const Shared& sh, int64_t segment)
{
    return segment == 0 ? 0 : segment_start(sh, segment) + TAIL_NBYTES;
}

// Publishes the segments read, in order: each takes its history and first bytes from the one
// before, adds its CRC to the input's, and the first short read ends the input.
void publish_reads(Shared& sh)
{
    while (sh.next_read <= sh.last_segment && sh.next_read < static_cast<int64_t>(sh.reads_done.size()) &&
           sh.reads_done[sh.next_read]) {
        int64_t segment = sh.next_read;
        std::unique_ptr<SegmentBuffer> buffer = std::move(sh.reads_done[segment]);
        int64_t first = segment_start(sh, segment);
        int64_t from = read_start(sh, segment);
        if (segment > 0) {
            const SegmentBuffer& before = *sh.buffers[segment - 1]; // kept until this one is published
            std::memcpy(buffer->bytes, before.bytes + (buffer->base - before.base),
                        static_cast<size_t>(from - buffer->base));
        }
        int64_t own_end = buffer->ends_input ? buffer->end : segment_start(sh, segment + 1);
        // The segment's own bytes: those it took from the buffer before, then those it read.
        uint16_t head_crc = crc16_update(0, buffer->bytes + (first - buffer->base), static_cast<size_t>(from - first));
        uint16_t own_crc = crc16_combine(head_crc, buffer->read_crc, static_cast<uint64_t>(own_end - from));
        sh.reader.crc = crc16_combine(sh.reader.crc, own_crc, static_cast<uint64_t>(own_end - first));
        sh.reader.bytes_in = buffer->end;
        if (static_cast<int64_t>(sh.buffers.size()) <= segment)
            sh.buffers.resize(static_cast<size_t>(segment) + 1);
        if (buffer->ends_input)
            sh.last_segment = segment;
        sh.buffers[segment] = std::move(buffer);
        sh.next_read = segment + 1;
    }
    // Reads past the end of the input are of no use.
    int64_t nreads = static_cast<int64_t>(sh.reads_done.size());
    for (int64_t segment = std::min(sh.last_segment, nreads - 1) + 1; segment < nreads; segment++)
        if (sh.reads_done[segment])
            sh.spare_buffers.push_back(std::move(sh.reads_done[segment]));
    sh.buffer_cv.notify_all();
}

} // namespace

// Every stream that may still parse stands at or after `oldest`. Called by the writer, and by a
// reader before it takes a buffer.
void free_buffers(Shared& sh)
{
    int64_t nstreams = static_cast<int64_t>(sh.streams.size());
    while (sh.oldest_stream < nstreams && !sh.streams[sh.oldest_stream])
        sh.oldest_stream++;
    int64_t oldest = segment_of(sh, sh.tip->pos);
    for (int64_t segment = sh.oldest_stream; segment < nstreams; segment++) {
        const Stream* s = sh.streams[segment].get();
        // A stream that is being parsed holds a view of its buffer, dead or not.
        if (s && (s->running || (!s->dead && !s->next && !s->finished)))
            oldest = std::min(oldest, segment_of(sh, s->pos));
    }
    // The last one published gives the next its history.
    oldest = std::min(oldest, sh.next_read - 1);
    for (; sh.oldest_buffer < oldest && sh.oldest_buffer < static_cast<int64_t>(sh.buffers.size()); sh.oldest_buffer++)
        if (sh.buffers[sh.oldest_buffer])
            sh.spare_buffers.push_back(std::move(sh.buffers[sh.oldest_buffer]));
}

// Reads go one segment past the next one a stream may start at, and never further than the
// window of speculation. The workers read what their streams need as they get there; reading
// all of the window at the start of a run kept the second worker of two CPUs from its first
// stream for 0.3 ms, and a read ahead on the calling thread took a CPU from a worker.
bool read_wanted(const Shared& sh, bool for_true_stream)
{
    // The true stream reads its next segment wherever the window stands: it is the one that moves
    // the window.
    if (for_true_stream && !sh.stopping && sh.next_claim <= sh.last_segment)
        return true;
    int64_t tip_segment = segment_of(sh, sh.tip->pos);
    int64_t window_end = std::min(tip_segment + sh.window_segments + 1,
                                  std::max(tip_segment + 1, sh.next_speculation) + 1);
    return !sh.stopping && sh.next_claim <= sh.last_segment && sh.next_claim <= window_end;
}

bool read_next_segment(Shared& sh, std::unique_lock<std::mutex>& lock, bool for_true_stream)
{
    if (!read_wanted(sh, for_true_stream))
        return false;
    free_buffers(sh); // a buffer freed now is used again at once: no new pages
    int64_t segment = sh.next_claim++;
    std::unique_ptr<SegmentBuffer> buffer = take_buffer(sh);
    const Reader& reader = sh.reader;
    lock.unlock();

    buffer->base = std::max<int64_t>(0, segment_start(sh, segment) - HISTORY_NBYTES);
    int64_t from = read_start(sh, segment);
    int64_t wanted_end = segment_start(sh, segment + 1) + TAIL_NBYTES;
    int64_t got = read_fully(reader.fd, buffer->bytes + (from - buffer->base), wanted_end - from, reader.origin + from);
    int error = got < 0 ? (errno ? errno : EIO) : 0;
    if (got >= 0) {
        buffer->end = from + got;
        buffer->ends_input = buffer->end < wanted_end;
        int64_t own_end = buffer->ends_input ? buffer->end : segment_start(sh, segment + 1);
        buffer->read_crc = crc16_update(0, buffer->bytes + (from - buffer->base), static_cast<size_t>(own_end - from));
    }

    lock.lock();
    if (error) {
        stop(sh, Failure::read, error);
        return true;
    }
    if (static_cast<int64_t>(sh.reads_done.size()) <= segment)
        sh.reads_done.resize(static_cast<size_t>(segment) + 1);
    sh.reads_done[segment] = std::move(buffer);
    publish_reads(sh);
    return true;
}

} // namespace parallel
