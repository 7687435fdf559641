/* bench/floor.c: the floor svcstart is measured against. The same start,
 * written the plain way in C: the same two paths chosen by the same marker
 * variable, the same lookups, directories, files, IDs and start line, with
 * no error texts (any failure exits 1). bench/run builds it with gcc -O2,
 * dynamically linked like svcstart.
 *
 * Parent path (no marker): reads the working directory, starts
 * /proc/self/exe in a new session with posix_spawn (which returns once the
 * child has run exec) and the environment without repeated names (first
 * occurrence kept, found through a hash table) plus the marker, and exits 0.
 *
 * Child path (marker set): leads its own session, removes the marker, looks
 * up the real user and group, then daemon and daemon's group (one buffer,
 * large enough for any entry bench/run makes, so no lookup is repeated),
 * makes and hands over the run and log directories, puts /dev/null on 0,
 * writes the pid file under its lock, sends 1 and 2 to the log, moves to /,
 * takes daemon's effective group and user and appends the start line.
 *
 * Both paths also do the checks svcstart makes around that work, the plain
 * way: SIGXFSZ and SIGPIPE ignored, descriptors 0 to 2 looked at, no NUL
 * byte in the user name, the pid path or the log path, the parent's refusal
 * of a start through the dynamic loader (AT_BASE), the C library's own
 * signals given their defaults in the child (POSIX_SPAWN_SETSIGDEF), the
 * child's process name from /proc/self/exe, the umask read from
 * /proc/thread-self/status before a directory is made, a directory not yet
 * the user's handed over only when all it holds is the user's (its entries
 * read and looked at, through the descriptor it is handed over by), the pid
 * and log files held at
 * their name and looked at, then opened through /proc/self/fd or created
 * with the user's file-system UID, and looked at again (type, links, owner,
 * the name still naming the file), the pid lock tried without waiting, for
 * about 0.3 s, the pid's length held against the file-size limit, and the
 * lock released once written.
 *
 * With --wait, the waiting start the plain way: the parent hands the child
 * the writing end of a pipe (its number in FLOOR_READY_FD) and the null
 * device on 1 and 2, and exits 0 once the child, after its start line, has
 * written one byte to it; at end of file without it, 1.
 *
 * With --run PROGRAM [ARG...], svcrun's start the plain way: the waiting
 * start above, PROGRAM found through PATH in the parent and handed to the
 * child as an absolute path, the pid file's lock held for the child's life;
 * after its start line the child gives up root for good (the groups the
 * group database gives daemon, then every group and user ID), makes the
 * log's pipe and starts PROGRAM (vfork, SIGXFSZ and SIGPIPE given their
 * defaults again, the pipe on 1 and 2, the signals unblocked), a failed
 * exec reported through a close-on-exec pipe (the start then exits 1), and
 * writes the ready byte once the exec is done. It stays as the watcher: a
 * relay of the pipe to the log through one 64 KiB buffer, SIGCHLD, SIGTERM
 * and SIGINT read through a signalfd (the two passed on to PROGRAM), and at
 * PROGRAM's end the pid file emptied. With FLOOR_RESTART_DELAY=SECONDS in
 * its environment it starts PROGRAM again after each end instead, as a
 * restart does: the end's and the restart's log lines, a timerfd for the
 * delay, then the same vfork and exec.
 *
 * With --status DIR, a status the plain way: DIR/service.pid read, its lock
 * tried without waiting (held: running), the pid looked at with kill 0, and
 * "running: pid P" printed (exit 0); "not running" otherwise (exit 3). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MARKER "SVCSTARTDETACHEDCHILD1"
#define USER "daemon"
#define RUN_DIR "/home/orvik/rundir"
#define LOG_DIR "/home/orvik/logdir"
#define PID_NAME "service.pid"
#define LOG_NAME "service.log"

extern char** environ;

static char buffer[1 << 20];

static size_t name_length(const char* entry) {
  const char* equals = strchr(entry, '=');
  return equals ? (size_t)(equals - entry) : strlen(entry);
}

static uint64_t hash(const char* s, size_t n) {
  uint64_t h = 14695981039346656037u;
  for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)s[i]) * 1099511628211u;
  return h;
}

static int own_file(const struct stat* s, int fifo_ok, uid_t uid) {
  return s->st_nlink == 1 && s->st_uid == uid &&
         (S_ISREG(s->st_mode) || (fifo_ok && S_ISFIFO(s->st_mode)));
}

/* The pid and log files: the directory opened (O_PATH), what stands at the
 * name held with O_PATH|O_NOFOLLOW and looked at (one name of the right
 * type, the user's), then opened as root through /proc/self/fd (a regular
 * file without waiting, O_NONBLOCK cleared once open). A missing file is
 * created with O_EXCL and the user's file-system UID, read back first, its
 * group given by fchown; on EEXIST the name is looked at again, up to 16
 * times. Then the file is looked at again: the same file, the user's with
 * one name, the name still naming it. */
