/*
 * qz.h: the qz codec as a library, for C and C++ programs.
 *
 * A compressed file is a 12-byte header (the magic "LZFG" 0x17 0x57, the original size as an
 * unsigned 32-bit number and the CRC-16/XMODEM of the original data, both most significant byte
 * first) followed by the items, to its end. qz_compress writes exactly the file that the qz
 * program writes for the same input, and the expanding calls check the size and the CRC as the
 * program does.
 *
 * Sections, in the order a user needs them: version; one-shot calls over buffers; the streaming
 * expander; calls over file descriptors; errors.
 *
 * Every call that can fail returns 0 (QZ_OK) or a negative QZ_E_* code, which qz_strerror names.
 * No call prints, exits, raises a signal or keeps state between calls besides the objects the
 * caller creates. Calls on separate objects and separate buffers may run at once on any number
 * of threads. The library allocates only the working memory of the call at hand (a compression
 * about 1 MiB per thread, an expansion about 400 KiB), never an amount that the input names: a
 * header that declares 4 GiB costs no more than one that declares 4 bytes.
 */
#ifndef QZ_H
#define QZ_H

#include <stddef.h>
#include <stdint.h>

#if defined(QZ_BUILDING_LIBRARY) && defined(__GNUC__)
#define QZ_API __attribute__((visibility("default")))
#else
#define QZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*-***************************************************************************************************
 * Version
 ****************************************************************************************************/

#define QZ_VERSION_MAJOR 1
#define QZ_VERSION_MINOR 1
#define QZ_VERSION_PATCH 0
/* The version as one number, 10000 * major + 100 * minor + patch, for tests at compile time. */
#define QZ_VERSION_NUMBER (QZ_VERSION_MAJOR * 10000 + QZ_VERSION_MINOR * 100 + QZ_VERSION_PATCH)

/* The version of the library that is loaded, as "major.minor.patch" (static storage). */
QZ_API const char *qz_version(void);

/*-***************************************************************************************************
 * Errors
 ****************************************************************************************************/

#define QZ_OK 0
#define QZ_E_NOT_COMPRESSED (-1)    /* the data does not begin with the magic of a compressed file */
#define QZ_E_TOO_LARGE (-2)         /* 4 GiB or more: the header's size has 32 bits */
#define QZ_E_DST_TOO_SMALL (-3)     /* the output does not fit in the caller's buffer */
#define QZ_E_LENGTH (-4)            /* the items expand to another size than the header declares */
#define QZ_E_CRC (-5)               /* the expanded data's CRC-16 differs from the header's */
#define QZ_E_READ (-6)              /* a read from a file descriptor failed; errno holds why */
#define QZ_E_WRITE (-7)             /* a write to a file descriptor failed; errno holds why */
#define QZ_E_MEMORY (-8)            /* out of memory (or no thread could be started) */
#define QZ_E_ARGUMENT (-9)          /* a null pointer where data or a result must go, or the like */
#define QZ_E_HEADER_CUT (-10)       /* the magic is there, but the data ends inside the header */
#define QZ_E_INPUT_SIZE_CHANGED (-11) /* the input file changed size while it was compressed */
#define QZ_E_INPUT_CHANGED (-12)    /* the input file was written to while it was compressed */

/* A short text that says what `code` means (static storage, never NULL); for a code that is not
 * one of the above, "unknown error". */
QZ_API const char *qz_strerror(int code);

/*-***************************************************************************************************
 * One-shot calls over buffers
 *
 * The caller owns every buffer; the calls read `src` and write `dst` only within the sizes given.
 * A pointer may be NULL where its size is 0.
 ****************************************************************************************************/

/* The size of the header that opens every compressed file. */
#define QZ_HEADER_NBYTES 12

/* The most bytes qz_compress can write for an input of `n` bytes, header included: the items of
 * n bytes take at most n + ceil(n / 16) bytes (a literal run costs one control byte for up to 16
 * bytes; every copy takes no more bytes than it stands for). 0 when n is beyond what the format
 * can hold (4 GiB or more). The macro gives the same value at compile time for a constant n. */
#define QZ_COMPRESS_BOUND(n)                                                                         \
    ((unsigned long long)(n) > 0xFFFFFFFFull ? 0ull                                                  \
                                             : QZ_HEADER_NBYTES + (unsigned long long)(n) +          \
                                                   ((unsigned long long)(n) + 15) / 16)
QZ_API size_t qz_compress_bound(size_t nbytes);

