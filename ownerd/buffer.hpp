// A fixed-capacity blocking FIFO of pointers.  It never owns the items.
#pragma once

#include <pthread.h>

// Plain pthread objects: buffers live as long as the process, and a
// destructor run at exit would wait for ever on a thread still blocked in
// buffer_get.
struct bounded_buffer {
  void** slots = nullptr;
  int size = 0;
  int count = 0;
  int in = 0;   // where the next item goes
  int out = 0;  // the oldest item
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t not_empty = PTHREAD_COND_INITIALIZER;
  pthread_cond_t not_full = PTHREAD_COND_INITIALIZER;
};

// 0, or -1 (errno EINVAL) for a size below 1, which could never pass an item.
int buffer_create(bounded_buffer* buffer, int size);
// Waits while the buffer is full.
void buffer_put(bounded_buffer* buffer, void* item);
// Waits while the buffer is empty.
void* buffer_get(bounded_buffer* buffer);