static int open_checked(const char* dir, const char* name, int append, int fifo_ok, uid_t uid,
                        gid_t gid) {
  struct stat a, b, c;
  int d = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC), fd = -1, pinned = 0;
  if (d < 0) return -1;
  for (int attempt = 0; fd < 0 && attempt < 16; attempt++) {
    int p = openat(d, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (p >= 0) {
      pinned = 1;
      if (fstat(p, &a) == 0 && own_file(&a, fifo_ok, uid)) {
        char link[32];
        int nonblock = S_ISFIFO(a.st_mode) ? 0 : O_NONBLOCK;
        snprintf(link, sizeof link, "/proc/self/fd/%d", p);
        fd = open(link, O_WRONLY | O_CLOEXEC | O_NOCTTY | append | nonblock);
        if (fd >= 0 && nonblock && fcntl(fd, F_SETFL, append) != 0) {
          close(fd);
          fd = -1;
        }
      }
      close(p);
      break;
    }
    if (errno != ENOENT) break;
    uid_t old_uid = setfsuid(uid);
    if ((uid_t)setfsuid(-1) != uid) {
      setfsuid(old_uid);
      break;
    }
    fd = openat(d, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | append,
                0640);
    int saved = errno;
    setfsuid(old_uid);
    if (fd < 0 && saved != EEXIST) break;
    if (fd >= 0 && fchown(fd, -1, gid) != 0) {
      close(fd);
      fd = -1;
      break;
    }
  }
  if (fd >= 0 &&
      (fstat(fd, &b) != 0 || (pinned && (a.st_ino != b.st_ino || a.st_dev != b.st_dev)) ||
       !own_file(&b, fifo_ok, uid) || fstatat(d, name, &c, AT_SYMLINK_NOFOLLOW) != 0 ||
       b.st_ino != c.st_ino || b.st_dev != c.st_dev)) {
    close(fd);
    fd = -1;
  }
  close(d);
  return fd;
}

static int parent(char** argv, int wait) {
  if (getpid() == 1) return 1; /* process 1 of a PID namespace: no child */
  if (getauxval(AT_BASE) == 0) return 1;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;

  size_t count = 0;
  while (environ[count]) count++;
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  const char** table = calloc(slots, sizeof *table);
  char** env = malloc((count + 2) * sizeof *env);
  if (!table || !env) return 1;
  size_t kept = 0;
  for (size_t i = 0; i < count; i++) {
    char* entry = environ[i];
    size_t n = name_length(entry);
    size_t slot = hash(entry, n) & (slots - 1);
    while (table[slot] && !(name_length(table[slot]) == n && memcmp(table[slot], entry, n) == 0))
      slot = (slot + 1) & (slots - 1);
    if (table[slot]) continue;
    table[slot] = entry;
    env[kept++] = entry;
  }
  env[kept++] = MARKER "=TRUE";
  env[kept] = NULL;

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  /* The C library's own signals, those sigfillset leaves out, get their
   * defaults in the child: its spawn would leave them ignored. */
  sigset_t all, own;
  sigfillset(&all);
  for (size_t i = 0; i < sizeof all; i++) ((unsigned char*)&own)[i] = ~((unsigned char*)&all)[i];
  posix_spawnattr_setsigdefault(&attr, &own);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  if (!wait) return posix_spawn(&pid, "/proc/self/exe", NULL, &attr, argv, env) != 0;

  int ready[2], null = open("/dev/null", O_RDWR | O_CLOEXEC);
  char entry[32];
  if (null < 0 || pipe(ready) != 0) return 1;
  snprintf(entry, sizeof entry, "FLOOR_READY_FD=%d", ready[1]);
  char** waitEnv = malloc((kept + 2) * sizeof *waitEnv);
  if (!waitEnv) return 1;
  memcpy(waitEnv, env, kept * sizeof *env);
  waitEnv[kept] = entry;
  waitEnv[kept + 1] = NULL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_adddup2(&actions, null, 1);
  posix_spawn_file_actions_adddup2(&actions, null, 2);
  if (posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, waitEnv) != 0) return 1;
  close(ready[1]);
  char byte;
  ssize_t n;
  while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? 0 : 1;
}

