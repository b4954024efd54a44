// wait-for-unmount FOLDER READY-FD: watches the file system mounted on FOLDER, writes one byte to
// the descriptor READY-FD once it does, and ends when that file system is unmounted. A fake
// file-system server (fake_guestmount.h) runs it to stay, as a real one does, until its mount goes.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wait-for-unmount FOLDER READY-FD\n");
    return 2;
  }
  const int events = inotify_init1(IN_CLOEXEC);
  // Any event will do: the unmount of the watched object's file system is reported to every watch.
  if (events < 0 || inotify_add_watch(events, argv[1], IN_DELETE_SELF | IN_ONLYDIR) < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const int ready = std::atoi(argv[2]);
  if (write(ready, "r", 1) != 1) {
    std::perror("ready");
    return 1;
  }
  close(ready);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(events, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_UNMOUNT) return 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}
