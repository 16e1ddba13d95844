// A serial port's transmitter on the PC's end of a pseudo-terminal, for benchmarks: preloaded
// (LD_PRELOAD) into a process, it models the driver's output queue of every tty opened for
// exclusive use (TIOCEXCL, as the port layer does) from the line's termios speed, 8N1:
//  - write() hands the bytes on at once, as a UART driver queues them, and the transmitter is
//    busy for 10 bits per byte after whatever it still had to send;
//  - TIOCOUTQ reports the bytes still in the transmitter;
//  - tcdrain() returns when the last byte has left;
//  - tcflush() of the output empties the transmitter.
// The simulator on the pseudo-terminal's other end already reads at the line speed, so the device
// sees a frame arrive as it would over a cable. Never linked into a product binary.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 4096 };

struct transmitter {
  int modelled;
  uint32_t baud;
  int64_t idle_at_ns;  // when the last queued byte has left the line
};

static struct transmitter lines[kMaxFd];
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static uint32_t baud_of(speed_t code) {
  switch (code) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

static int modelled(int fd) { return fd >= 0 && fd < kMaxFd && lines[fd].modelled; }

// Bytes still to leave at `now`.
static int queued_bytes(const struct transmitter* t, int64_t now) {
  if (t->baud == 0 || t->idle_at_ns <= now) return 0;
  const int64_t ns_per_byte = (int64_t)10 * 1000000000 / t->baud;
  return (int)((t->idle_at_ns - now + ns_per_byte - 1) / ns_per_byte);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*next)(int, const void*, size_t);
  if (!next) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const ssize_t r = next(fd, buf, n);
  if (r <= 0 || fd < 0 || fd >= kMaxFd) return r;
  pthread_mutex_lock(&mu);
  struct transmitter* t = &lines[fd];
  if (t->modelled && t->baud != 0) {
    const int64_t now = now_ns();
    const int64_t from = t->idle_at_ns > now ? t->idle_at_ns : now;
    t->idle_at_ns = from + (int64_t)r * 10 * 1000000000 / t->baud;
  }
  pthread_mutex_unlock(&mu);
  return r;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*next)(int, unsigned long, ...);
  if (!next) next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCOUTQ) {
    pthread_mutex_lock(&mu);
    const int m = modelled(fd);
    if (m) *(int*)arg = queued_bytes(&lines[fd], now_ns());
    pthread_mutex_unlock(&mu);
    if (m) return 0;
  }
  const int r = next(fd, request, arg);
  if (request == TIOCEXCL && r == 0 && fd < kMaxFd) {
    const int saved = errno;
    struct termios t;
    const uint32_t baud = tcgetattr(fd, &t) == 0 ? baud_of(cfgetospeed(&t)) : 0;
    pthread_mutex_lock(&mu);
    lines[fd].modelled = 1;
    lines[fd].baud = baud;
    lines[fd].idle_at_ns = 0;
    pthread_mutex_unlock(&mu);
    errno = saved;
  }
  return r;
}

int tcsetattr(int fd, int action, const struct termios* t) {
  static int (*next)(int, int, const struct termios*);
  if (!next) next = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
  const int r = next(fd, action, t);
  if (r == 0) {
    pthread_mutex_lock(&mu);
    if (modelled(fd)) lines[fd].baud = baud_of(cfgetospeed(t));
    pthread_mutex_unlock(&mu);
  }
  return r;
}

int tcdrain(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
  int64_t until = 0;
  pthread_mutex_lock(&mu);
  if (modelled(fd)) until = lines[fd].idle_at_ns;
  pthread_mutex_unlock(&mu);
  if (until > now_ns()) {
    const struct timespec ts = {(time_t)(until / 1000000000), (long)(until % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
  }
  return next(fd);
}

int tcflush(int fd, int queue) {
  static int (*next)(int, int);
  if (!next) next = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
  if (queue == TCOFLUSH || queue == TCIOFLUSH) {
    pthread_mutex_lock(&mu);
    if (modelled(fd)) lines[fd].idle_at_ns = 0;
    pthread_mutex_unlock(&mu);
  }
  return next(fd, queue);
}

int close(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < kMaxFd) {
    pthread_mutex_lock(&mu);
    lines[fd].modelled = 0;
    pthread_mutex_unlock(&mu);
  }
  return next(fd);
}