/* The umask, read without changing it: the "Umask:" line of the first 512
 * bytes of /proc/thread-self/status. */
static int current_umask(mode_t* mask) {
  char status[512];
  size_t size = 0;
  ssize_t got;
  int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  while (size < sizeof status && (got = read(fd, status + size, sizeof status - size)) > 0)
    size += got;
  close(fd);
  for (char *line = status, *end; (end = memchr(line, '\n', status + size - line));
       line = end + 1) {
    if (strncmp(line, "Umask:", 6) != 0) continue;
    char* last;
    unsigned long value = strtoul(line + 6, &last, 8);
    if (last != end || value > 07777) return -1;
    *mask = value;
    return 0;
  }
  return -1;
}

static int make_dirs(const char* path) {
  char p[256];
  struct stat st;
  strcpy(p, path);
  /* A missing directory is not made when the umask would lock its owner
   * out of it. */
  if (stat(p, &st) != 0) {
    mode_t mask;
    if (current_umask(&mask) != 0 || (0755 & ~mask & 0300) != 0300) return -1;
  }
  for (char* s = p + 1; *s; s++) {
    if (*s != '/') continue;
    *s = '\0';
    if (mkdir(p, 0755) != 0 && errno != EEXIST) return -1;
    *s = '/';
  }
  return mkdir(p, 0755) != 0 && errno != EEXIST ? -1 : 0;
}

/* A directory not yet the user's is handed over only when every entry in
 * it is the user's, but the files named in own and a lost+found at the root
 * of a file system: its entries read (getdents64) and each looked at, no
 * link followed. It is handed over through the descriptor it was looked at
 * by. */
static int hand_over(const char* path, const char* const* own, size_t owns, uid_t uid, gid_t gid) {
  struct stat info, entry, parent;
  int d = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC), ok = 0;
  if (d < 0) return -1;
  if (fstat(d, &info) != 0) goto out;
  if (info.st_uid != uid) {
    int r = openat(d, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), refused = 0;
    if (r < 0) goto out;
    char records[4096] __attribute__((aligned(__alignof__(struct dirent64))));
    ssize_t n;
    while (!refused && (n = getdents64(r, records, sizeof records)) > 0) {
      for (ssize_t at = 0; !refused && at < n;) {
        struct dirent64* record = (struct dirent64*)(records + at);
        at += record->d_reclen;
        const char* name = record->d_name;
        int skip = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
        for (size_t i = 0; !skip && i < owns; i++) skip = strcmp(name, own[i]) == 0;
        if (skip) continue;
        if (fstatat(d, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
          refused = errno != ENOENT;
          continue;
        }
        if (entry.st_uid == uid) continue;
        refused =
            !(strcmp(name, "lost+found") == 0 && S_ISDIR(entry.st_mode) &&
              fstatat(d, "..", &parent, AT_SYMLINK_NOFOLLOW) == 0 && parent.st_dev != info.st_dev);
      }
    }
    close(r);
    if (refused || n < 0) goto out;
  }
  ok = fchownat(d, "", uid, gid, AT_EMPTY_PATH) == 0;
out:
  close(d);
  return ok ? 0 : -1;
}

/* The way to a directory, looked at before anything is made: from / one
 * element at a time, each opened (O_PATH, no link followed) in the one
 * before. Each directory above is root's or the effective user's and has no
 * group or other write bit; a link is followed only when root's, its target
 * walked the same way, at most 40 of them; the directory itself, when there,
 * is root's, the user's or the starter's. The walk ends at the first element
 * that is missing or not a directory. It gives the number of links followed,
 * or -1. */
