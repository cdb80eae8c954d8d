// SPDX-License-Identifier: BSD-2-Clause
#include "buffer.hpp"

#include <cerrno>

#include "wrappers.hpp"

// A ring of pointers, filled at in and emptied at out, both wrapping at size. Putters and getters
// first wait on a semaphore, which claims a free slot or an item, then hold the lock just long
// enough to move the pointer, and afterwards post the other semaphore. buffer_create must have
// succeeded before the other calls.
int buffer_create(bounded_buffer* buffer, int size) {
  if (size < 1) {
    errno = EINVAL;
    return -1;
  }
  buffer->slots = static_cast<void**>(s_malloc(sizeof(void*) * static_cast<size_t>(size)));
  buffer->size = size;
  buffer->count = 0;
  buffer->in = 0;
  buffer->out = 0;
  if (pthread_mutex_init(&buffer->lock, nullptr) != 0 || sem_init(&buffer->items, 0, 0) != 0 ||
      sem_init(&buffer->room, 0, static_cast<unsigned>(size)) != 0)
    return -1;
  return 0;
}

void buffer_put(bounded_buffer* buffer, void* item) {
  // A signal can interrupt sem_wait; going on without a claimed slot could overwrite an unread
  // item.
  retry([&] { return sem_wait(&buffer->room); });
  pthread_mutex_lock(&buffer->lock);
  buffer->slots[buffer->in] = item;
  buffer->in = (buffer->in + 1) % buffer->size;
  buffer->count += 1;
  pthread_mutex_unlock(&buffer->lock);
  sem_post(&buffer->items);
}

namespace {

// Takes the oldest item, whose place the caller has claimed.
void* take(bounded_buffer* buffer) {
  pthread_mutex_lock(&buffer->lock);
  void* item = buffer->slots[buffer->out];
  buffer->out = (buffer->out + 1) % buffer->size;
  buffer->count -= 1;
  pthread_mutex_unlock(&buffer->lock);
  sem_post(&buffer->room);
  return item;
}

}  // namespace

void* buffer_get(bounded_buffer* buffer) {
  retry([&] { return sem_wait(&buffer->items); });
  return take(buffer);
}

void* buffer_try_get(bounded_buffer* buffer) {
  if (retry([&] { return sem_trywait(&buffer->items); }) < 0) return nullptr;
  return take(buffer);
}
