/* libqz through qz.h alone, as a C program that uses it would: round trips of generated inputs
 * and of the corpus through the buffer calls and the streaming expander (fed in pieces of 1 byte
 * to 1 MiB, drained into buffers of 1 byte to 1 MiB), the same bytes as the qz program writes,
 * and the documented code for each kind of bad input.
 *
 * Usage: test_library QZ_BINARY SCRATCH_DIR [CORPUS_DIR]
 * Without CORPUS_DIR, or when it is missing, the corpus is skipped with a message. Exits 0 when
 * every check passed, 1 at the first that failed. */
#include <qz.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char *qz_binary;
static const char *scratch;

static void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("FAILED: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

static void *checked_malloc(size_t nbytes)
{
    void *p = malloc(nbytes ? nbytes : 1);
    if (!p)
        fail("out of memory for %zu bytes", nbytes);
    return p;
}

/* The state of a small generator (xorshift64*), so that a failure names its seed. */
static uint64_t next_random(uint64_t *state)
{
    *state ^= *state >> 12;
    *state ^= *state << 25;
    *state ^= *state >> 27;
    return *state * 0x2545F4914F6CDD1Dull;
}

/* `nbytes` bytes of one of a few shapes: 0 random, 1 text-like words (repeats at all distances),
 * 2 one byte repeated, 3 records of 9 fixed bytes and one random one. */
static unsigned char *make_input(size_t nbytes, int shape, uint64_t seed)
{
    static const char *words[] = {"the ", "window ", "item ", "copy ", "literal ", "run ", "\n", "of ", "qz "};
    unsigned char *data = checked_malloc(nbytes);
    uint64_t state = seed | 1;
    for (size_t i = 0; i < nbytes;) {
        if (shape == 0) {
            data[i++] = (unsigned char)next_random(&state);
        } else if (shape == 1) {
            const char *word = words[next_random(&state) % 9];
            for (size_t k = 0; word[k] && i < nbytes; k++)
                data[i++] = (unsigned char)word[k];
        } else if (shape == 2) {
            data[i++] = 0x61;
        } else {
            data[i] = i % 10 == 9 ? (unsigned char)next_random(&state) : (unsigned char)("record:!"[i % 10 % 8]);
            i++;
        }
    }
    return data;
}

static unsigned char *read_file(const char *path, size_t *nbytes)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        fail("can't open %s", path);
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *data = checked_malloc((size_t)size);
    if (fread(data, 1, (size_t)size, f) != (size_t)size)
        fail("can't read %s", path);
    fclose(f);
    *nbytes = (size_t)size;
    return data;
}

/* The file the qz program writes for `data`. */
static unsigned char *compress_with_tool(const unsigned char *data, size_t nbytes, size_t *out_nbytes)
{
    char input[4096], output[4096], command[12288];
    snprintf(input, sizeof input, "%s/tool-input", scratch);
    snprintf(output, sizeof output, "%s/tool-input.qz", scratch);
    FILE *f = fopen(input, "wb");
    if (!f || fwrite(data, 1, nbytes, f) != nbytes || fclose(f) != 0)
        fail("can't write %s", input);
    remove(output);
    snprintf(command, sizeof command, "'%s' '%s' '%s' > /dev/null", qz_binary, input, output);
    if (system(command) != 0)
        fail("%s failed", command);
    return read_file(output, out_nbytes);
}

static void expect_code(int got, int expected, const char *what)
{
    if (got != expected)
        fail("%s: %d (%s), expected %d (%s)", what, got, qz_strerror(got), expected, qz_strerror(expected));
}

/* Expands `file` with the streaming expander, fed in pieces of `piece` bytes (0: sizes drawn from
 * 1 to 1 MiB) and drained into buffers of `room` bytes; returns the code and the bytes in *out. */
