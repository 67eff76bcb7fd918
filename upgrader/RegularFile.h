#pragma once
// Opening a file that must be a regular one without ever waiting in open: a
// FIFO, device or socket put in its place is refused before it is opened,
// and the non-blocking open catches one swapped in meanwhile.

#include <sys/stat.h>

// The descriptor, read-only and blocking again, with st describing the file;
// -1 with errno when it can't be opened or described, or is no regular file
// (notRegular set then).
int OpenRegularFile(const char* path, struct stat& st, bool& notRegular);
