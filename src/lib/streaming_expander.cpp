// The streaming expander: a compressed file fed in pieces of any size, the expanded bytes drained
// into buffers of any size.
//
// The expander decodes one item at a time into a ring of the last WINDOW_SIZE bytes it made, and
// then moves the item's bytes on to the caller's buffer; it decodes the next item only once they
// are all out, so the ring never holds more than one item's bytes (at most 16) that the caller
// has not had, and a copy reaching 4096 bytes back still finds its source. An item that a piece
// cuts off waits in `item` for the rest; one that lies whole in the piece is decoded in place.
// Before the first byte the ring holds 4096 zero bytes, which is what a copy reaching back before
// the start must give.
//
// The CRC is taken of the bytes each call writes, contiguous in the caller's buffer, in one pass
// at the end of the call.
//
// An item cut off by the end of the input is completed as the format defines: -1 stands in for
// each missing byte, so a missing literal byte is 0xFF and a copy whose second byte is missing has
// distance (control & 0x0F) * 256, where 0 names the slot being written (distance 4096).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "lib/codec.h"
#include "lib/library.h"

struct qz_expander {
    uint8_t header[HEADER_SIZE];
    size_t header_nbytes;      // of the header taken in, 0..12
    DeclaredHeader declared;   // once header_nbytes is 12

    uint8_t ring[WINDOW_SIZE]; // byte k of the output, for the last 4096 k made, in slot k & 4095
    uint64_t made;             // bytes decoded
    uint64_t delivered;        // of them, written to the caller: made - delivered is 0..16

    uint8_t item[MAX_ITEM_NBYTES]; // an item cut off by the end of a piece
    size_t item_nbytes;            // its bytes taken in so far, 0 when none waits

    uint16_t crc;              // of the bytes delivered
    int error;                 // the first error met; it sticks
    bool finished;             // qz_expander_finish has completed the last item
};

namespace {

// The item bytes that the item with control byte `control` takes: a copy 2, a literal run of
// control + 1 bytes one more.
inline size_t item_nbytes_of(uint8_t control)
{
    return control >= 0x10 ? COPY_ITEM_NBYTES : size_t{control} + 2;
}

// Decodes one item of `nbytes` item bytes at `bytes` (nbytes may be short of the item's own size
// only at the end of the input: the rest stands in as -1) into the ring. The caller has checked
// that its bytes fit within the declared size.
void decode_item(qz_expander& ex, const uint8_t* bytes, size_t nbytes)
{
    assert(ex.made == ex.delivered);
    uint8_t control = bytes[0];
    uint64_t k = ex.made;
    if (control >= 0x10) {
        size_t length = (control >> 4) + 1u;
        int low = nbytes >= 2 ? bytes[1] : -1;
        int distance = ((control & 0x0F) << 8) + low + 1;
        if (distance == 0)
            distance = WINDOW_SIZE; // a cut-off copy with low nibble 0: the slot being written
        // Byte by byte, each stored before the next is read: distance 2 over "ab" gives "abab...",
        // and at distance 4096 each byte is read from its slot before it is written back.
        for (size_t i = 0; i < length; i++, k++)
            ex.ring[k & WINDOW_MASK] = ex.ring[(k - static_cast<uint64_t>(distance)) & WINDOW_MASK];
    } else {
        size_t count = size_t{control} + 1;
        for (size_t i = 0; i < count; i++, k++)
            ex.ring[k & WINDOW_MASK] = i + 1 < nbytes ? bytes[i + 1] : 0xFF;
    }
    ex.made = k;
}

// The output length of the item whose control byte is `control`.
inline uint64_t item_length(uint8_t control)
{
    return control >= 0x10 ? (control >> 4) + 1u : control + 1u;
}

// Moves the bytes made and not yet delivered into the caller's buffer, as many as fit.
void deliver(qz_expander& ex, uint8_t*& out_next, uint8_t* out_end)
{
    while (ex.delivered < ex.made && out_next < out_end)
        *out_next++ = ex.ring[ex.delivered++ & WINDOW_MASK];
}

// Decodes the item at `bytes`, unless it would pass the declared size: then the length error.
bool decode_checked(qz_expander& ex, const uint8_t* bytes, size_t nbytes)
{
    if (ex.made + item_length(bytes[0]) > ex.declared.org_size) {
        ex.error = QZ_E_LENGTH;
        return false;
    }
    decode_item(ex, bytes, nbytes);
    return true;
}

// Takes in header bytes from the piece; false when the expander has met an error.
bool take_header(qz_expander& ex, const uint8_t*& in_next, const uint8_t* in_end)
{
    while (ex.header_nbytes < HEADER_SIZE && in_next < in_end) {
        ex.header[ex.header_nbytes++] = *in_next++;
        if (ex.header_nbytes == HEADER_MAGIC_SIZE &&
            std::memcmp(ex.header, HEADER_MAGIC, HEADER_MAGIC_SIZE) != 0) {
            ex.error = QZ_E_NOT_COMPRESSED;
            return false;
        }
    }
    if (ex.header_nbytes == HEADER_SIZE)
        read_declared_header(ex.header, HEADER_SIZE, &ex.declared);
    return true;
}

// The body of qz_expander_feed, with pointers in place of the sizes.
void feed(qz_expander& ex, const uint8_t*& in_next, const uint8_t* in_end, uint8_t*& out_next, uint8_t* out_end)
{
    if (!take_header(ex, in_next, in_end) || ex.header_nbytes < HEADER_SIZE)
        return;
    for (;;) {
        deliver(ex, out_next, out_end);
        if (ex.delivered < ex.made || in_next == in_end)
            return;
        if (ex.item_nbytes > 0) {
            // The rest of an item that the last piece cut off.
            size_t wanted = item_nbytes_of(ex.item[0]) - ex.item_nbytes;
            size_t taken = std::min(wanted, static_cast<size_t>(in_end - in_next));
            std::memcpy(ex.item + ex.item_nbytes, in_next, taken);
            ex.item_nbytes += taken;
            in_next += taken;
            if (taken < wanted)
                return;
            ex.item_nbytes = 0;
            if (!decode_checked(ex, ex.item, item_nbytes_of(ex.item[0])))
                return;
            continue;
        }
        size_t nbytes = item_nbytes_of(*in_next);
        if (static_cast<size_t>(in_end - in_next) < nbytes) {
            // Cut off by the end of the piece: keep what there is.
            ex.item_nbytes = static_cast<size_t>(in_end - in_next);
            std::memcpy(ex.item, in_next, ex.item_nbytes);
            in_next = in_end;
            return;
        }
        if (!decode_checked(ex, in_next, nbytes))
            return;
        in_next += nbytes;
    }
}

} // namespace

