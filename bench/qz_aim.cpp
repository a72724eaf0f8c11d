// Writes an input aimed at the compressor's key-3 hash under the draw of a given seed (see
// tests/generated_inputs.h) to standard output, for bench/run.py --adversarial:
//
//   build/bench/qz_aim SEED NBYTES > aimed
//
// The compressor draws its own hash on every run, so the input meets about one collision a walk
// there; a parse under the draw of SEED (the microbenchmark) meets the thousand it was made for.
#include <cstdio>
#include <cstdlib>

#include "generated_inputs.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qz_aim SEED NBYTES\n");
        return 1;
    }
    uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    size_t nbytes = std::strtoull(argv[2], nullptr, 10);
    std::vector<uint8_t> data = aimed_at_key3(hash_draw_from_seed(seed), nbytes, seed);
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
        std::perror("qz_aim: standard output");
        return 1;
    }
    return 0;
}
