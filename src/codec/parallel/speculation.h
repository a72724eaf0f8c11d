// The speculation policy of a threaded compression: which streams start, which turn true or
// die, and how much work may be thrown away on the way.
#pragma once

#include "codec/parallel/shared.h"

namespace parallel {

// The next segment a speculative stream may start at, or -1: after the tip's segment, within the
// window, with credit left, and while the work thrown away is within the budget.
int64_t speculation_to_start(const Shared& sh);

// A speculative stream at `segment` (from speculation_to_start), running, with a state.
Stream* start_speculation(Shared& sh, int64_t segment);

// `s` can no longer join the true stream: it dies, and is dropped once no worker runs it.
void mark_dead(Shared& sh, Stream& s);

// The tip met `s` while further on than it: the tip keeps its own items and `s` is dropped, its
// parse thrown away, as a stream that met rather than one that died.
void absorb(Shared& sh, Stream& s);

// Every stream before the tip's candidate that is not true can no longer join the true stream.
void sweep_dead(Shared& sh);

// `s` has just become true: everything it links to is true too. Returns the stream the caller
// must run now (the new tip, when it had given up and waits with its state), or null.
Stream* make_true(Shared& sh, Stream* s);

// The true stream `s` has published items up to `s.items_end`: the first ones tell how
// speculation starts (looks_never_meeting), and speculation may go on.
void note_true_items(Shared& sh, const Stream& s);

} // namespace parallel
