// SPDX-License-Identifier: BSD-2-Clause
#include "timeout.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <pthread.h>
#include <syslog.h>

#include "settings.hpp"
#include "wrappers.hpp"

namespace {

// Plain pthread objects, never destroyed: the timer thread is still
// waiting on them when the process exits.
struct timeout_service {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // An entry now expires before the thread means to wake: re-plan the
  // sleep.  A later or an equal one needs no wake-up, as the thread then
  // finds nothing due (or what is due) and looks again.
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;     // an action returned: cancellers look again
  timeout_entry* head = nullptr;
  // When the thread last chose to wake, read again only before it sleeps
  // next: an entry cancelled or put off since leaves it asleep until then.
  time_t wakes_at = std::numeric_limits<time_t>::max();
  pthread_t thread{};
  bool started = false;
};

timeout_service service;

class held_lock {
public:
  held_lock() { pthread_mutex_lock(&service.lock); }
  ~held_lock() { pthread_mutex_unlock(&service.lock); }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;
};

// Behind every entry that expires earlier, in front of the first that does
// not: of equal expiries the newest stands first.
void insert(timeout_entry* entry) {
  timeout_entry** link = &service.head;
  while (*link && (*link)->when < entry->when) link = &(*link)->next;
  entry->next = *link;
  *link = entry;
  entry->pending = true;
}

// Whether the timer thread must re-plan its sleep for a just-inserted
// entry: only when it expires before the second the thread sleeps until.
// While the thread is in its loop instead, a signal finds no waiter and
// costs nothing, and the loop reads the list again before it sleeps.
bool wakes_too_late(const timeout_entry* entry) { return entry->when < service.wakes_at; }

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

// time() reads the coarse clock, which reaches a second up to one tick
// after the precise one: waking at the precise second would find nothing
// due and spin until the tick.  So the sleep lasts that tick longer.
long coarse_tick() {
  static const long tick = [] {
    timespec resolution{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) < 0 || resolution.tv_sec != 0) return 0L;
    return resolution.tv_nsec;
  }();
  return tick;
}

// A tick into the second, or, when the precise clock has passed that and
// time() still lags (a tick put off on an idle processor), a tick from now.
timespec wake_time(time_t second) {
  timespec until{second, coarse_tick()};
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec))) {
    until = now;
    until.tv_nsec += coarse_tick();
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
  }
  return until;
}

bool on_timer_thread() {
  return service.started && pthread_equal(pthread_self(), service.thread);
}

}  // namespace

int timeout_init() {
  held_lock held;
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
  auto* entry = new timeout_entry{};
  if (settings.debug)
    std::fprintf(stderr, "timeout_create(%d, ...) -> %08lx\n", delay, reinterpret_cast<unsigned long>(entry));
  entry->action = action;
  entry->argument = argument;
  bool replan;
  {
    held_lock held;
    entry->when = time(nullptr) + delay;
    insert(entry);
    replan = wakes_too_late(entry);
  }
  if (replan) pthread_cond_signal(&service.changed);
  return entry;
}

int timeout_reset(timeout_entry* entry, int delay) {
  if (settings.debug)
    std::fprintf(stderr, "timeout_reset(%08lx, %d)\n", reinterpret_cast<unsigned long>(entry), delay);
  bool replan;
  {
    held_lock held;
    entry->when = time(nullptr) + delay;
    if (entry->pending) unlink(entry);
    insert(entry);
    replan = wakes_too_late(entry);
  }
  if (replan) pthread_cond_signal(&service.changed);
  return 0;
}

int timeout_cancel(timeout_entry* entry) {
  if (settings.debug) std::fprintf(stderr, "timeout_cancel(%08lx)\n", reinterpret_cast<unsigned long>(entry));
  {
    held_lock held;
    // No wake-up: a timer thread asleep until this entry's expiry finds
    // nothing due then and sleeps again until the next.
    if (entry->pending) unlink(entry);
    if (entry->running && on_timer_thread()) {
      // Its own action cancels it: the timer thread frees it on return.
      entry->doomed = true;
      return 0;
    }
    while (entry->running) pthread_cond_wait(&service.idle, &service.lock);
  }
  delete entry;
  return 0;
}

void* timeout_thread(void*) {
  if (settings.debug) std::fprintf(stderr, "timeout_thread() started\n");
  held_lock held;
  for (;;) {
    time_t now = time(nullptr);
    while (service.head && service.head->when <= now) {
      timeout_entry* entry = service.head;
      unlink(entry);
      if (!entry->action) continue;
      entry->running = true;
      pthread_mutex_unlock(&service.lock);
      entry->action(entry->argument);
      pthread_mutex_lock(&service.lock);
      entry->running = false;
      if (entry->doomed) delete entry;
      pthread_cond_broadcast(&service.idle);
    }
    if (service.head) {
      service.wakes_at = service.head->when;
      timespec until = wake_time(service.wakes_at);
      pthread_cond_timedwait(&service.changed, &service.lock, &until);
    } else {
      service.wakes_at = std::numeric_limits<time_t>::max();
      pthread_cond_wait(&service.changed, &service.lock);
    }
  }
}