static int expand_streaming(const unsigned char *file, size_t file_nbytes, size_t piece, size_t room, uint64_t seed,
                            unsigned char *out, size_t out_capacity, size_t *out_nbytes)
{
    qz_expander *ex = qz_expander_create();
    if (!ex)
        fail("qz_expander_create");
    unsigned char *buffer = checked_malloc(room);
    uint64_t state = seed | 1;
    size_t at = 0, made = 0;
    int code = QZ_OK;
    while (at < file_nbytes && code == QZ_OK) {
        size_t n = piece ? piece : 1 + (size_t)(next_random(&state) % (1u << 20));
        if (n > file_nbytes - at)
            n = file_nbytes - at;
        size_t end = at + n;
        while (at < end && code == QZ_OK) {
            size_t taken = end - at, written = room;
            code = qz_expander_feed(ex, file + at, &taken, buffer, &written);
            if (made + written > out_capacity)
                fail("the streaming expander wrote past the declared size");
            memcpy(out + made, buffer, written);
            made += written;
            at += taken;
            if (taken == 0 && written == 0 && code == QZ_OK)
                fail("qz_expander_feed made no progress");
        }
    }
    while (code == QZ_OK || code == QZ_E_DST_TOO_SMALL) {
        size_t written = room;
        code = qz_expander_finish(ex, buffer, &written);
        if (made + written > out_capacity)
            fail("qz_expander_finish wrote past the declared size");
        memcpy(out + made, buffer, written);
        made += written;
        if (code != QZ_E_DST_TOO_SMALL)
            break;
    }
    free(buffer);
    qz_expander_free(ex);
    *out_nbytes = made;
    return code;
}

/* Every property of one input: the bound, the same file on 1, 3 and all threads, the tool's bytes
 * (when `with_tool`), the declared size, and the round trip through both expanders. */
static void verify(const char *name, const unsigned char *data, size_t nbytes, int with_tool, uint64_t seed)
{
    size_t bound = qz_compress_bound(nbytes);
    unsigned char *file = checked_malloc(bound);
    size_t file_nbytes = 0, other_nbytes = 0;
    expect_code(qz_compress(data, nbytes, file, bound, &file_nbytes, 1), QZ_OK, name);
    if (file_nbytes > bound)
        fail("%s: %zu bytes, above the bound %zu", name, file_nbytes, bound);
    unsigned char *other = checked_malloc(bound);
    static const unsigned thread_counts[] = {3, 0};
    for (int i = 0; i < 2; i++) {
        expect_code(qz_compress(data, nbytes, other, bound, &other_nbytes, thread_counts[i]), QZ_OK, name);
        if (other_nbytes != file_nbytes || memcmp(other, file, file_nbytes) != 0)
            fail("%s: the file on %u threads differs from the one on 1", name, thread_counts[i]);
    }
    if (with_tool) {
        size_t tool_nbytes;
        unsigned char *tool = compress_with_tool(data, nbytes, &tool_nbytes);
        if (tool_nbytes != file_nbytes || memcmp(tool, file, file_nbytes) != 0)
            fail("%s: qz_compress gives other bytes than the qz program", name);
        free(tool);
    }
    uint64_t declared = 0;
    expect_code(qz_expanded_size(file, file_nbytes, &declared), QZ_OK, name);
    if (declared != nbytes)
        fail("%s: declared size %llu", name, (unsigned long long)declared);

    /* Exactly the room it needs: under AddressSanitizer a write past it would show. */
    unsigned char *back = checked_malloc(nbytes);
    size_t back_nbytes = 0;
    expect_code(qz_expand(file, file_nbytes, back, nbytes, &back_nbytes), QZ_OK, name);
    if (back_nbytes != nbytes || memcmp(back, data, nbytes) != 0)
        fail("%s: qz_expand does not give the input back", name);

    /* Pieces of 1 byte, of a few odd sizes and of 1 MiB, and drawn sizes, into buffers of 1 byte
     * to 1 MiB; 1-byte pieces and buffers only for inputs small enough to stay quick. */
    static const size_t pieces[][2] = {{1, 4096}, {4096, 1}, {7, 13}, {1u << 20, 1u << 20}, {0, 65536}, {0, 17}};
    for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; i++) {
        if ((pieces[i][0] == 1 || pieces[i][1] == 1) && nbytes > (1u << 20))
            continue;
        memset(back, 0, nbytes);
        char what[256];
        snprintf(what, sizeof what, "%s, streamed in pieces of %zu into %zu bytes (seed %llu)", name, pieces[i][0],
                 pieces[i][1], (unsigned long long)seed);
        expect_code(expand_streaming(file, file_nbytes, pieces[i][0], pieces[i][1], seed + i, back, nbytes, &back_nbytes),
                    QZ_OK, what);
        if (back_nbytes != nbytes || memcmp(back, data, nbytes) != 0)
            fail("%s: not the input back", what);
    }
    free(back);
    free(other);
    free(file);
}