static int walk_checked(const char* path, uid_t uid, uid_t starter) {
  char rest[8192], target[4096];
  struct stat dir, at;
  uid_t euid = geteuid();
  int links = 0, d = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), ok = 0;
  if (d < 0 || fstat(d, &dir) != 0) goto out;
  snprintf(rest, sizeof rest, "%s", path);
  char* next = rest;
  for (;;) {
    while (*next == '/') next++;
    if (!*next) {
      ok = dir.st_uid == 0 || dir.st_uid == uid || dir.st_uid == starter;
      goto out;
    }
    if ((dir.st_uid != 0 && dir.st_uid != euid) || (dir.st_mode & (S_IWGRP | S_IWOTH))) goto out;
    char* end = strchrnul(next, '/');
    char saved = *end;
    *end = '\0';
    int fd = openat(d, next, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    *end = saved;
    if (fd < 0) {
      ok = errno == ENOENT;
      goto out;
    }
    if (fstat(fd, &at) != 0) {
      close(fd);
      goto out;
    }
    if (S_ISLNK(at.st_mode)) {
      ssize_t n = at.st_uid == 0 && ++links <= 40 ? readlinkat(fd, "", target, sizeof target) : -1;
      close(fd);
      if (n < 0 || n == (ssize_t)sizeof target) goto out;
      char joined[sizeof rest];
      if (snprintf(joined, sizeof joined, "%.*s/%s", (int)n, target, end) >= (int)sizeof joined)
        goto out;
      strcpy(rest, joined);
      next = rest;
      if (target[0] == '/') {
        close(d);
        d = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (d < 0 || fstat(d, &dir) != 0) goto out;
      }
      continue;
    }
    if (!S_ISDIR(at.st_mode)) {
      close(fd);
      ok = 1;
      goto out;
    }
    close(d);
    d = fd;
    dir = at;
    next = end;
  }
out:
  if (d >= 0) close(d);
  return ok ? links : -1;
}

static uid_t service_uid;
static gid_t service_gid;
static int pid_fd = -1;

static int child(int run) {
  if (getsid(0) != getpid() && setsid() < 0) return 1;
  unsetenv(MARKER);
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) {
    exe[len] = '\0';
    char* base = strrchr(exe, '/');
    prctl(PR_SET_NAME, base ? base + 1 : exe, 0, 0, 0);
  }

  struct passwd pw, *pwp;
  struct group gr, *grp;
  char name[256];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &pwp) != 0 || !pwp) return 1;
  snprintf(name, sizeof name, "%s", pw.pw_name);
  if (getgrgid_r(getgid(), &gr, buffer, sizeof buffer, &grp) != 0 || !grp) return 1;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (strcmp(name, USER) != 0) {
    if (getpwnam_r(USER, &pw, buffer, sizeof buffer, &pwp) != 0 || !pwp) return 1;
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    if (getgrgid_r(gid, &gr, buffer, sizeof buffer, &grp) != 0 || !grp) return 1;
  }

  int run_links = walk_checked(RUN_DIR, uid, getuid()),
      log_links = walk_checked(LOG_DIR, uid, getuid());
  /* One directory for both: both files are its own. */
  static const char *const run_own[] = {PID_NAME, LOG_NAME}, *const log_own[] = {LOG_NAME};
  size_t run_owns = strcmp(RUN_DIR, LOG_DIR) == 0 ? 2 : 1;
  if (run_links < 0 || log_links < 0 || make_dirs(RUN_DIR) != 0 ||
      hand_over(RUN_DIR, run_own, run_owns, uid, gid) != 0)
    return 1;
  /* Through a link, the run directory, the user's now, may lie on the log's way. */
  if ((run_links > 0 || log_links > 0) && walk_checked(LOG_DIR, uid, getuid()) < 0) return 1;
  if (make_dirs(LOG_DIR) != 0 || hand_over(LOG_DIR, log_own, 1, uid, gid) != 0) return 1;
  /* And the log directory, the user's now, may lie on the run's way. */
  if ((run_links > 0 || log_links > 0) && walk_checked(RUN_DIR, uid, getuid()) < 0) return 1;

  int fd = open("/dev/null", O_RDWR);
  if (fd < 0 || dup2(fd, 0) < 0) return 1;
  close(fd);

  fd = open_checked(RUN_DIR, PID_NAME, 0, 0, uid, gid);
  if (fd < 0) return 1;
  for (int attempt = 1; flock(fd, LOCK_EX | LOCK_NB) != 0; attempt++) {
    if (errno != EWOULDBLOCK || attempt == 150) return 1;
    nanosleep(&(struct timespec){0, 2000000}, NULL);
  }
  if (ftruncate(fd, 0) != 0) return 1;
  char digits[24];
  int n = snprintf(digits, sizeof digits, "%d", (int)getpid());
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (rlim_t)n > limit.rlim_cur)
    return 1;
  if (write(fd, digits, n) != n || (!run && flock(fd, LOCK_UN) != 0) || fchown(fd, uid, gid) != 0)
    return 1;
  pid_fd = fd;
  service_uid = uid;
  service_gid = gid;

  int log = open_checked(LOG_DIR, LOG_NAME, O_APPEND, 1, uid, gid);
  if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 || fchown(log, uid, gid) != 0) return 1;

  if (chdir("/") != 0 || setegid(gid) != 0 || seteuid(uid) != 0) return 1;

  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[64];
  n = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d Start\n", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (write(2, line, n) != n) return 1;
  const char* ready = getenv("FLOOR_READY_FD");
  if (ready && !run) {
    int fd = atoi(ready);
    unsetenv("FLOOR_READY_FD");
    if (write(fd, "R", 1) != 1) return 1;
    close(fd);
  }
  return 0;
}

