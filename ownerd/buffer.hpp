// A fixed-capacity blocking FIFO of pointers.  It never owns the items.
#pragma once

#include <condition_variable>
#include <mutex>

struct bounded_buffer {
  void** slots = nullptr;
  int size = 0;
  int count = 0;
  int in = 0;   // where the next item goes
  int out = 0;  // the oldest item
  std::mutex lock;
  std::condition_variable not_empty;
  std::condition_variable not_full;
};

// 0, or -1 (errno EINVAL) for a size below 1, which could never pass an item.
int buffer_create(bounded_buffer* buffer, int size);
// Waits while the buffer is full.
void buffer_put(bounded_buffer* buffer, void* item);
// Waits while the buffer is empty.
void* buffer_get(bounded_buffer* buffer);
