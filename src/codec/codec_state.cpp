/*
 * Holds the single compressor state that compress_stream_reference and its item writers share.
 */
#include "codec/codec_state.h"

// Static storage zeroes it, but an unseen head entry is NO_POSITION, not 0.
CodecState codec;