extern "C" {

QZ_API qz_expander* qz_expander_create(void)
{
    qz_expander* ex = new (std::nothrow) qz_expander;
    if (ex)
        qz_expander_reset(ex);
    return ex;
}

QZ_API void qz_expander_free(qz_expander* ex)
{
    delete ex;
}

QZ_API void qz_expander_reset(qz_expander* ex)
{
    if (!ex)
        return;
    std::memset(ex, 0, sizeof *ex);
}

QZ_API int qz_expander_feed(qz_expander* ex, const void* src, size_t* src_nbytes, void* dst, size_t* dst_nbytes)
{
    if (!ex || !src_nbytes || !dst_nbytes || (!src && *src_nbytes > 0) || (!dst && *dst_nbytes > 0)) {
        if (src_nbytes)
            *src_nbytes = 0;
        if (dst_nbytes)
            *dst_nbytes = 0;
        return QZ_E_ARGUMENT;
    }
    if (ex->error == QZ_OK && ex->finished)
        ex->error = QZ_E_ARGUMENT; // input after its end
    const uint8_t* in_first = static_cast<const uint8_t*>(src);
    const uint8_t* in_next = in_first;
    uint8_t* out_first = static_cast<uint8_t*>(dst);
    uint8_t* out_next = out_first;
    if (ex->error == QZ_OK)
        feed(*ex, in_next, in_first + *src_nbytes, out_next, out_first + *dst_nbytes);
    *src_nbytes = static_cast<size_t>(in_next - in_first);
    *dst_nbytes = static_cast<size_t>(out_next - out_first);
    if (*dst_nbytes > 0)
        ex->crc = crc16_update(ex->crc, out_first, *dst_nbytes);
    return ex->error;
}

QZ_API int qz_expander_finish(qz_expander* ex, void* dst, size_t* dst_nbytes)
{
    if (!ex || !dst_nbytes || (!dst && *dst_nbytes > 0)) {
        if (dst_nbytes)
            *dst_nbytes = 0;
        return QZ_E_ARGUMENT;
    }
    uint8_t* out_first = static_cast<uint8_t*>(dst);
    uint8_t* out_next = out_first;
    uint8_t* out_end = out_first + *dst_nbytes;
    *dst_nbytes = 0;
    if (ex->error != QZ_OK)
        return ex->error;
    if (ex->header_nbytes < HEADER_SIZE)
        return ex->header_nbytes < HEADER_MAGIC_SIZE ? QZ_E_NOT_COMPRESSED : QZ_E_HEADER_CUT;
    deliver(*ex, out_next, out_end);
    if (!ex->finished && ex->delivered == ex->made) {
        // The last item, cut off by the end of the input, completed as the format defines.
        ex->finished = true;
        if (ex->item_nbytes > 0 && decode_checked(*ex, ex->item, ex->item_nbytes))
            deliver(*ex, out_next, out_end);
        ex->item_nbytes = 0;
    }
    *dst_nbytes = static_cast<size_t>(out_next - out_first);
    if (*dst_nbytes > 0)
        ex->crc = crc16_update(ex->crc, out_first, *dst_nbytes);
    if (ex->error != QZ_OK)
        return ex->error;
    if (!ex->finished || ex->delivered < ex->made)
        return QZ_E_DST_TOO_SMALL;
    if (ex->made != ex->declared.org_size)
        return QZ_E_LENGTH;
    if (ex->crc != ex->declared.org_crc)
        return QZ_E_CRC;
    return QZ_OK;
}

QZ_API int qz_expander_expanded_size(const qz_expander* ex, uint64_t* nbytes)
{
    if (!ex || !nbytes)
        return QZ_E_ARGUMENT;
    if (ex->error != QZ_OK)
        return ex->error;
    if (ex->header_nbytes < HEADER_SIZE)
        return QZ_E_HEADER_CUT;
    *nbytes = ex->declared.org_size;
    return QZ_OK;
}

} // extern "C"
