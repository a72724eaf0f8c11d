// Everything one compression keeps between its decisions: the index of earlier starts and the
// state of the parse. A caller creates one all zero (it is about 545 KiB: allocate it with
// new_compressor_state(), don't put it on the stack) and hands it to the functions of parse.h;
// the first parse_begin on it draws its hash (match_index.h). Two states never share anything, so
// compressions on different states can run at once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "codec/match_index.h"

// Where the parse stands, and which mode its search is in (see parse.cpp for the mode machine).
struct ParseState {
    int64_t decision_point; // p: every byte before it is decided
    int pending;            // literals decided and not written: the bytes just before p, 0..15
    int64_t entered;        // starts before this one are in the index
    int64_t next_sweep;     // the start before which the heads are next swept
    int first_key;          // the key the next search walks first, or 0 (find_match)
    int repeat_len;         // lean mode: the last decision's length if 9 to 15, else 0
    int repeat_streak;      // lean mode: how often a length of 9 to 15 came again (parse.cpp)

    Mode mode;              // how the index is searched (match_index.h)
    int64_t mode_check;     // where quick mode next looks at its step count, lean mode at its catch-ups
    int64_t step_limit;     // the steps quick mode may take between two checks
    int64_t lean_until;     // where the spell of lean mode ends
    int64_t quick_from;     // where quick mode last began after lean mode
    int64_t lean_spell_nbytes; // the length of the next spell of lean mode
    // Where the spell of lean mode began, and the index's counts there: the work it took,
    // measured when it ends, sets quick mode's step limit.
    int64_t spell_from;
    int64_t spell_steps;
    int64_t spell_caught_up;
    // Starts entered into the levels lean mode chose to keep up, the quick ones left out.
    int64_t kept_up_starts;
    // Lean mode's last check, and for each level it may keep up, the catch-ups until then and how
    // far they have run above the cost of keeping that level up (parse.cpp).
    int64_t checked_at;
    int64_t checked_caught_up[KEEPABLE_LEVELS];
    int64_t catch_up_excess[KEEPABLE_LEVELS];
    // Quick mode's shifted walks that gave up since its last check, and where they may be tried
    // again after too many did (parse.cpp).
    int64_t shifted_gave_up;
    int64_t shifted_from;
};

struct CompressorState {
    MatchIndex index;
    ParseState parse;
};

struct FreeCompressorState {
    void operator()(CompressorState* state) const { std::free(state); }
};
using CompressorStatePtr = std::unique_ptr<CompressorState, FreeCompressorState>;

// A state of zero bytes, which is what value-initializing one would give (it holds integers and
// arrays of them only). From calloc, whose fresh pages the kernel has zeroed already: the 545 KiB
// are not written once more, and the pages of tables a run never uses (lean mode's links, say,
// where the whole input stays in quick mode) are never touched. Against make_unique, together with
// clearing only the quick levels' heads at parse_begin: the corpus 1.4% faster, whole process.
inline CompressorStatePtr new_compressor_state()
{
    static_assert(std::is_trivially_default_constructible_v<CompressorState> &&
                  std::is_trivially_destructible_v<CompressorState>);
    void* memory = std::calloc(1, sizeof(CompressorState));
    if (!memory)
        throw std::bad_alloc();
    return CompressorStatePtr(static_cast<CompressorState*>(memory));
}
