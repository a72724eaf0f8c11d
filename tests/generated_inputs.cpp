#include "generated_inputs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

Bytes random_bytes(std::mt19937& rng, size_t n)
{
    Bytes bytes(n);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(rng());
    return bytes;
}

Bytes random_over(std::mt19937& rng, size_t n, const std::string& alphabet)
{
    Bytes out(n);
    for (uint8_t& byte : out)
        byte = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
    return out;
}

Bytes records(std::mt19937& rng, size_t n, int fixed, bool counter, bool letters)
{
    Bytes out;
    unsigned count = 0;
    while (out.size() < n) {
        for (int i = 0; i < fixed; i++)
            out.push_back(static_cast<uint8_t>(letters ? 'A' + i : 'R'));
        out.push_back(static_cast<uint8_t>(counter ? count++ : rng()));
    }
    out.resize(n);
    return out;
}

Bytes periodic(std::mt19937& rng, size_t n, size_t period)
{
    Bytes block = random_over(rng, period, std::string(1, '\0') + "abcdefghijklmnopqrstuvwxyz0123456789");
    Bytes out;
    while (out.size() < n)
        out.insert(out.end(), block.begin(), block.end());
    out.resize(n);
    return out;
}

Bytes repeated(const Bytes& prefix, const Bytes& block, size_t n)
{
    Bytes out = prefix;
    while (out.size() < n)
        out.insert(out.end(), block.begin(), block.end());
    out.resize(n);
    return out;
}

