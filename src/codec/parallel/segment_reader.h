// Reading the input for a threaded compression: segments read with pread by whichever thread
// gets to them, published in order with the bytes around them and the CRC of the input so far.
#pragma once

#include <mutex>

#include "codec/parallel/shared.h"

namespace parallel {

// Whether the next segment is to be read now: it is within the window of speculation, or the
// true stream needs it.
bool read_wanted(const Shared& sh, bool for_true_stream);

// Takes the next segment to read, if it is wanted (read_wanted), and reads it with the lock let
// go; segments are read by whichever workers get to them, several at once. Returns false when
// there was none to take. A read error stops the run. Called with the lock held; holds it again
// on return.
bool read_next_segment(Shared& sh, std::unique_lock<std::mutex>& lock, bool for_true_stream);

// Frees the buffers that no stream stands in any more, nor will.
void free_buffers(Shared& sh);

// The view of a segment's buffer for a parse.
inline InputView view_of(const SegmentBuffer& buffer)
{
    return {buffer.bytes, buffer.base, buffer.end - buffer.base, buffer.ends_input};
}

} // namespace parallel
