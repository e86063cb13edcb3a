// A kiosk program that fails in one of the ways an update can: built with -DEXIT_AT_ONCE it ends
// at start, with -DHANG it never answers, with -DCRASH_AFTER_ANSWER it answers GET /api/health
// once as a run of its own and crashes a few seconds later, with -DABORT_AFTER=N it says it is
// ready, answers as a healthy run for N seconds and aborts, and then aborts at every start (a
// version that fails its probation: at its first heartbeat, say, and at every start after).
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(ABORT_AFTER)
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-daemon.h>
#endif

__attribute__((unused)) static int answer(int client, const char* run) {
  char request[4096];
  if (read(client, request, sizeof request) <= 0) return -1;
  char reply[256];
  int n = snprintf(reply, sizeof reply,
                   "HTTP/1.1 200 OK\r\nX-Kiosk-Instance: %s\r\nContent-Length: 15\r\n"
                   "Connection: close\r\n\r\n{\"status\":\"ok\"}",
                   run);
  int ok = write(client, reply, (size_t)n) == n ? 0 : -1;
  close(client);
  return ok;
}

int main(void) {
#if defined(EXIT_AT_ONCE)
  fputs("broken kiosk: exiting\n", stderr);
  return 1;
#elif defined(HANG)
  for (;;) pause();
#else
  char run[64];
  snprintf(run, sizeof run, "broken-%d-%ld", (int)getpid(), (long)time(NULL));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(8080)};
#if defined(ABORT_AFTER)
  // The working directory outlives the run: a second start finds the mark and aborts at once.
  if (access("broken-kiosk-ran", F_OK) == 0) {
    fputs("broken kiosk: aborting at start\n", stderr);
    abort();
  }
  close(open("broken-kiosk-ran", O_CREAT | O_WRONLY, 0600));
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) return 1;
  sd_notify(0, "READY=1");
  time_t end = time(NULL) + ABORT_AFTER;
  while (time(NULL) < end) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 200) == 1) answer(accept(fd, NULL, NULL), run);
  }
  fputs("broken kiosk: aborting after its trial\n", stderr);
  abort();
#else
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) return 1;
  if (answer(accept(fd, NULL, NULL), run) != 0) return 1;
  sleep(3);
  abort();
#endif
#endif
}
