#pragma once

namespace pexa {

// The socket that the last accept() or accept4() on this thread returned, or -1; taking it
// clears it. The server's task queue uses it to learn which connection it is handed.
int TakeAcceptedSocket();

}  // namespace pexa
