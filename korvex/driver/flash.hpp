// SPDX-License-Identifier: BSD-2-Clause
// The driver's records (instance, region, chip pair) and the flash parts'
// command set, shared by the lifecycle, read-write and erase code.
#pragma once

#include "card_services.hpp"
#include "kernel.hpp"

inline constexpr int MAX_REGIONS = 8;
inline constexpr int MAX_PAIRS = 32;
inline constexpr u_int PAIR_SIZE = 0x200000;
// A region reporting BlockSize 1 is served with 128 KiB blocks.
inline constexpr u_int DEFAULT_BLOCK_SIZE = 0x20000;
inline constexpr u_char JEDEC_NO_VPP = 0xAA;
inline constexpr u_int VPP_12V = 120;

// pair_state.pair_flags
inline constexpr u_int ERASE_QUEUED = 0x1;
inline constexpr u_int ERASE_RUNNING = 0x2;
inline constexpr u_int ERASE_SUSPENDED = 0x4;

// One chip pair's erase bookkeeping, kept between deliveries.
struct pair_state {
	u_int pair_flags;
	u_int erase_started; // ticks
	u_int erase_offset;
	u_int erase_tries;
};

// One registered region; its address is the MediaID of its requests.
struct region_entry {
	region_info_t region_desc;
	u_int pair_size;
	// The card numbers its chip pairs across all its regions, common
	// memory first, each type in the order the regions are reported: the
	// reset registers' bit of this region's first pair.
	u_int first_pair;
	pair_state pairs[MAX_PAIRS];
};

// flash_card.card_flags
inline constexpr u_int CARD_PRESENT = 0x01;
inline constexpr u_int CARD_CONFIGURED = 0x02;
inline constexpr u_int CARD_SUSPENDED = 0x40;
inline constexpr u_int CARD_BUSY = 0x80;

// The instance, one per bound card.
struct flash_card {
	u_int card_flags;
	timer_list release_timer;
	client_handle_t client_handle;
	window_handle_t window;
	flash_card *next;
	void *win_base;
	u_int win_size;
	u_int vpp_level; // tenths of a volt; 0: the card needs none
	u_int vpp_users;
	u_int vpp_parked; // holds of writes sent away to wait for Vpp to settle
	u_int vpp_raised_at; // ticks
	timer_list vpp_timer;
	region_entry *regions[MAX_REGIONS];
};

// Commands, the same byte in both lanes so both parts of a pair take it.
inline constexpr uint16_t CMD_READ_ARRAY = 0xFFFF;
inline constexpr uint16_t CMD_READ_STATUS = 0x7070;
inline constexpr uint16_t CMD_CLEAR_STATUS = 0x5050;
inline constexpr uint16_t CMD_PROGRAM = 0x4040;
inline constexpr uint16_t CMD_ERASE_SETUP = 0x2020;
inline constexpr uint16_t CMD_ERASE_CONFIRM = 0xD0D0; // also resumes a suspended erase
inline constexpr uint16_t CMD_ERASE_SUSPEND = 0xB0B0;
// The program command for the one part that holds an odd first byte.
inline constexpr uint8_t CMD_PROGRAM_BYTE = 0x40;

// Status masks over both lanes; one part's bit is the byte in its lane.
inline constexpr uint16_t CSR_READY = 0x8080;
inline constexpr uint16_t CSR_ERASE_SUSPENDED = 0x4040;
inline constexpr uint16_t CSR_WRITE_ERROR = 0x1818;
inline constexpr uint16_t CSR_ERASE_ERROR = 0x3838;
inline constexpr uint16_t CSR_NO_ANSWER = 0xFFFF; // a pair still coming out of reset
// The lanes a status read covers: both parts (16 bits) or one (8 bits).
inline constexpr uint16_t CSR_BOTH_PARTS = 0xFFFF;
inline constexpr uint16_t CSR_ONE_PART = 0x00FF;

// One status read and what it says.  Every check of the parts' status goes
// through here, so a 16-bit and an 8-bit read are judged alike: ready when
// every part read is ready, an error or a suspension when any part has one.
struct flash_status {
	uint16_t csr;   // as read, for the log
	uint16_t lanes; // CSR_BOTH_PARTS or CSR_ONE_PART

	bool ready() const { return (csr & CSR_READY & lanes) == (CSR_READY & lanes); }
	bool suspended() const { return csr & CSR_ERASE_SUSPENDED & lanes; }
	bool write_error() const { return csr & CSR_WRITE_ERROR & lanes; }
	bool erase_error() const { return csr & CSR_ERASE_ERROR & lanes; }
	// Parts coming out of a reset read all ones in status mode.
	bool answering() const { return (csr & lanes) != (CSR_NO_ANSWER & lanes); }
};

