// The parse over views of the input: a parse begun at an item boundary of the whole parse writes
// the rest of the whole parse's items, a parse may go on over later buffers of the same input,
// and compressions on separate states run at once without touching each other.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "codec/expander.h"
#include "codec/parse.h"
#include "test_support.h"

namespace {

Bytes items_of(const ItemBuffer& items)
{
    return Bytes(items.bytes.get(), items.bytes.get() + items.nbytes);
}

// The input positions at which an item ends, with the item byte offset of each, from the start.
struct Boundary {
    int64_t position;
    size_t item_offset;
};

std::vector<Boundary> item_boundaries(const Bytes& items)
{
    std::vector<Boundary> boundaries;
    int64_t position = 0;
    walk_items(items, [&](const ItemRead& item) {
        position += item.len;
        boundaries.push_back({position, item.at + item.nbytes});
        return true;
    });
    return boundaries;
}

// A parse of `input` from `start` to its end, the input handed over in views, each a fresh buffer
// of exactly the bytes it holds (so a read outside them is a sanitizer report): the 4096 bytes
// before the decision point, the next `piece` and the 16 bytes a decision looks ahead.
Bytes parse_in_pieces(const Bytes& input, int64_t start, int64_t piece)
{
    auto state = new_compressor_state();
    ItemBuffer items;
    const int64_t n = static_cast<int64_t>(input.size());
    auto view_from = [&](int64_t from, int64_t to, std::unique_ptr<uint8_t[]>& holder) {
        from = std::max<int64_t>(0, from);
        to = std::min(n, to);
        holder = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<int64_t>(1, to - from)));
        std::copy(input.begin() + from, input.begin() + to, holder.get());
        return InputView{holder.get(), from, to - from, to == n};
    };
    std::unique_ptr<uint8_t[]> holder;
    parse_begin(*state, view_from(start - MAX_DISTANCE, start + MAX_ITEM_LEN, holder), start);
    for (;;) {
        int64_t p = decision_point(*state);
        InputView view = view_from(p - WINDOW_SIZE, p + piece + MAX_ITEM_LEN, holder);
        if (view.ends_input) {
            parse_finish(*state, view, items);
            return items_of(items);
        }
        parse_until(*state, view, p + piece, items);
    }
}

std::vector<std::pair<std::string, Bytes>> sample_inputs()
{
    std::mt19937 rng(11);
    std::vector<std::pair<std::string, Bytes>> inputs;
    Bytes text;
    const char* words[] = {"window ", "item ", "copy ", "literal ", "run ", "match ", "\n"};
    while (text.size() < 150'000)
        for (char c : std::string(words[rng() % 7]))
            text.push_back(static_cast<uint8_t>(c));
    inputs.push_back({"text", text});
    Bytes letters(140'000);
    for (uint8_t& byte : letters)
        byte = static_cast<uint8_t>("acgt"[rng() % 4]);
    inputs.push_back({"four letters (lean mode, keys 3 to 8 kept up)", letters});
    Bytes mixed = text;
    mixed.insert(mixed.begin() + 70'000, 20'000, 'z'); // a long run inside other data
    inputs.push_back({"run inside text", mixed});
    return inputs;
}

TEST(Parse, BegunAtAnItemBoundaryWritesTheRestOfTheWholeParse)
{
    for (const auto& [label, input] : sample_inputs()) {
        Bytes whole = compress_bytes(input).output;
        std::vector<Boundary> boundaries = item_boundaries(whole);
        ASSERT_EQ(boundaries.back().position, static_cast<int64_t>(input.size())) << label;
        // Boundaries near the start, past the reach, past the first sweep of the heads, and the
        // last few, where the parse begins inside the last 16 bytes.
        for (int64_t target : {int64_t{1}, int64_t{100}, int64_t{4090}, int64_t{70'000}, int64_t{130'000},
                               static_cast<int64_t>(input.size()) - 20, static_cast<int64_t>(input.size()) - 3}) {
            auto at = std::lower_bound(boundaries.begin(), boundaries.end(), target,
                                       [](const Boundary& b, int64_t t) { return b.position < t; });
            if (at == boundaries.end())
                continue;
            Bytes rest(whole.begin() + static_cast<std::ptrdiff_t>(at->item_offset), whole.end());
            EXPECT_EQ(parse_in_pieces(input, at->position, 1 << 16), rest) << label << " from " << at->position;
        }
    }
}

TEST(Parse, GoesOnOverLaterBuffersOfTheSameInput)
{
    for (const auto& [label, input] : sample_inputs()) {
        Bytes whole = compress_bytes(input).output;
        for (int64_t piece : {int64_t{1}, int64_t{17}, int64_t{4096}, int64_t{100'000}})
            EXPECT_EQ(parse_in_pieces(input, 0, piece), whole) << label << " in pieces of " << piece;
    }
}

TEST(Parse, CompressionsOnTheirOwnStatesRunAtOnce)
{
    std::vector<std::pair<std::string, Bytes>> inputs = sample_inputs();
    std::vector<CodecRun> alone;
    for (const auto& [label, input] : inputs)
        alone.push_back(compress_bytes(input));

    std::vector<CodecRun> together(inputs.size());
    std::vector<CodecRun> expanded(inputs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < inputs.size(); i++)
        threads.emplace_back([&, i] {
            together[i] = compress_bytes(inputs[i].second);
            expanded[i] = expand_bytes(together[i].output);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < inputs.size(); i++) {
        EXPECT_EQ(together[i].output, alone[i].output) << inputs[i].first;
        EXPECT_EQ(together[i].crc, crc16_of(inputs[i].second)) << inputs[i].first;
        EXPECT_EQ(expanded[i].output, inputs[i].second) << inputs[i].first;
    }
}

} // namespace
