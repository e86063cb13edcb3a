// A kiosk program that fails in one of the ways an update can: built with -DEXIT_AT_ONCE it ends
// at start, with -DHANG it never answers, with -DCRASH_AFTER_ANSWER it answers GET /api/health
// once as a run of its own and crashes a few seconds later.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(void) {
#if defined(EXIT_AT_ONCE)
  fputs("broken kiosk: exiting\n", stderr);
  return 1;
#elif defined(HANG)
  for (;;) pause();
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(8080)};
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) return 1;
  int client = accept(fd, NULL, NULL);
  char request[4096];
  if (read(client, request, sizeof request) <= 0) return 1;
  char reply[256];
  int n = snprintf(reply, sizeof reply,
                   "HTTP/1.1 200 OK\r\nX-Kiosk-Instance: broken-%d-%ld\r\nContent-Length: 15\r\n"
                   "Connection: close\r\n\r\n{\"status\":\"ok\"}",
                   (int)getpid(), (long)time(NULL));
  if (write(client, reply, (size_t)n) != n) return 1;
  close(client);
  sleep(3);
  abort();
#endif
}