inline flash_status read_status(volatile void *addr) { return {readw(addr), CSR_BOTH_PARTS}; }
inline flash_status read_status_byte(volatile void *addr) { return {readb(addr), CSR_ONE_PART}; }

// Chip-pair reset registers: a byte per eight pairs in attribute memory.
inline constexpr u_int RESET_WINDOW_OFFSET = 0x4000;
inline constexpr u_int RESET_WINDOW_SPEED = 250;
inline constexpr u_int RESET_REGISTER = 0x118; // within the reset window
inline constexpr u_int RESET_BITS = 32;        // four registers of eight

// Tick comparisons that survive the 32-bit wrap, as the kernel's.
[[nodiscard]] inline bool ticks_after(u_int a, u_int b) { return static_cast<int>(b - a) < 0; }

// Module parameters (lifecycle.cpp); the converted ones hold ticks.
extern int word_width;
extern int mem_speed;
extern int vpp_timeout_period;
extern int vpp_settle;
extern int erase_timeout;
extern int erase_limit;
extern int retry_limit;
extern int max_tries;

// Lifecycle and events.
[[nodiscard]] flash_card *flash_attach();
void flash_detach(flash_card *dev);
[[nodiscard]] int flash_event(event_t event, int priority, event_callback_args_t *args);
void flash_config(flash_card *dev);
void flash_release(flash_card *dev);
void vpp_off(flash_card *dev);
// A write's hold: 0 to go on; 24 with Status and Timeout set while Vpp
// settles, the hold parked for the re-delivery; 25 when Vpp could not be
// switched on (nothing is held then).  A re-delivered write takes a parked
// hold, or a new one when it parked none (it was sent away for another
// reason and gave its hold back).
[[nodiscard]] int vpp_acquire(flash_card *dev, mtd_request_t *req);
// vpp_acquire with the delivery judged by the caller (an erase whose pair
// lost its record is a first delivery again).
[[nodiscard]] int vpp_hold(flash_card *dev, mtd_request_t *req, bool first_delivery);
void vpp_release(flash_card *dev);
void exit_korvex();

// Requests.
[[nodiscard]] int flash_read(flash_card *dev, char *buf, mtd_request_t *req);
[[nodiscard]] int flash_write(flash_card *dev, char *buf, mtd_request_t *req);
[[nodiscard]] int flash_erase(flash_card *dev, char *buf, mtd_request_t *req);

// A chip pair taken for a request.  get_chip marks the card busy when asked
// (a request may sleep in a user copy, and release and detach wait for it)
// and suspends an erase the pair is running when asked; put_chip gives back
// whatever the request holds, in one order: read mode restored at read_at,
// the erase resumed, the card no longer busy, the Vpp hold released.  It
// returns the request's result, or the resume's failure in place of a
// success.
struct chip_hold {
	flash_card *dev;
	const region_entry *region;
	pair_state *pair;
	volatile char *read_at; // null: the pair was left in read mode
	bool vpp;		 // the request holds Vpp
	bool busy;		 // get_chip marked the card busy
};
inline constexpr u_int CHIP_MARK_BUSY = 0x1;
inline constexpr u_int CHIP_SUSPEND_ERASE = 0x2;
// 0, or the status of a suspend that failed (the chip must still be put).
[[nodiscard]] int get_chip(chip_hold *chip, u_int how);
[[nodiscard]] int put_chip(chip_hold *chip, int result);

// Shared by read-write and erase.
// 0, or the status of a window move that failed.
[[nodiscard]] int reset_pair(flash_card *dev, const region_entry *region, int pair, mtd_mod_win_t *mod);
void restore_read_mode(flash_card *dev); // at the window's base
void restore_read_mode_at(volatile char *pair_at);
[[nodiscard]] region_entry *request_region(const mtd_request_t *req);
[[nodiscard]] bool in_region(const region_entry *region, u_int offset, u_int length);
[[nodiscard]] int region_pair(const region_entry *region, u_int offset);
[[nodiscard]] mtd_mod_win_t window_record(const region_entry *region, u_int card_offset);
[[nodiscard]] int poll_limit();
void report_error(flash_card *dev, int func, int status);
// 0 when the card may be written; else the status to give the request.
[[nodiscard]] int check_write_protect(flash_card *dev);
