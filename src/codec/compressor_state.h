// Everything one compression keeps between its decisions: the index of earlier starts and the
// state of the parse. A caller creates one (it is about 330 KiB: allocate it, don't put it on the
// stack) and hands it to the functions of parse.h; two states never share anything, so
// compressions on different states can run at once.
#pragma once

#include <cstdint>

#include "codec/match_index.h"

// Where the parse stands, and which mode its search is in (see parse.cpp for the mode machine).
struct ParseState {
    int64_t decision_point; // p: every byte before it is decided
    int pending;            // literals decided and not written: the bytes just before p, 0..15
    int64_t entered;        // starts before this one are in the index
    int64_t next_sweep;     // the start before which the heads are next swept

    bool full;              // full mode: every level is kept up
    int64_t mode_check;     // where quick mode next looks at its step count
    int64_t full_until;     // where full mode ends
    int64_t quick_from;     // where quick mode last began after full mode
    int64_t full_nbytes;    // the length of the next stretch of full mode
};

struct CompressorState {
    MatchIndex index;
    ParseState parse;
};
