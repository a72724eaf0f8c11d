// The fast compressor's search: at a decision point p, the nearest of the longest matches.
//
// What has to be found. At each decision point p, with n the input's length, the parse needs L,
// the longest common prefix of input[p..] and input[q..] over the earlier starts
// q = p-4080 .. p-1 (q >= 0), capped at min(16, n - p), and D, the smallest distance p - q among
// the starts that reach L. A candidate may overlap p: its bytes are input bytes like any other.
// The step-by-step loop (compressor.h) finds exactly this pair, so any search that finds it
// writes the same stream.
//
// The search, from the shortest key up. The pair table gives the nearest start with L >= 2; if
// there is none the byte is a literal. Then the state (l, D) is the best so far, with
//   invariant A: every start nearer than D matches fewer than l bytes;
// and a walk runs along the chain of the longest key k <= l + 1 that is kept up, looking at starts
// from D on. A start that is not in that bucket differs from p within its first k bytes, so it
// matches at most l bytes; a start in the bucket is rejected by one byte (the one at l) or
// measured with a single 16-byte compare. A start that matches more than l bytes becomes (l, D),
// which keeps A since every start between the old and the new D was looked at. When the walk
// leaves the 4080 bytes of reach, every start farther than D matches at most l bytes: (l, D) is
// the nearest of the longest. After an improvement the walk goes on in the chain of the new key:
// from the new best start itself when that key is at most l (the start matches the key, so it is
// in the bucket, and the nearer part of the bucket holds only shorter matches), or from the
// bucket's head when the key is exactly l + 1; then every real member of the bucket matches more
// than l bytes, so the first one met wins, and an empty bucket ends the search at once.
//
// Two modes. Keeping a chain up costs about 0.7 ns a byte, so quick mode keeps only keys 3 and
// 8 and walks a chain to its end when the best length lies between two keys. Inputs made
// against those keys (records of k fixed bytes and one varying byte, random text over a few
// letters) make such walks thousands of steps long. Quick mode counts its steps; when they pass
// a limit, full mode rebuilds the other chains from the 4080 starts in reach and keeps up all
// fourteen, 3 to 16. There every walk starts at the head of the chain of exactly l + 1, so it
// meets only hash collisions before it wins or ends: a search costs at most about one bucket
// head per length. After a stretch in full mode the search goes back to quick mode and measures
// again (parse.cpp). Both modes give the same (L, D); only the time differs.
#pragma once

#include "codec/match_index.h"

struct Match {
    int len;
    int dist;
};

// The level whose chain the search walks when the best match so far has `len` bytes: the one of
// the longest key that is at most len + 1.
template <bool full>
inline int level_for(int len)
{
    if constexpr (full) {
        return len + 1 - MIN_KEY;
    } else {
        int key = MIN_KEY;
        for (int k : QUICK_KEYS)
            if (k <= len + 1)
                key = k;
        return key - MIN_KEY;
    }
}

// One walk along the chain of `level` from the start `dist` back, with the best match so far of
// `best_len` bytes: the first start met that matches more, or a distance past the reach. A start
// nearer than the best one matches fewer than best_len bytes (invariant A), so it fails the test
// without a test of its own. The level is a constant, so a link is one load at a fixed stride.
template <int level>
inline Match walk_chain(MatchIndex& index, const uint8_t* cur, int64_t p, int dist, int best_len, int64_t& steps)
{
    for (; dist <= MAX_DISTANCE; dist += link_at<level>(index, p - dist)) {
        // Every link is at least 1, so the walk only goes back, and stays within the reach.
        assert(dist >= 1);
        steps++;
        const uint8_t* cand = cur - dist;
        if (cand[best_len] != cur[best_len])
            continue;
        int len = common_prefix16(cur, cand);
        if (len > best_len)
            return {len, dist};
    }
    return {0, dist};
}

// walk_chain for a level known only at run time: one of the quick levels, or any in full mode.
template <bool full, int level = 0>
inline Match walk_level(MatchIndex& index, int which, const uint8_t* cur, int64_t p, int dist, int best_len,
                        int64_t& steps)
{
    if constexpr (level == LEVELS) {
        return {0, dist}; // not reached
    } else if constexpr (!full && !is_quick_key(MIN_KEY + level)) {
        return walk_level<full, level + 1>(index, which, cur, p, dist, best_len, steps);
    } else {
        if (which == level)
            return walk_chain<level>(index, cur, p, dist, best_len, steps);
        return walk_level<full, level + 1>(index, which, cur, p, dist, best_len, steps);
    }
}

// The nearest of the longest matches at p, whose bytes start at `cur`. REQUIRES: the view holds
// the 16 bytes from p and the 4080 before it, and every start in reach before p is entered. A
// result of length 0 or 1 is a literal.
template <bool full>
inline Match find_match(MatchIndex& index, int64_t p, const uint8_t* cur)
{
    int best_dist = head_distance(p, index.pair_head[load16(cur)]);
    if (best_dist > MAX_DISTANCE)
        return {1, 0};
    int best_len = 2;

    int level = 0;
    int dist = head_distance(p, index.head[0][key_hash(cur, MIN_KEY)]);
    int64_t steps = 0;
    for (;;) {
        // Invariant A holds for (best_len, best_dist); the walk looks at the starts of this
        // level's bucket from `dist` on, the nearer ones being done or known to be shorter.
        Match found = walk_level<full>(index, level, cur, p, dist, best_len, steps);
        if (found.dist > MAX_DISTANCE)
            break;

        best_len = found.len;
        best_dist = found.dist;
        if (best_len == MATCH_CAP)
            break;
        level = level_for<full>(best_len);
        if (MIN_KEY + level == best_len + 1) {
            dist = head_distance(p, index.head[level][key_hash(cur, best_len + 1)]);
        } else {
            LinkColumn links = link_column(index, level);
            dist = best_dist + links.first[((p - best_dist) & SLOT_MASK) * links.stride];
        }
    }
    index.chain_steps += steps;
    return {best_len, best_dist};
}

// The same result by looking at every start in reach, with the cap `limit` (< 16) that the end of
// the input sets; used for the last decisions only. `cur` holds the bytes from p, with the reach
// before it.
inline Match scan_match(const uint8_t* cur, int64_t p, int limit)
{
    Match best{0, 0};
    for (int dist = 1; dist <= MAX_DISTANCE && dist <= p; dist++) {
        const uint8_t* cand = cur - dist;
        int len = 0;
        while (len < limit && cand[len] == cur[len])
            len++;
        if (len > best.len)
            best = {len, dist};
    }
    return best;
}