/* Compresses the `src_nbytes` bytes at `src` into a whole compressed file at `dst`, byte for byte
 * what the qz program writes for that input, and sets *dst_nbytes to its size. `threads` is the
 * number of threads to compress on, 0 for every CPU of the process's affinity mask; the bytes
 * never depend on it. A `dst_capacity` of qz_compress_bound(src_nbytes) always suffices.
 * Returns 0; QZ_E_TOO_LARGE for 4 GiB or more; QZ_E_DST_TOO_SMALL when the file does not fit
 * (then *dst_nbytes is 0 and `dst` holds a part of it); QZ_E_INPUT_CHANGED when another thread
 * wrote to `src` meanwhile; QZ_E_MEMORY; QZ_E_ARGUMENT. */
QZ_API int qz_compress(const void *src, size_t src_nbytes, void *dst, size_t dst_capacity, size_t *dst_nbytes,
                       unsigned threads);

/* Sets *nbytes to the size of the original data that the header at `src` declares. The header
 * is not a promise: only an expansion finds out whether the items agree with it. Returns 0;
 * QZ_E_NOT_COMPRESSED when `src` does not begin with the magic (fewer than 6 bytes included);
 * QZ_E_HEADER_CUT when it ends inside the header; QZ_E_ARGUMENT. */
QZ_API int qz_expanded_size(const void *src, size_t src_nbytes, uint64_t *nbytes);

/* Expands the compressed file of `src_nbytes` bytes at `src` into `dst`, checks the size and the
 * CRC-16 against its header, and sets *dst_nbytes to the size. Returns 0; QZ_E_NOT_COMPRESSED;
 * QZ_E_HEADER_CUT; QZ_E_DST_TOO_SMALL when the declared size exceeds `dst_capacity` (nothing is
 * written); QZ_E_LENGTH when the items give more or fewer bytes than declared (a cut or damaged
 * file); QZ_E_CRC; QZ_E_MEMORY; QZ_E_ARGUMENT. After an error *dst_nbytes is 0 and `dst` holds
 * no more than min(dst_capacity, declared size) bytes of unspecified content. */
QZ_API int qz_expand(const void *src, size_t src_nbytes, void *dst, size_t dst_capacity, size_t *dst_nbytes);

/*-***************************************************************************************************
 * Streaming expander
 *
 * An expander is created and freed by the caller, and expands one compressed file at a time:
 * fed the file in pieces of any size, from its first byte (the header) on, it writes the
 * expanded bytes into the caller's buffers, of any size. The format has no end marker, so the
 * caller says when the input has ended (qz_expander_finish); only then are the size and the CRC
 * checked. An expander holds about 4.2 KiB and allocates nothing after qz_expander_create.
 *
 *     qz_expander *ex = qz_expander_create();
 *     while ((n = read(fd, in, sizeof in)) > 0) {
 *         const unsigned char *next = in;
 *         while (n > 0) {                           // until the piece is taken in
 *             size_t taken = n, made = sizeof out;
 *             if ((code = qz_expander_feed(ex, next, &taken, out, &made)) != 0) goto failed;
 *             use(out, made);
 *             next += taken, n -= taken;
 *         }
 *     }
 *     do {                                          // until the last bytes are out
 *         size_t made = sizeof out;
 *         code = qz_expander_finish(ex, out, &made);
 *         use(out, made);
 *     } while (code == QZ_E_DST_TOO_SMALL);
 *     qz_expander_free(ex);
 ****************************************************************************************************/

typedef struct qz_expander qz_expander;

/* A new expander, ready for the first byte of a compressed file; NULL when out of memory. */
QZ_API qz_expander *qz_expander_create(void);

/* Frees an expander made by qz_expander_create; NULL is ignored. */
QZ_API void qz_expander_free(qz_expander *ex);

/* Makes the expander ready for another file, as if it had just been created. */
QZ_API void qz_expander_reset(qz_expander *ex);

/* Takes in up to *src_nbytes bytes at `src` and writes up to *dst_nbytes expanded bytes at
 * `dst`; on return *src_nbytes holds the bytes taken in and *dst_nbytes the bytes written. It
 * takes in all of `src` unless `dst` fills up first, so call it again with the rest (and room)
 * until everything is taken in; every byte taken in is used, none has to be given again.
 * Returns 0; QZ_E_NOT_COMPRESSED once 6 bytes have come that are not the magic; QZ_E_LENGTH once
 * the items give more bytes than the header declares; QZ_E_ARGUMENT. An error sticks: every
 * later call returns it, until qz_expander_reset. */
QZ_API int qz_expander_feed(qz_expander *ex, const void *src, size_t *src_nbytes, void *dst, size_t *dst_nbytes);

/* Tells the expander that the input has ended, writes the bytes still due (at most
 * QZ_EXPANDER_FINISH_NBYTES, from an item that the end of the input cut off or that `dst` had no
 * room for) at `dst`, sets *dst_nbytes to their number, and checks the size and the CRC.
 * Returns 0 when all bytes are out and both checks pass; QZ_E_DST_TOO_SMALL when the bytes due
 * do not all fit (call it again with more room); QZ_E_NOT_COMPRESSED (fewer than 6 bytes came);
 * QZ_E_HEADER_CUT; QZ_E_LENGTH; QZ_E_CRC; QZ_E_ARGUMENT. Afterwards only qz_expander_reset
 * and qz_expander_free are useful. */
