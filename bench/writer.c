/* bench/writer.c: the program of the relay rows. writer SIZE COUNT writes
 * COUNT blocks of SIZE bytes to its standard output, each SIZE - 1 bytes of
 * 'x' and a newline, one write(2) a block (short writes completed), and
 * exits 0; 1 when a write fails. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  size_t size = strtoul(argv[1], NULL, 10);
  unsigned long count = strtoul(argv[2], NULL, 10);
  char* block = malloc(size);
  if (!block || size == 0) return 1;
  memset(block, 'x', size - 1);
  block[size - 1] = '\n';
  for (unsigned long i = 0; i < count; i++) {
    for (size_t done = 0; done < size;) {
      ssize_t n = write(1, block + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      done += (size_t)n;
    }
  }
  return 0;
}
