// Counts the threads that oldsweep starts: loaded into it (LD_PRELOAD) by the
// tests of the read-ahead, it appends one line to the file
// OLDSWEEP_THREAD_LOG (an absolute path) for every thread that
// pthread_create starts, then lets the call go on. A line is written at once,
// so that a run that ends in any way leaves its count. Linux only; never part
// of the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

void Note() {
  const char* path = getenv("OLDSWEEP_THREAD_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, "thread\n", 7);
  (void)written;
  close(fd);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int result = real(thread, attributes, start, argument);
  if (result == 0) Note();
  return result;
}
