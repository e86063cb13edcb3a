#pragma once

#include <cstddef>

#include <sys/types.h>

namespace pexa {

// The socket that the last accept() or accept4() on this thread returned, or -1; taking it
// clears it. The server's task queue uses it to learn which connection it is handed.
int TakeAcceptedSocket();

// recv() as the kernel gives it, past the program's own recv() below (for the server's reads that
// are no request's).
ssize_t RawRecv(int fd, void* buf, size_t n, int flags);

}  // namespace pexa
