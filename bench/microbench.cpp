// In-process speed of the compressor, the expander and the CRC-16, in bytes of original data per
// second (Google Benchmark prints them in binary units: 1 GiB/s is 2^30 bytes per second).
//
//   build/bench/qz_microbench [--benchmark_filter=expand]
//
// Runs on every file of the corpus folder (CMake setting QZ_CORPUS_DIR, default ../shared/corpus)
// when it is there, and on generated data otherwise. Both codec directions run between memory
// streams (fmemopen for the input, /dev/null for the output), so the figures leave out the file
// system and the process start that bench/run.py includes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/expander.h"
#include "codec/fast_compressor.h"
#include "codec/item_format.h"
#include "generated_inputs.h"
#include "codec/match_index.h"
#include "format/crc16.h"
#include "test_support.h"

namespace {

struct Input {
    std::string name;
    Bytes original;
    Bytes compressed; // the item stream, without the header
};

FILE* discarding()
{
    FILE* stream = std::fopen("/dev/null", "wb");
    if (!stream) {
        std::perror("/dev/null");
        std::exit(1);
    }
    return stream;
}

std::vector<Input> load_inputs()
{
    std::vector<Input> inputs;
    for (const std::string& path : corpus_files())
        inputs.push_back({std::filesystem::path(path).filename().string(), read_file(path), {}});
    if (inputs.empty()) {
        std::fprintf(stderr, "corpus folder %s not found (set QZ_CORPUS_DIR): using generated data\n", QZ_CORPUS_DIR);
        inputs.push_back({"generated-text", skewed_text(4 << 20), {}});
        std::mt19937 rng(7);
        Bytes random(1 << 20);
        for (uint8_t& byte : random)
            byte = static_cast<uint8_t>(rng());
        inputs.push_back({"generated-random", random, {}});
    }
    for (Input& input : inputs)
        input.compressed = compress_bytes(input.original).output;
    return inputs;
}

void bench_compress(benchmark::State& state, const Input* input)
{
    FILE* out = discarding();
    for (auto _ : state) {
        FILE* in = open_bytes(input->original.data(), input->original.size());
        StreamResult result = compress_stream(in, out);
        std::fclose(in);
        benchmark::DoNotOptimize(result.bytes_out);
    }
    std::fclose(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->original.size()));
}

void bench_expand(benchmark::State& state, const Input* input)
{
    FILE* out = discarding();
    for (auto _ : state) {
        FILE* in = open_bytes(input->compressed.data(), input->compressed.size());
        StreamResult result = expand_stream(in, out);
        std::fclose(in);
        if (result.bytes_out != static_cast<int64_t>(input->original.size())) {
            state.SkipWithError("the expanded size differs from the original's");
            break;
        }
        benchmark::DoNotOptimize(result.crc);
    }
    std::fclose(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->original.size()));
}

void bench_crc16(benchmark::State& state, const Input* input)
{
    for (auto _ : state) {
        uint16_t crc = crc16_update(0, input->original.data(), input->original.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->original.size()));
}

// An input aimed at the key-3 buckets of the draw of seed 1, compressed under that draw (what an
// author who knew the draw could do to a run) and under the draw of seed 2 (what a run that draws
// its own meets): the cost comes from the draw, not from the input.
void bench_aimed(benchmark::State& state, uint64_t draw_seed)
{
    static const Bytes aimed = aimed_at_key3(hash_draw_from_seed(1), 1 << 20, 1);
    for (auto _ : state) {
        Bytes items = compress_in_place(aimed.data(), aimed.size(), draw_seed);
        benchmark::DoNotOptimize(items.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * aimed.size()));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    static std::vector<Input> inputs = load_inputs();
    for (const Input& input : inputs) {
        benchmark::RegisterBenchmark(("compress/" + input.name).c_str(), bench_compress, &input)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("expand/" + input.name).c_str(), bench_expand, &input)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("crc16/" + input.name).c_str(), bench_crc16, &input)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("compress/aimed-at-draw-1/under-draw-1", bench_aimed, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("compress/aimed-at-draw-1/under-draw-2", bench_aimed, 2)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