Bytes vocabulary_words(std::mt19937& rng, size_t n)
{
    static const char* const vocabulary[] = {"the ", "segment ", "parse ", "item ", "boundary ", "copy ",
                                             "literal ", "window ", "thread ", "\n", "of ", "a "};
    Bytes out;
    while (out.size() < n) {
        const char* word = vocabulary[rng() % (sizeof vocabulary / sizeof vocabulary[0])];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(n);
    return out;
}

Bytes skewed_text(size_t n)
{
    const char* words[] = {"the ", "window ", "item ", "copy ", "of ", "a ", "literal ", "run ",
                           "stream ", "byte ", "and ", "match ", "distance ", "length ", "\n"};
    std::mt19937 rng(42);
    std::geometric_distribution<int> pick(0.25);
    Bytes data;
    while (data.size() < n) {
        const char* word = words[std::min(pick(rng), 14)];
        data.insert(data.end(), word, word + std::char_traits<char>::length(word));
    }
    data.resize(n);
    return data;
}

// By the usual recursion over Lyndon words.
Bytes de_bruijn(const std::string& letters, int order)
{
    const int k = static_cast<int>(letters.size());
    std::vector<int> a(static_cast<size_t>(k * order + 1));
    Bytes out;
    auto extend = [&](auto& self, int t, int p) -> void {
        if (t > order) {
            if (order % p == 0)
                for (int i = 1; i <= p; i++)
                    out.push_back(static_cast<uint8_t>(letters[static_cast<size_t>(a[static_cast<size_t>(i)])]));
            return;
        }
        a[static_cast<size_t>(t)] = a[static_cast<size_t>(t - p)];
        self(self, t + 1, p);
        for (int j = a[static_cast<size_t>(t - p)] + 1; j < k; j++) {
            a[static_cast<size_t>(t)] = j;
            self(self, t + 1, t);
        }
    };
    extend(extend, 1, 1);
    return out;
}

Bytes every_byte_pair_once()
{
    Bytes out;
    for (int first = 0; first < 256; first++) {
        out.push_back(static_cast<uint8_t>(first));
        for (int second = first + 1; second < 256; second++) {
            out.push_back(static_cast<uint8_t>(first));
            out.push_back(static_cast<uint8_t>(second));
        }
    }
    return out;
}

uint32_t key3_bucket(const HashDraw& draw, uint8_t b0, uint8_t b1, uint8_t b2)
{
    uint8_t key[16] = {b0, b1, b2};
    return key_hash(draw, key, MIN_KEY);
}

std::vector<uint8_t> aimed_at_key3(const HashDraw& draw, size_t nbytes, uint64_t seed)
{
    // The bucket of every 3-byte string, asked of the hash itself.
    std::vector<uint16_t> bucket(1 << 24);
    for (unsigned key = 0; key < (1u << 24); key++)
        bucket[key] = static_cast<uint16_t>(key3_bucket(draw, key >> 16 & 0xFF, key >> 8 & 0xFF, key & 0xFF));
    auto string_of = [](unsigned b0, unsigned b1, unsigned b2) { return b0 << 16 | b1 << 8 | b2; };

    // Two target buckets that many pairs can reach both of: the first is any, the second the one
    // that the pairs reaching the first reach most often with another third byte.
    const uint16_t first_target = bucket[0];
    std::vector<unsigned> count(1u << key_hash_bits(MIN_KEY), 0);
    for (unsigned key = 0; key < (1u << 24); key++) {
        if (bucket[key] != first_target)
            continue;
        for (unsigned c = 0; c < 256; c++)
            count[bucket[(key & ~0xFFu) | c]]++;
    }
    count[first_target] = 0;
    const uint16_t second_target = static_cast<uint16_t>(std::max_element(count.begin(), count.end()) - count.begin());

    // For each pair, the third bytes that aim it (up to 4).
    struct Aims {
        std::array<uint8_t, 4> third;
        int n = 0;
    };
    std::vector<Aims> aims(1 << 16);
    std::vector<std::vector<uint8_t>> seconds(256); // for each first byte, the second bytes that can go on
    for (unsigned key = 0; key < (1u << 24); key++) {
        if (bucket[key] != first_target && bucket[key] != second_target)
            continue;
        Aims& a = aims[key >> 8];
        if (a.n < 4)
            a.third[a.n++] = static_cast<uint8_t>(key);
    }
    for (unsigned pair = 0; pair < (1u << 16); pair++)
        if (aims[pair].n > 0)
            seconds[pair >> 8].push_back(static_cast<uint8_t>(pair));

    std::mt19937_64 rng(seed);
    for (auto& list : seconds)
        std::shuffle(list.begin(), list.end(), rng);
    constexpr int64_t NEVER = -(1 << 20);
    std::vector<int64_t> last_string(1 << 24, NEVER); // start of each string's last use
    std::vector<int64_t> last_pair(1 << 16, NEVER);   // start of each pair's last use at an even start

    std::vector<uint8_t> out;
    out.reserve(nbytes + 2);
    // A start pair that can go on, and whose third byte's pairs can too.
    unsigned b0 = 0, b1 = 0;
    for (unsigned pair = static_cast<unsigned>(rng() & 0xFFFF);; pair = (pair + 1) & 0xFFFF)
        if (aims[pair].n > 0) {
            b0 = pair >> 8;
            b1 = pair & 0xFF;
            break;
        }
    out.push_back(static_cast<uint8_t>(b0));
    out.push_back(static_cast<uint8_t>(b1));
    while (out.size() < nbytes) {
        int64_t p = static_cast<int64_t>(out.size()) - 2;
        const Aims& a = aims[b0 << 8 | b1];
        // The third byte: the aimed string of this pair used least recently, among those whose
        // first byte can begin a pair that goes on.
        int pick = -1;
        for (int i = 0; i < a.n; i++) {
            if (seconds[a.third[i]].empty())
                continue;
            if (pick < 0 || last_string[string_of(b0, b1, a.third[i])] < last_string[string_of(b0, b1, a.third[pick])])
                pick = i;
        }
        if (pick < 0)
            break; // a dead end: no aimed string goes on from here
        unsigned third = a.third[pick];
        last_string[string_of(b0, b1, third)] = p;
        last_pair[b0 << 8 | b1] = p;
        // The next pair begins with that byte: one seen within reach whose least recent aimed
        // string is out of reach if there is one, else one whose string is, else any.
        int64_t horizon = p + 2 - MAX_DISTANCE;
        int best = -1;
        int best_worth = -1;
        for (uint8_t second : seconds[third]) {
            unsigned pair = third << 8 | second;
            const Aims& next = aims[pair];
            int64_t oldest = 0;
            for (int i = 0; i < next.n; i++)
                oldest = i == 0 ? last_string[pair << 8 | next.third[i]]
                                : std::min(oldest, last_string[pair << 8 | next.third[i]]);
            bool fresh = oldest < horizon;
            int worth = 2 * fresh + (fresh && last_pair[pair] >= horizon);
            if (worth > best_worth) {
                best = second;
                best_worth = worth;
                if (worth == 3)
                    break;
            }
        }
        b0 = third;
        b1 = static_cast<unsigned>(best);
        out.push_back(static_cast<uint8_t>(b0));
        out.push_back(static_cast<uint8_t>(b1));
    }
    out.resize(std::min(out.size(), nbytes));
    return out;
}
