#include "buffer.hpp"

#include <cerrno>

#include "wrappers.hpp"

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
  return 0;
}

void buffer_put(bounded_buffer* buffer, void* item) {
  {
    std::unique_lock held(buffer->lock);
    buffer->not_full.wait(held, [buffer] { return buffer->count < buffer->size; });
    buffer->slots[buffer->in] = item;
    buffer->in = (buffer->in + 1) % buffer->size;
    buffer->count += 1;
  }
  buffer->not_empty.notify_one();
}

void* buffer_get(bounded_buffer* buffer) {
  void* item;
  {
    std::unique_lock held(buffer->lock);
    buffer->not_empty.wait(held, [buffer] { return buffer->count > 0; });
    item = buffer->slots[buffer->out];
    buffer->out = (buffer->out + 1) % buffer->size;
    buffer->count -= 1;
  }
  buffer->not_full.notify_one();
  return item;
}
