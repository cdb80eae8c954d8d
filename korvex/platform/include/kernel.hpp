// SPDX-License-Identifier: BSD-2-Clause
// The kernel services a module sees: the tick clock and timers, memory,
// the log, busy-wait delays, the copy routines for the calling process's
// memory, I/O mappings with their bus accessors, module parameters and the
// module's entry points.  Shaped after the 2.2 kernel's interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>  // memset, memcpy: the kernel's string routines

// ---- time ----------------------------------------------------------------

#define HZ 100

// Ticks since boot; advances HZ times a second.
extern volatile unsigned long jiffies;

struct timer_list {
  timer_list *next;  // owned by the timer code; non-null prev means pending
  timer_list *prev;
  unsigned long expires;  // in jiffies
  unsigned long data;     // handed to function
  void (*function)(unsigned long);
};

void init_timer(timer_list *timer);
// Starts a timer that is not pending; it fires once jiffies reaches expires.
void add_timer(timer_list *timer);
// Re-arms a timer (pending or not) with a new expiry; 1 if it was pending.
int mod_timer(timer_list *timer, unsigned long expires);
// Cancels a timer; 1 if it was still pending, else 0.
int del_timer(timer_list *timer);

inline int timer_pending(const timer_list *timer) { return timer->prev != nullptr; }

// Busy-waits; xloops is microseconds scaled by 2^32 / 10^6, as udelay passes it.
void __const_udelay(unsigned long xloops);
inline void udelay(unsigned long usecs) { __const_udelay(usecs * 0x10c6UL); }

// ---- memory --------------------------------------------------------------

#define GFP_ATOMIC 0x01
#define GFP_KERNEL 0x03

// May sleep (GFP_KERNEL) and may return null.
void *kmalloc(size_t size, int priority);
void kfree(const void *block);

// ---- log -----------------------------------------------------------------

#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"

// Writes to the kernel log; a line may be written in several calls.  %p
// prints the address as eight hex digits, as the kernel does.
int printk(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- the calling process's memory ----------------------------------------

#ifndef EFAULT
#define EFAULT 14
#endif

// Each copies one byte or one 16-bit word between the kernel and the calling
// process; may sleep.  0, or -EFAULT when the address cannot be reached
// (nothing is stored then).
int __get_user_1(uint8_t *value, const void *user_address);
int __get_user_2(uint16_t *value, const void *user_address);
int __put_user_1(uint8_t value, void *user_address);
int __put_user_2(uint16_t value, void *user_address);

// ---- I/O memory ----------------------------------------------------------

// Maps a bus range into kernel address space; null on failure.  The mapping
// is reached only through the accessors below, never by plain loads/stores.
void *__ioremap(unsigned long bus_address, unsigned long size, unsigned long flags);
void iounmap(void *address);

// Single bus accesses, in program order; a 16-bit access is low byte at the
// address, high byte at the address + 1.
uint8_t readb(const volatile void *address);
uint16_t readw(const volatile void *address);
void writeb(uint8_t value, volatile void *address);
void writew(uint16_t value, volatile void *address);

// ---- module --------------------------------------------------------------

// Integer parameters the loader may set by name before init_module runs.
// Each load starts from the values the module was built with.
struct module_param_entry {
  module_param_entry(const char *name, int *value);
};
#define MODULE_PARM(var, type) \
  static module_param_entry module_param_##var(#var, &(var))

#define MODULE_DESCRIPTION(text)
#define MODULE_AUTHOR(text)

// The module's kernel version; the loader refuses a module built for another.
#define UTS_RELEASE "2.2.16"

// Entry points the module provides: init_module returns 0, or a negative
// value when loading must fail.
int init_module();
void cleanup_module();