/* A line of the watcher's in the log: the time, then text. */
static int log_line(const char* text) {
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[128];
  int n = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  return write(2, line, n) == n ? 0 : -1;
}

/* PROGRAM started through vfork with the pipe on 1 and 2: its pid, or -1
 * when it could not be started or its exec failed. */
static pid_t spawn_program(char** argv, int out) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = vfork();
  if (pid == 0) {
    int error = 0;
    sigset_t none;
    sigemptyset(&none);
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(out, 1) < 0 || dup2(out, 2) < 0) error = errno;
    if (!error) {
      sigprocmask(SIG_SETMASK, &none, NULL);
      execve(argv[0], argv, environ);
      error = errno;
    }
    while (write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (pid > 0 && got == sizeof error) {
    waitpid(pid, NULL, 0);
    return -1;
  }
  return pid;
}

/* The relay's one buffer. */
static char relay[1 << 16];

/* Carries what the pipe holds to the log: 0 while it stays open, 1 at its
 * end. */
static int carry(int out) {
  ssize_t n = read(out, relay, sizeof relay);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : 1;
  if (n == 0) return 1;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = write(1, relay + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0; /* the log refused: the bytes are lost, the relay goes on */
    done += w;
  }
  return 0;
}

/* After child(1): root given up for good, PROGRAM started, the ready byte
 * written once its exec is done, then the watch until PROGRAM's end (or,
 * restarting, until a stop). */