/* The documented code for each kind of bad input, through both expanders. */
static void check_bad_inputs(void)
{
    size_t nbytes = 100000;
    unsigned char *data = make_input(nbytes, 1, 7);
    size_t bound = qz_compress_bound(nbytes), file_nbytes;
    unsigned char *file = checked_malloc(bound);
    unsigned char *out = checked_malloc(nbytes);
    size_t out_nbytes;
    expect_code(qz_compress(data, nbytes, file, bound, &file_nbytes, 1), QZ_OK, "compress");

    /* A buffer too small, both ways. */
    expect_code(qz_expand(file, file_nbytes, out, nbytes - 1, &out_nbytes), QZ_E_DST_TOO_SMALL, "expand into one byte too few");
    expect_code(qz_compress(data, nbytes, out, file_nbytes - 1, &out_nbytes, 1), QZ_E_DST_TOO_SMALL,
                "compress into one byte too few");
    expect_code(qz_compress(data, nbytes, out, file_nbytes, &out_nbytes, 1), QZ_OK, "compress into exactly its size");
    expect_code(qz_compress(data, 0, out, QZ_HEADER_NBYTES - 1, &out_nbytes, 1), QZ_E_DST_TOO_SMALL, "no room for the header");

    /* Damaged: the first literal byte (file[13], after the header and the first control byte) changed. */
    unsigned char *damaged = checked_malloc(file_nbytes);
    memcpy(damaged, file, file_nbytes);
    damaged[13] ^= 0x01;
    expect_code(qz_expand(damaged, file_nbytes, out, nbytes, &out_nbytes), QZ_E_CRC, "damaged file");
    expect_code(expand_streaming(damaged, file_nbytes, 333, 4096, 1, out, nbytes, &out_nbytes), QZ_E_CRC,
                "damaged file, streamed");
    /* Damaged in the header's size: one byte more than the items give. */
    memcpy(damaged, file, file_nbytes);
    damaged[9] ^= 0x01; /* 100000 = 0x186A0: the low bit set gives 100001 */
    expect_code(qz_expand(damaged, file_nbytes, out, nbytes, &out_nbytes), QZ_E_DST_TOO_SMALL,
                "declared size above the buffer");
    unsigned char *roomy = checked_malloc(nbytes + 1);
    expect_code(qz_expand(damaged, file_nbytes, roomy, nbytes + 1, &out_nbytes), QZ_E_LENGTH, "declared size one more");
    free(roomy);

    /* Cut: the last 100 bytes gone. */
    expect_code(qz_expand(file, file_nbytes - 100, out, nbytes, &out_nbytes), QZ_E_LENGTH, "cut file");
    expect_code(expand_streaming(file, file_nbytes - 100, 0, 999, 2, out, nbytes, &out_nbytes), QZ_E_LENGTH, "cut file, streamed");
    /* Cut inside the header, and before the magic is whole. */
    expect_code(qz_expand(file, 11, out, nbytes, &out_nbytes), QZ_E_HEADER_CUT, "cut inside the header");
    expect_code(expand_streaming(file, 11, 1, 1, 3, out, nbytes, &out_nbytes), QZ_E_HEADER_CUT, "cut inside the header, streamed");
    expect_code(qz_expand(file, 5, out, nbytes, &out_nbytes), QZ_E_NOT_COMPRESSED, "five bytes of the magic");
    expect_code(expand_streaming(file, 5, 2, 1, 3, out, nbytes, &out_nbytes), QZ_E_NOT_COMPRESSED, "five bytes, streamed");

    /* Not compressed: the plain data. */
    uint64_t declared;
    expect_code(qz_expanded_size(data, nbytes, &declared), QZ_E_NOT_COMPRESSED, "plain data, size");
    expect_code(qz_expand(data, nbytes, out, nbytes, &out_nbytes), QZ_E_NOT_COMPRESSED, "plain data");
    expect_code(expand_streaming(data, nbytes, 100, 100, 4, out, nbytes, &out_nbytes), QZ_E_NOT_COMPRESSED, "plain data, streamed");

    /* A 20-byte file that declares 4 GiB - 1: told by its size, refused without a 4 GiB buffer,
     * and a length error when streamed. */
    static const unsigned char claims_4_gib[20] = {0x4C, 0x5A, 0x46, 0x47, 0x17, 0x57, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0x12, 0x34, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00};
    expect_code(qz_expanded_size(claims_4_gib, 20, &declared), QZ_OK, "4 GiB claimed, size");
    if (declared != 0xFFFFFFFFu)
        fail("4 GiB claimed: size %llu", (unsigned long long)declared);
    expect_code(qz_expand(claims_4_gib, 20, out, nbytes, &out_nbytes), QZ_E_DST_TOO_SMALL, "4 GiB claimed");
    expect_code(expand_streaming(claims_4_gib, 20, 3, 5, 5, out, nbytes, &out_nbytes), QZ_E_LENGTH, "4 GiB claimed, streamed");

    /* Null pointers where the size is 0, and where it is not. */
    expect_code(qz_compress(NULL, 0, out, nbytes, &out_nbytes, 1), QZ_OK, "empty input as NULL");
    if (out_nbytes != QZ_HEADER_NBYTES)
        fail("empty input: %zu bytes", out_nbytes);
    expect_code(qz_expand(out, out_nbytes, NULL, 0, &out_nbytes), QZ_OK, "empty file into NULL");
    expect_code(qz_expand(NULL, 0, NULL, 0, &out_nbytes), QZ_E_NOT_COMPRESSED, "nothing at all");
    expect_code(qz_expand(NULL, 5, out, 5, &out_nbytes), QZ_E_ARGUMENT, "NULL with a size");
    expect_code(qz_compress(data, nbytes, out, nbytes, NULL, 1), QZ_E_ARGUMENT, "no place for the size");
    expect_code(qz_expanded_size(file, file_nbytes, NULL), QZ_E_ARGUMENT, "no place for the declared size");
    if (qz_compress_bound((size_t)1 << 31) == 0 || (sizeof(size_t) > 4 && qz_compress_bound((size_t)0xFFFFFFFF + 1) != 0))
        fail("qz_compress_bound at the format's limit");
    if (QZ_COMPRESS_BOUND(1000) != qz_compress_bound(1000))
        fail("QZ_COMPRESS_BOUND and qz_compress_bound differ");

    free(damaged);
    free(out);
    free(file);
    free(data);
    printf("ok: the documented codes for a damaged, a cut and a plain file and for buffers too small\n");
}

