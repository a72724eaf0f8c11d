// The check of the fuzz targets that reach qz through qz.h alone, without the tests' support
// library: a condition that does not hold ends the run, which libFuzzer reports as a crash.
#pragma once

#include <cstdlib>

#define LIB_FUZZ_CHECK(condition) \
    do {                          \
        if (!(condition))         \
            std::abort();         \
    } while (0)
