// SPDX-License-Identifier: BSD-2-Clause
// A fixed-capacity blocking FIFO of pointers.  It never owns the items.
#pragma once

#include <pthread.h>
#include <semaphore.h>

// Plain pthread objects: buffers live as long as the process, and a
// destructor run at exit would wait for ever on a thread still blocked in
// buffer_get.  Waiters sleep on semaphores counting the items and the free
// slots: a woken waiter then takes the lock like any other, where waking
// from a condition would leave the lock marked contended and cost its
// unlock a system call.
struct bounded_buffer {
  void** slots = nullptr;
  int size = 0;
  int count = 0;
  int in = 0;   // where the next item goes
  int out = 0;  // the oldest item
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  sem_t items{};  // items held, less those a getter has claimed
  sem_t room{};   // free slots, less those a putter has claimed
};

// 0, or -1 (errno EINVAL) for a size below 1, which could never pass an item.
[[nodiscard]] int buffer_create(bounded_buffer* buffer, int size);
// Waits while the buffer is full.
void buffer_put(bounded_buffer* buffer, void* item);
// Waits while the buffer is empty.
[[nodiscard]] void* buffer_get(bounded_buffer* buffer);
// The oldest item, or null at once when the buffer is empty.
[[nodiscard]] void* buffer_try_get(bounded_buffer* buffer);
