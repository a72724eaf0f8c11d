/*
 * Gives the reference compressor's state its storage.
 */
#include "codec/reference/codec_state.h"

// Zeroed at start, but empty `head` entries are NO_POSITION: window_reset must run first.
CodecState reference_codec;
