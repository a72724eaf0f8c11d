/* Compresses or expands a file through libqz: the compression over file descriptors, the
 * expansion through the streaming expander, fed and drained in blocks.
 *
 *     qz_file compress INPUT OUTPUT
 *     qz_file expand INPUT OUTPUT
 *
 * Build it against an installed libqz with
 *     cc qz_file.c $(pkg-config --cflags --libs qz) -o qz_file
 * or with the CMakeLists.txt beside it (find_package(qz)). */
#include <qz.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *name, int code)
{
    fprintf(stderr, "qz_file: %s \"%s\": %s%s%s\n", what, name, qz_strerror(code),
            code == QZ_E_READ || code == QZ_E_WRITE ? ": " : "",
            code == QZ_E_READ || code == QZ_E_WRITE ? strerror(errno) : "");
    return 1;
}

static int write_all(int fd, const unsigned char *data, size_t nbytes)
{
    while (nbytes > 0) {
        ssize_t n = write(fd, data, nbytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QZ_E_WRITE;
        data += n;
        nbytes -= (size_t)n;
    }
    return QZ_OK;
}

static int expand(int in, int out)
{
    static unsigned char piece[1 << 16], room[1 << 16];
    qz_expander *ex = qz_expander_create();
    if (!ex)
        return QZ_E_MEMORY;
    int code = QZ_OK;
    ssize_t n;
    while (code == QZ_OK && (n = read(in, piece, sizeof piece)) != 0) {
        if (n < 0) {
            code = errno == EINTR ? QZ_OK : QZ_E_READ;
            continue;
        }
        for (size_t at = 0; code == QZ_OK && at < (size_t)n;) {
            size_t taken = (size_t)n - at, made = sizeof room;
            code = qz_expander_feed(ex, piece + at, &taken, room, &made);
            if (code == QZ_OK)
                code = write_all(out, room, made);
            at += taken;
        }
    }
    while (code == QZ_OK) {
        size_t made = sizeof room;
        code = qz_expander_finish(ex, room, &made);
        int written = write_all(out, room, made);
        if (code == QZ_E_DST_TOO_SMALL)
            code = written;
        else
            break;
    }
    qz_expander_free(ex);
    return code;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "compress") != 0 && strcmp(argv[1], "expand") != 0)) {
        fprintf(stderr, "usage: qz_file compress|expand INPUT OUTPUT  (libqz %s)\n", qz_version());
        return 2;
    }
    int in = open(argv[2], O_RDONLY);
    if (in < 0)
        return fail("can't open", argv[2], QZ_E_READ);
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return fail("can't create", argv[3], QZ_E_WRITE);
    int code = strcmp(argv[1], "compress") == 0 ? qz_compress_fd(in, out, 0, NULL) : expand(in, out);
    if (code != QZ_OK) {
        close(out);
        unlink(argv[3]); /* a failed run leaves no output that looks like a good one */
        return fail(argv[1], argv[2], code);
    }
    close(in);
    if (close(out) != 0)
        return fail("write error on", argv[3], QZ_E_WRITE);
    return 0;
}
