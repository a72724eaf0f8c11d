#include "codec/codec_state.h"

CodecState codec;
RunCounters run_counters;
