// The codec's calls that the library stands on, in one place: the compressors (one thread, a
// buffer held whole, and every CPU through a file), the expander, the header and the CRC-16.
// Everything else in src/lib includes the codec through this header alone.
#pragma once

#include "codec/fast_compressor.h"
#include "codec/expander.h"
#include "codec/item_format.h"
#include "codec/parallel_compressor.h"
#include "codec/stream_result.h"
#include "format/crc16.h"
#include "format/file_header.h"