static int open_scratch(const char *name, int flags)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", scratch, name);
    int fd = open(path, flags, 0600);
    if (fd < 0)
        fail("can't open %s", path);
    return fd;
}

/* The calls over file descriptors: the program's bytes (the header after the items, and before
 * them), the round trip, an expansion after a head already read, the report, and the codes for a
 * plain file, a pipe to compress and a descriptor that cannot be read. */
static void check_fd_calls(void)
{
    size_t nbytes = 400000, tool_nbytes;
    unsigned char *data = make_input(nbytes, 1, 11);
    unsigned char *tool = compress_with_tool(data, nbytes, &tool_nbytes);
    int plain = open_scratch("fd-plain", O_RDWR | O_CREAT | O_TRUNC);
    if (write(plain, data, nbytes) != (ssize_t)nbytes || lseek(plain, 0, SEEK_SET) != 0)
        fail("can't write fd-plain");
    static const unsigned thread_counts[] = {1, 0};
    for (int i = 0; i < 2; i++) {
        int packed = open_scratch("fd-packed", O_RDWR | O_CREAT | O_TRUNC);
        qz_fd_result result;
        lseek(plain, 0, SEEK_SET);
        expect_code(qz_compress_fd(plain, packed, thread_counts[i], &result), QZ_OK, "qz_compress_fd");
        if (result.bytes_in != nbytes || result.bytes_out != tool_nbytes || result.org_size != nbytes ||
            result.org_crc != result.out_crc)
            fail("qz_compress_fd reports %llu in, %llu out", (unsigned long long)result.bytes_in,
                 (unsigned long long)result.bytes_out);
        unsigned char *got = checked_malloc(tool_nbytes);
        if (pread(packed, got, tool_nbytes, 0) != (ssize_t)tool_nbytes || memcmp(got, tool, tool_nbytes) != 0)
            fail("qz_compress_fd on %u threads writes other bytes than the qz program", thread_counts[i]);
        free(got);

        int back = open_scratch("fd-back", O_RDWR | O_CREAT | O_TRUNC);
        lseek(packed, 0, SEEK_SET);
        expect_code(qz_expand_fd(packed, back, &result), QZ_OK, "qz_expand_fd");
        if (result.bytes_in != tool_nbytes || result.bytes_out != nbytes || result.out_crc != result.org_crc)
            fail("qz_expand_fd reports %llu in, %llu out", (unsigned long long)result.bytes_in,
                 (unsigned long long)result.bytes_out);
        unsigned char *expanded = checked_malloc(nbytes);
        if (pread(back, expanded, nbytes, 0) != (ssize_t)nbytes || memcmp(expanded, data, nbytes) != 0)
            fail("qz_expand_fd does not give the input back");
        free(expanded);
        close(back);
        close(packed);
    }
    /* The header after the items at an offset of the output's own, and before them into a file
     * open to append (which cannot take a pwrite at an offset): the program's bytes after 100
     * bytes that were there, and the caller's offset after the file. */
    static const int append_or_not[] = {0, O_APPEND};
    for (int i = 0; i < 2; i++) {
        int packed = open_scratch("fd-placed", O_RDWR | O_CREAT | O_TRUNC | append_or_not[i]);
        unsigned char before[100];
        memset(before, 'b', sizeof before);
        if (write(packed, before, sizeof before) != (ssize_t)sizeof before)
            fail("can't write fd-placed");
        qz_fd_result result;
        lseek(plain, 0, SEEK_SET);
        expect_code(qz_compress_fd(plain, packed, 1, &result), QZ_OK, "qz_compress_fd after 100 bytes");
        unsigned char *got = checked_malloc(tool_nbytes + sizeof before);
        if (!result.header_known || result.org_crc != result.out_crc ||
            lseek(packed, 0, SEEK_CUR) != (off_t)(sizeof before + tool_nbytes) ||
            pread(packed, got, tool_nbytes + sizeof before, 0) != (ssize_t)(tool_nbytes + sizeof before) ||
            memcmp(got, before, sizeof before) != 0 || memcmp(got + sizeof before, tool, tool_nbytes) != 0)
            fail("qz_compress_fd %s does not write the program's bytes after what was there",
                 append_or_not[i] ? "appending" : "at an offset");
        free(got);
        close(packed);
    }

    /* Expansion after a head that the caller read already, of any size: into the header, the
     * header whole, and far into the items. */
    static const size_t head_sizes[] = {0, 5, 12, 1000};
    int packed = open_scratch("fd-packed", O_RDONLY);
    for (int i = 0; i < 4; i++) {
        unsigned char head[1000];
        if (pread(packed, head, head_sizes[i], 0) != (ssize_t)head_sizes[i] ||
            lseek(packed, (off_t)head_sizes[i], SEEK_SET) != (off_t)head_sizes[i])
            fail("can't read the head of fd-packed");
        int back = open_scratch("fd-back", O_RDWR | O_CREAT | O_TRUNC);
        qz_fd_result result;
        expect_code(qz_expand_fd_after(head, head_sizes[i], packed, back, &result), QZ_OK, "qz_expand_fd_after");
        unsigned char *expanded = checked_malloc(nbytes);
        if (result.bytes_in != tool_nbytes || result.bytes_out != nbytes || !result.header_known ||
            pread(back, expanded, nbytes, 0) != (ssize_t)nbytes || memcmp(expanded, data, nbytes) != 0)
            fail("qz_expand_fd_after a head of %zu bytes does not give the input back", head_sizes[i]);
        free(expanded);
        close(back);
    }
    close(packed);

    int sink = open_scratch("fd-sink", O_WRONLY | O_CREAT | O_TRUNC);
    lseek(plain, 0, SEEK_SET);
    expect_code(qz_expand_fd(plain, sink, NULL), QZ_E_NOT_COMPRESSED, "qz_expand_fd on a plain file");
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        fail("pipe");
    expect_code(qz_compress_fd(pipe_ends[0], sink, 1, NULL), QZ_E_ARGUMENT, "qz_compress_fd from a pipe");
    int write_only = open_scratch("fd-plain", O_WRONLY);
    errno = 0;
    expect_code(qz_expand_fd(write_only, sink, NULL), QZ_E_READ, "qz_expand_fd from a write-only descriptor");
    if (errno != EBADF)
        fail("qz_expand_fd from a write-only descriptor leaves errno %d, not EBADF", errno);
    close(write_only);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    close(sink);
    close(plain);
    free(tool);
    free(data);
    printf("ok: the calls over file descriptors write the program's bytes and expand them back\n");
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: test_library QZ_BINARY SCRATCH_DIR [CORPUS_DIR]\n");
        return 2;
    }
    qz_binary = argv[1];
    scratch = argv[2];
    char expected_version[32];
    snprintf(expected_version, sizeof expected_version, "%d.%d.%d", QZ_VERSION_MAJOR, QZ_VERSION_MINOR, QZ_VERSION_PATCH);
    if (strcmp(qz_version(), expected_version) != 0)
        fail("qz_version() is %s, the header says %s", qz_version(), expected_version);
    for (int code = 0; code >= -12; code--)
        if (strcmp(qz_strerror(code), "unknown error") == 0)
            fail("no text for code %d", code);

    check_bad_inputs();
    check_fd_calls();

    /* Generated inputs: sizes around the item and window edges and past a few segments of the
     * threaded compressor. */
    static const size_t sizes[] = {0, 1, 2, 15, 16, 17, 4095, 4096, 4097, 65536, 300000, 3000000};
    uint64_t seed = 1;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        for (int shape = 0; shape < 4; shape++, seed++) {
            unsigned char *data = make_input(sizes[i], shape, seed);
            char name[64];
            snprintf(name, sizeof name, "%zu bytes of shape %d", sizes[i], shape);
            verify(name, data, sizes[i], shape == 1 || sizes[i] <= 17, seed);
            free(data);
        }
    }
    printf("ok: generated inputs round-trip through qz_expand and the streaming expander\n");

    const char *corpus = argc > 3 ? argv[3] : NULL;
    DIR *folder = corpus ? opendir(corpus) : NULL;
    if (!folder) {
        printf("skipped: no corpus at %s\n", corpus ? corpus : "(none given)");
        return 0;
    }
    int files = 0;
    struct dirent *entry;
    while ((entry = readdir(folder)) != NULL) {
        char path[8192];
        snprintf(path, sizeof path, "%s/%s", corpus, entry->d_name);
        struct stat info;
        if (entry->d_name[0] == '.' || stat(path, &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        size_t nbytes;
        unsigned char *data = read_file(path, &nbytes);
        verify(entry->d_name, data, nbytes, 1, (uint64_t)files + 100);
        free(data);
        files++;
    }
    closedir(folder);
    printf("ok: %d corpus files round-trip and compress to the qz program's bytes\n", files);
    return 0;
}
