// The writer. A true stream's items are final up to its link, or, before it has one, up to where a
// link could still be found; the writer writes them as they become so and frees what it wrote
// (the room of a written chunk serves the next ones), then goes on into the stream the link leads
// to. It writes with the lock let go, through the output stream, in the order of the input.
#include "codec/parallel/writer.h"

#include <cerrno>
#include <vector>


namespace parallel {

namespace {

// Writes what is known of the true stream and frees what is written; `wrote` says whether there
// was anything (the lock was let go meanwhile). Returns false on a write error. Called with the
// lock held; writes without it.
bool write_items(Shared& sh, Writer& writer, std::unique_lock<std::mutex>& lock, bool& wrote)
{
    for (;;) {
        Stream& s = *writer.stream;
        // This stream's part ends at its link. Before it has one, its items are final only up to
        // where a link could still be found: the search's cursor, or the start of the segment the
        // search is to look in next (whole chunks up to there).
        ItemCursor limit{s.first_chunk + static_cast<int64_t>(s.chunks.size()), 0, s.items_end};
        if (s.next) {
            limit = s.link_mine;
        } else if (!s.finished && s.candidate <= sh.last_segment) {
            if (s.mine_ready) {
                limit = s.mine;
            } else {
                int64_t candidate_start = segment_start(sh, s.candidate);
                for (int64_t index = 0; index < static_cast<int64_t>(s.chunks.size()); index++)
                    if (s.chunks[index].end_pos > candidate_start) {
                        limit = {s.first_chunk + index, 0, s.chunks[index].first_pos};
                        break;
                    }
            }
        }
        if (limit.chunk < writer.at.chunk || (limit.chunk == writer.at.chunk && limit.offset < writer.at.offset))
            limit = writer.at;
        struct Piece {
            const uint8_t* data;
            size_t nbytes;
        };
        std::vector<Piece> pieces;
        for (int64_t chunk = writer.at.chunk; chunk <= limit.chunk; chunk++) {
            int64_t index = chunk - s.first_chunk;
            if (index >= static_cast<int64_t>(s.chunks.size()))
                break;
            const Chunk& c = s.chunks[index];
            size_t from = chunk == writer.at.chunk ? writer.at.offset : 0;
            size_t to = chunk == limit.chunk ? limit.offset : c.items.nbytes;
            if (to > from)
                pieces.push_back({c.items.bytes.get() + from, to - from});
        }
        if (!pieces.empty()) {
            wrote = true;
            lock.unlock();
            bool failed = false;
            int error = 0;
            for (const Piece& piece : pieces) {
                errno = 0;
                if (std::fwrite(piece.data, 1, piece.nbytes, writer.output) != piece.nbytes) {
                    error = errno ? errno : EIO;
                    failed = true;
                    break;
                }
                writer.bytes_out += static_cast<int64_t>(piece.nbytes);
            }
            lock.lock();
            if (failed) {
                stop(sh, Failure::write, error);
                return false;
            }
        }
        writer.at = limit;
        if (s.next && writer.at.pos < s.link_mine.pos)
            continue; // it linked while the lock was let go: the rest of its part first
        if (!s.next) {
            // Free written chunks that the search for a link has passed too.
            int64_t needed_from = s.mine_ready ? s.mine.pos : segment_start(sh, s.candidate);
            // (strictly before it: a cursor may stand at the very end of a chunk)
            while (!s.chunks.empty() && s.first_chunk < writer.at.chunk && s.chunks.front().end_pos < needed_from) {
                s.chunks.pop_front();
                s.first_chunk++;
            }
            return true;
        }
        // On into the stream it links to; this one is done with.
        Stream* next = s.next;
        writer.at = s.link_theirs;
        writer.stream = next;
        if (!s.running)
            drop_stream(sh, s);
    }
}

} // namespace

void run_writer(Shared& sh, Writer& writer, std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        if (sh.stopping)
            return;
        bool wrote = false;
        if (!write_items(sh, writer, lock, wrote))
            return;
        Stream& w = *writer.stream;
        if (w.finished && !w.next && writer.at.pos >= w.items_end && sh.parse_done)
            return;
        if (!wrote)
            sh.main_cv.wait(lock); // nothing changed since the last look: all of it was under the lock
    }
}

} // namespace parallel
