// Walking the item boundaries of streams: a cursor over a stream's published chunks, and the
// search for the first boundary that a stream shares with the stream of a later segment, where
// it links to it.
#pragma once

#include "codec/item_format.h"
#include "codec/parallel/shared.h"

namespace parallel {

// Moves `at` over the item it stands on (item_format.h reads its lengths from the control byte).
inline void step_item(const uint8_t* items, ItemCursor& at)
{
    uint8_t control = items[at.offset];
    at.offset += static_cast<size_t>(item_nbytes(control));
    at.pos += item_len(control);
}

// Looks for the first boundary that `s` shares with its candidate, as far as both have
// published; links when it finds one (then `s.next` is set). Called with the lock held, by the
// worker of `s`.
void search_link(Shared& sh, Stream& s);

} // namespace parallel
