#include <gtest/gtest.h>

#include "codec/reference/match_finder.h"
#include "test_support.h"

namespace {

void append_all(const Bytes& data)
{
    for (uint8_t byte : data)
        window_append(byte);
}

// Feeds bytes through the window as literals (one at a time, so the look-ahead holds at most one
// byte), which puts them all in the history.
void push_to_history(const Bytes& data)
{
    for (uint8_t byte : data) {
        window_append(byte);
        window_advance(1);
    }
}

// Lengthens the match at the look-ahead start as far as it goes.
int extend_fully()
{
    while (reference_codec.match_len < reference_codec.lookahead_len && match_extend())
        reference_codec.match_len++;
    return reference_codec.match_len;
}

int distance_of_candidate()
{
    return LOOKAHEAD_START - reference_codec.match_offset;
}

} // namespace

TEST(MatchFinder, SecondOfTwoEqualBytesNamesTheFirst)
{
    window_reset();
    push_to_history(bytes_of("a"));
    window_append('a');
    EXPECT_EQ(reference_codec.chain[(LOOKAHEAD_START + 1) & WINDOW_MASK], 1);
    EXPECT_EQ(reference_codec.match_offset, 4079);
}

TEST(MatchFinder, RunReadsItsOwnLookahead)
{
    window_reset();
    push_to_history(bytes_of("a"));
    append_all(Bytes(16, 'a'));
    EXPECT_EQ(extend_fully(), 16);
    EXPECT_EQ(distance_of_candidate(), 1);
}

TEST(MatchFinder, SwitchesToOlderCandidateThatMatchesLonger)
{
    window_reset();
    push_to_history(bytes_of("abcdabce"));
    append_all(bytes_of("abcd"));
    EXPECT_EQ(distance_of_candidate(), 4);
    EXPECT_EQ(extend_fully(), 4);
    EXPECT_EQ(distance_of_candidate(), 8);
}

TEST(MatchFinder, KeepsNearestOfEquallyLongMatches)
{
    window_reset();
    push_to_history(bytes_of("abc1abc2"));
    append_all(bytes_of("abc"));
    EXPECT_EQ(extend_fully(), 3);
    EXPECT_EQ(distance_of_candidate(), 4);
}

// A byte value that recurs 4080 bytes later is linked; 4081 bytes later it is not.
TEST(MatchFinder, ReachIs4080Bytes)
{
    for (int gap : {4080, 4081}) {
        window_reset();
        Bytes history(static_cast<size_t>(gap), 0x00);
        history[0] = 'x';
        push_to_history(history);
        window_append('x');
        uint16_t link = reference_codec.chain[(reference_codec.window_base + LOOKAHEAD_START) & WINDOW_MASK];
        if (gap == 4080) {
            EXPECT_EQ(link, 4080);
            EXPECT_EQ(reference_codec.match_offset, 0);
        } else {
            EXPECT_EQ(link, NO_PREDECESSOR);
            EXPECT_LT(reference_codec.match_offset, 0);
            EXPECT_EQ(match_extend(), 0);
        }
    }
}

// A value first seen after more than 4096 bytes lands in a slot used before and must not inherit
// that slot's old link.
TEST(MatchFinder, ReusedSlotGetsNoStaleLink)
{
    window_reset();
    push_to_history(Bytes(5000, 'a'));
    window_append('z');
    EXPECT_EQ(reference_codec.chain[(reference_codec.window_base + LOOKAHEAD_START) & WINDOW_MASK], NO_PREDECESSOR);
    EXPECT_LT(reference_codec.match_offset, 0);
}

TEST(MatchFinder, EmptiedLookaheadHasNoCandidate)
{
    window_reset();
    push_to_history(bytes_of("ab"));
    append_all(bytes_of("ab"));
    window_advance(2);
    EXPECT_EQ(reference_codec.match_offset, NO_CANDIDATE);
    EXPECT_EQ(reference_codec.lookahead_len, 0);
    window_append('q');
    EXPECT_EQ(match_extend(), 0);
}
