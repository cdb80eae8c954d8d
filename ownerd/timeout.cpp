#include "timeout.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <pthread.h>
#include <syslog.h>

#include "settings.hpp"
#include "wrappers.hpp"

namespace {

struct timeout_service {
  std::mutex lock;
  std::condition_variable changed;  // the list changed: the timer thread re-plans
  std::condition_variable idle;     // an action returned: cancellers look again
  timeout_entry* head = nullptr;
  pthread_t thread{};
  bool started = false;
};

timeout_service service;

// Behind every entry that expires earlier, in front of the first that does
// not: of equal expiries the newest stands first.
void insert(timeout_entry* entry) {
  timeout_entry** link = &service.head;
  while (*link && (*link)->when < entry->when) link = &(*link)->next;
  entry->next = *link;
  *link = entry;
  entry->pending = true;
}

void unlink(timeout_entry* entry) {
  for (timeout_entry** link = &service.head; *link; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      break;
    }
  }
  entry->next = nullptr;
  entry->pending = false;
}

bool on_timer_thread() {
  return service.started && pthread_equal(pthread_self(), service.thread);
}

}  // namespace

int timeout_init() {
  std::lock_guard held(service.lock);
  service.head = nullptr;
  int r = pthread_create(&service.thread, nullptr, timeout_thread, nullptr);
  if (r != 0) {
    errno = r;
    syslog(LOG_ERR, "pthread_create(timeout_thread) failed: %m");
    return -1;
  }
  service.started = true;
  return 0;
}

timeout_entry* timeout_create(int delay, void (*action)(void*), void* argument) {
  auto* entry = new (s_malloc(sizeof(timeout_entry))) timeout_entry{};
  if (settings.debug)
    std::fprintf(stderr, "timeout_create(%d, ...) -> %08lx\n", delay, reinterpret_cast<unsigned long>(entry));
  entry->action = action;
  entry->argument = argument;
  {
    std::lock_guard held(service.lock);
    entry->when = time(nullptr) + delay;
    insert(entry);
  }
  service.changed.notify_one();
  return entry;
}

int timeout_reset(timeout_entry* entry, int delay) {
  if (settings.debug)
    std::fprintf(stderr, "timeout_reset(%08lx, %d)\n", reinterpret_cast<unsigned long>(entry), delay);
  {
    std::lock_guard held(service.lock);
    entry->when = time(nullptr) + delay;
    if (entry->pending) unlink(entry);
    insert(entry);
  }
  service.changed.notify_one();
  return 0;
}

int timeout_cancel(timeout_entry* entry) {
  if (settings.debug) std::fprintf(stderr, "timeout_cancel(%08lx)\n", reinterpret_cast<unsigned long>(entry));
  bool was_pending;
  {
    std::unique_lock held(service.lock);
    was_pending = entry->pending;
    if (was_pending) unlink(entry);
    if (entry->running) {
      if (on_timer_thread()) {
        // Its own action cancels it: the timer thread frees it on return.
        entry->doomed = true;
        return 0;
      }
      service.idle.wait(held, [entry] { return !entry->running; });
    }
  }
  if (was_pending) service.changed.notify_one();
  entry->~timeout_entry();
  s_free(entry);
  return 0;
}

void* timeout_thread(void*) {
  if (settings.debug) std::fprintf(stderr, "timeout_thread() started\n");
  std::unique_lock held(service.lock);
  for (;;) {
    time_t now = time(nullptr);
    while (service.head && service.head->when <= now) {
      timeout_entry* entry = service.head;
      unlink(entry);
      if (!entry->action) continue;
      entry->running = true;
      held.unlock();
      entry->action(entry->argument);
      held.lock();
      entry->running = false;
      if (entry->doomed) {
        entry->~timeout_entry();
        s_free(entry);
      }
      service.idle.notify_all();
    }
    if (service.head)
      service.changed.wait_until(held, std::chrono::system_clock::from_time_t(service.head->when));
    else
      service.changed.wait(held);
  }
}