QZ_API int qz_expander_finish(qz_expander *ex, void *dst, size_t *dst_nbytes);
#define QZ_EXPANDER_FINISH_NBYTES 32

/* Sets *nbytes to the size that the header declares, once the 12 bytes of the header have been
 * taken in; QZ_E_HEADER_CUT before that (or the error the expander has met). */
QZ_API int qz_expander_expanded_size(const qz_expander *ex, uint64_t *nbytes);

/*-***************************************************************************************************
 * Calls over file descriptors
 *
 * The caller opens and closes the descriptors; the calls read and write them in large blocks
 * through copies of their own (dup) and leave them open. Errors of reads and writes are
 * QZ_E_READ and QZ_E_WRITE with errno set to the reason, the file descriptor call's own.
 ****************************************************************************************************/

/* What a call over descriptors found, filled as far as it got, errors included: after a failed
 * write or a changed input too, so that a caller can say what the run had done. */
typedef struct qz_fd_result {
    uint64_t bytes_in;   /* bytes read from in_fd (by qz_expand_fd_after: and given in head), a
                            header included */
    uint64_t bytes_out;  /* bytes written to out_fd, a header included */
    uint32_t org_size;   /* the header's original size: written (or to be written), or read */
    uint16_t org_crc;    /* the header's CRC-16, once header_known */
    uint16_t out_crc;    /* expanding: the CRC-16 of the bytes written; compressing: of those read */
    int header_known;    /* 1 once org_size and org_crc hold the header's fields: expanding, once
                            the header is read; compressing, once its CRC is taken (after the
                            compression's last read when the header follows the items, and
                            after a failed write by one more pass over the input) */
} qz_fd_result;

/* Compresses the regular file open for reading at `in_fd`, from its current offset to its end,
 * into a compressed file written at `out_fd`'s current offset. `threads` as for qz_compress; the
 * bytes never depend on it. The input is read in blocks into the call's own memory, and every
 * item is made from bytes that the header's CRC covers: a file that another process writes to
 * meanwhile gives an error, never a file that fails its CRC.
 *
 * When `out_fd` is a regular file not opened with O_APPEND, the input is read once: the items go
 * 12 bytes past the output's offset, and the header, with the CRC that the compression took of the
 * bytes it read, is written last at that offset (pwrite). That the input did not change meanwhile
 * shows in the number of bytes read and in its size, modification time and change time (fstat,
 * to the nanosecond) before and after. Into any other output (a pipe, a device, a file opened to
 * append) the header goes first: the input is read twice, once for the CRC and once to compress
 * it, and the two CRCs must agree as well. Either way the caller's offsets end after the file.
 *
 * `result` may be NULL. Returns 0; QZ_E_ARGUMENT when `in_fd` is not a regular file (a pipe
 * cannot be read twice: copy it to a file first); QZ_E_TOO_LARGE; QZ_E_READ; QZ_E_WRITE;
 * QZ_E_INPUT_SIZE_CHANGED and QZ_E_INPUT_CHANGED when the input changed while it was compressed
 * (what was written is no good compressed file: remove it); QZ_E_MEMORY. */
QZ_API int qz_compress_fd(int in_fd, int out_fd, unsigned threads, qz_fd_result *result);

/* Expands the compressed file read at `in_fd` (from its current offset to its end: a pipe too)
 * into `out_fd`, and checks the size and the CRC-16 of the bytes written against the header, as
 * the qz program does. Everything the items give is written before the checks (the output is
 * written in blocks, by a thread of the call's own for a large output when more than one CPU may
 * run). `result` may be NULL. Returns 0; QZ_E_NOT_COMPRESSED (nothing is written);
 * QZ_E_HEADER_CUT (nothing is written); QZ_E_READ; QZ_E_WRITE; QZ_E_LENGTH; QZ_E_CRC;
 * QZ_E_MEMORY. */
QZ_API int qz_expand_fd(int in_fd, int out_fd, qz_fd_result *result);

/* qz_expand_fd for a caller that has already read the first `head_nbytes` bytes of the
 * compressed file from `in_fd` (to see whether it is one: a pipe cannot give them again): they
 * are at `head`, any number of them, and the rest of the file follows at `in_fd`. The call reads
 * `head` as the start of the input and keeps no pointer to it. `head` may be NULL when
 * `head_nbytes` is 0, which is qz_expand_fd. Returns what qz_expand_fd returns. */
QZ_API int qz_expand_fd_after(const void *head, size_t head_nbytes, int in_fd, int out_fd, qz_fd_result *result);

#ifdef __cplusplus
}
#endif

#endif /* QZ_H */