static int watch(char** argv) {
  gid_t groups[256];
  int count = 256;
  if (seteuid(0) != 0 || getgrouplist(USER, service_gid, groups, &count) < 0 ||
      setgroups(count, groups) != 0 || setresgid(service_gid, service_gid, service_gid) != 0 ||
      setresuid(service_uid, service_uid, service_uid) != 0)
    return 1;
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  int sfd = -1, pipe_ends[2];
  if (sigprocmask(SIG_BLOCK, &mask, NULL) != 0 ||
      (sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 ||
      pipe2(pipe_ends, O_CLOEXEC) != 0)
    return 1;
  const char *ready = getenv("FLOOR_READY_FD"), *delay_text = getenv("FLOOR_RESTART_DELAY");
  int ready_fd = ready ? atoi(ready) : -1;
  double delay = delay_text ? strtod(delay_text, NULL) : -1;
  unsetenv("FLOOR_READY_FD");
  unsetenv("FLOOR_RESTART_DELAY");
  int tfd = delay >= 0 ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1;
  if ((delay >= 0 && tfd < 0) || (ready_fd >= 0 && fcntl(ready_fd, F_SETFD, FD_CLOEXEC) != 0))
    return 1;
  pid_t pid = spawn_program(argv, pipe_ends[1]);
  if (pid < 0) return 1;
  if (delay < 0) close(pipe_ends[1]); /* a restart needs it again */
  if (ready_fd >= 0) {
    if (write(ready_fd, "R", 1) != 1) return 1;
    close(ready_fd);
  }
  int out = pipe_ends[0], open_out = 1, stopping = 0, status = 0;
  unsigned restarts = 0;
  for (;;) {
    struct pollfd fds[3] = {{sfd, POLLIN, 0}, {open_out ? out : -1, POLLIN, 0}, {tfd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents) open_out = !carry(out);
    if (fds[2].revents) {
      uint64_t expired;
      if (read(tfd, &expired, sizeof expired) != sizeof expired) continue;
      if ((pid = spawn_program(argv, pipe_ends[1])) < 0) return 1;
    }
    if (!fds[0].revents) continue;
    struct signalfd_siginfo info;
    while (read(sfd, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGCHLD) {
        stopping = 1;
        if (pid > 0) {
          kill(pid, info.ssi_signo);
          continue;
        }
        return ftruncate(pid_fd, 0) != 0; /* stopped while a restart waits */
      }
      if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) continue;
      pid = 0;
      if (stopping || delay < 0) {
        while (open_out) {
          struct pollfd more = {out, POLLIN, 0};
          if (poll(&more, 1, 0) <= 0) break;
          open_out = !carry(out);
        }
        if (ftruncate(pid_fd, 0) != 0) return 1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      char text[96];
      if (WIFEXITED(status))
        snprintf(text, sizeof text, "Exit: status %d", WEXITSTATUS(status));
      else
        snprintf(text, sizeof text, "Exit: killed by signal %d", WTERMSIG(status));
      if (log_line(text) != 0) return 1;
      snprintf(text, sizeof text, "Restart in %g s (restart %u)", delay, ++restarts);
      if (log_line(text) != 0) return 1;
      struct itimerspec when = {{0, 0}, {(time_t)delay, (long)((delay - (time_t)delay) * 1e9)}};
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
      if (timerfd_settime(tfd, 0, &when, NULL) != 0) return 1;
    }
  }
}

/* The status the plain way, of the service whose run directory is dir. */
static int status_of(const char* dir) {
  char path[4096], digits[24];
  snprintf(path, sizeof path, "%s/" PID_NAME, dir);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  ssize_t n = fd < 0 ? -1 : read(fd, digits, sizeof digits - 1);
  int held = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fd >= 0) close(fd);
  long pid = 0;
  if (n > 0) {
    digits[n] = '\0';
    char* end;
    pid = strtol(digits, &end, 10);
    if (*end != '\0' || pid <= 0) pid = 0;
  }
  if (!held || pid == 0 || kill((pid_t)pid, 0) != 0) {
    puts("not running");
    return 3;
  }
  printf("running: pid %ld\n", pid);
  return 0;
}

/* PROGRAM found as execvp would find it, made absolute: through PATH when
 * it holds no slash. */
static char* find_program(const char* name) {
  static char found[4096];
  if (strchr(name, '/')) return realpath(name, found);
  const char* path = getenv("PATH");
  for (const char* at = path ? path : "/usr/bin:/bin"; *at;) {
    const char* end = strchrnul(at, ':');
    struct stat info;
    if (snprintf(found, sizeof found, "%.*s/%s", (int)(end - at), at, name) < (int)sizeof found &&
        stat(found, &info) == 0 && S_ISREG(info.st_mode) && access(found, X_OK) == 0)
      return found;
    at = *end ? end + 1 : end;
  }
  return NULL;
}

int main(int argc, char** argv) {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0) return 1;
  static const char user[] = USER, pid_path[] = RUN_DIR "/" PID_NAME,
                    log_path[] = LOG_DIR "/" LOG_NAME;
  if (memchr(user, '\0', sizeof user - 1) || memchr(pid_path, '\0', sizeof pid_path - 1) ||
      memchr(log_path, '\0', sizeof log_path - 1))
    return 1;
  if (argc == 3 && strcmp(argv[1], "--status") == 0) return status_of(argv[2]);
  if (argc > 2 && strcmp(argv[1], "--run") == 0) {
    if (getenv(MARKER)) return child(1) != 0 ? 1 : watch(argv + 2);
    if (!(argv[2] = find_program(argv[2]))) return 1;
    return parent(argv, 1);
  }
  return getenv(MARKER) ? child(0) : parent(argv, argc > 1 && strcmp(argv[1], "--wait") == 0);
}
