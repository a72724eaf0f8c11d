// A worker of a threaded compression: it runs streams, one chunk at a time, until the run ends.
#pragma once

#include "codec/parallel/shared.h"

namespace parallel {

// Runs streams until there is nothing to do, with SIGINT, SIGTERM and SIGHUP blocked (the
// calling thread starts it so). Holds the lock except while parsing and reading. Running out of
// memory stops the run with ENOMEM.
void worker(Shared& sh);

} // namespace parallel
