// In-process speed of the compressor, the expander and the CRC-16, in bytes of original data per
// second (Google Benchmark prints them in binary units: 1 GiB/s is 2^30 bytes per second).
//
//   build/bench/qz_microbench [--benchmark_filter=expand]
//
// Runs on every file of ../shared/corpus when that folder is there, and on generated data
// otherwise. Both codec directions run between memory streams (fmemopen for the input, /dev/null
// for the output), so the figures leave out the file system and the process start that
// bench/run.py includes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/item_format.h"
#include "codec/compressor.h"
#include "codec/expander.h"
#include "format/crc16.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
    std::string name;
    Bytes original;
    Bytes compressed; // the item stream, without the header
};

FILE* reading(const Bytes& data)
{
    // fmemopen refuses a zero-sized buffer; an empty input reads as at its end at once.
    static uint8_t nothing;
    return fmemopen(data.empty() ? &nothing : const_cast<uint8_t*>(data.data()),
                    data.empty() ? 1 : data.size(), "rb");
}

FILE* discarding()
{
    FILE* stream = std::fopen("/dev/null", "wb");
    if (!stream) {
        std::perror("/dev/null");
        std::exit(1);
    }
    return stream;
}

Bytes compress_to_memory(const Bytes& original)
{
    char* buffer = nullptr;
    size_t nbytes = 0;
    FILE* in = reading(original);
    FILE* out = open_memstream(&buffer, &nbytes);
    compress_stream(in, out);
    std::fclose(in);
    std::fclose(out);
    Bytes items(buffer, buffer + nbytes);
    std::free(buffer);
    return items;
}

// Text-like data: words from a small vocabulary with a skewed choice, so it has matches at all
// distances, like prose or source code.
Bytes generated_text(size_t nbytes)
{
    const char* words[] = {"the ", "window ", "item ", "copy ", "of ", "a ", "literal ", "run ",
                           "stream ", "byte ", "and ", "match ", "distance ", "length ", "\n"};
    std::mt19937 rng(42);
    std::geometric_distribution<int> pick(0.25);
    Bytes data;
    while (data.size() < nbytes) {
        const char* word = words[std::min(pick(rng), 14)];
        data.insert(data.end(), word, word + std::char_traits<char>::length(word));
    }
    data.resize(nbytes);
    return data;
}

std::vector<Input> load_inputs()
{
    std::vector<Input> inputs;
    std::filesystem::path corpus = std::filesystem::path(QZ_SOURCE_DIR) / ".." / "shared" / "corpus";
    if (std::filesystem::is_directory(corpus)) {
        for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
            std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name == "README.md" || name == "SHA256SUMS" || name == "build.sh")
                continue;
            std::ifstream file(entry.path(), std::ios::binary);
            inputs.push_back({name, Bytes(std::istreambuf_iterator<char>(file), {}), {}});
        }
        std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "corpus folder %s not found: using generated data\n", corpus.string().c_str());
        inputs.push_back({"generated-text", generated_text(4 << 20), {}});
        std::mt19937 rng(7);
        Bytes random(1 << 20);
        for (uint8_t& byte : random)
            byte = static_cast<uint8_t>(rng());
        inputs.push_back({"generated-random", random, {}});
    }
    for (Input& input : inputs)
        input.compressed = compress_to_memory(input.original);
    return inputs;
}

void bench_compress(benchmark::State& state, const Input* input)
{
    FILE* out = discarding();
    for (auto _ : state) {
        FILE* in = reading(input->original);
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
        FILE* in = reading(input->compressed);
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
