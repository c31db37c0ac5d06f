#include <malloc.h>

#include "app/service.hpp"

int main() {
  // One malloc arena for every thread: glibc would give each busy thread an arena of its own
  // (up to eight per core), each keeping pages that freed memory leaves behind, which on the
  // hub is memory taken from the adapters. The service allocates little per message, and each
  // thread's cache of small blocks keeps the shared arena's lock out of the way.
  mallopt(M_ARENA_MAX, 1);
  return app::Run();
}
