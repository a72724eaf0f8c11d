// What the fuzz targets add to the shared test support: a check that fails loudly under libFuzzer
// and under the plain replay driver alike.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "test_support.h"

// Reports the broken property and aborts: libFuzzer records the input as a crash, and the replay
// driver dies with a non-zero status that fails its test.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)
