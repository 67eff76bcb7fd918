/*
 * Opens a path only if it is a regular file, checking the type by name before the open and again
 * on the descriptor after it, since the name may point elsewhere by then.
 */
#include "upgrader/RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int OpenRegularFile(const char* path, struct stat& st, bool& notRegular) {
    notRegular = false;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        notRegular = true;
        return -1;
    }
    // A failed stat also gets here, so that open supplies the errno for a missing path.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        // EOVERFLOW, say, for a file too large for a 32-bit off_t.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular = true;
        close(fd);
        return -1;
    }
    // O_NONBLOCK served only the open; callers expect ordinary blocking reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
