/* bench/stamp.c: the program of the restart row. stamp FILE appends to FILE
 * "S <ns>" once it runs and "E <ns>" just before it exits 1 (CLOCK_MONOTONIC,
 * nanoseconds): each restart's span from an end to the next exec, less the
 * delay, is read from those lines. Its first run, the one that makes FILE,
 * waits 0.2 s before it ends: a start is over before its program ends. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void stamp(int fd, char what) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[48];
  int n = snprintf(line, sizeof line, "%c %lld\n", what,
                   (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (write(fd, line, (size_t)n) != n) _exit(2);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int first = 1, fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    first = 0;
    fd = open(argv[1], O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return 2;
  stamp(fd, 'S');
  if (first) nanosleep(&(struct timespec){0, 200000000}, NULL);
  stamp(fd, 'E');
  return 1;
}
