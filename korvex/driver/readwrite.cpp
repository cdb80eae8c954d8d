// SPDX-License-Identifier: BSD-2-Clause
// Reads and writes through the memory window, programming with status
// polls, chip-pair resets between attempts, and erase suspension for reads.
#include "flash.hpp"

region_entry *request_region(const mtd_request_t *req) { return reinterpret_cast<region_entry *>(req->MediaID); }

bool in_region(const region_entry *region, u_int offset, u_int length)
{
	const region_info_t &desc = region->region_desc;
	if (offset < desc.CardOffset || offset - desc.CardOffset >= desc.RegionSize)
		return false;
	// In 64 bits: a length that wraps the card address space must not pass.
	return uint64_t{offset - desc.CardOffset} + length <= desc.RegionSize;
}

int region_pair(const region_entry *region, u_int offset)
{
	return static_cast<int>((offset - region->region_desc.CardOffset) / region->pair_size);
}

mtd_mod_win_t window_record(const region_entry *region, u_int card_offset)
{
	u_int attributes = (region->region_desc.Attributes & REGION_TYPE_AM) ? WIN_MEMORY_TYPE_AM : WIN_MEMORY_TYPE_CM;
	return mtd_mod_win_t{attributes, region->region_desc.AccessSpeed, card_offset};
}

int poll_limit()
{
	// Polls count in 16 bits.
	if (max_tries < 0)
		return 0;
	return max_tries > 0xffff ? 0xffff : max_tries;
}

namespace {

// basic_write's own code for a fault fetching from the caller's memory.
constexpr int FETCH_FAULT = -EFAULT;

volatile char *window_at(flash_card *dev, u_int in_page)
{
	return static_cast<volatile char *>(dev->win_base) + in_page;
}

// Where the pieces of a write land: the window's card offset, for telling
// which chip pair an address in it belongs to.
struct write_target {
	flash_card *dev;
	const region_entry *region;
	const mtd_mod_win_t *mod;

	[[nodiscard]] u_int in_page(volatile char *addr) const
	{
		return static_cast<u_int>(addr - static_cast<volatile char *>(dev->win_base));
	}
	// How far addr lies into its chip pair.
	[[nodiscard]] u_int into_pair(volatile char *addr) const
	{
		return (mod->CardOffset + in_page(addr) - region->region_desc.CardOffset) % region->pair_size;
	}
};

// The 16-bit status accesses of a write go to its own address, odd or
// even, but one at the page's or the pair's last byte would reach past the
// window or into the next pair, whose parts may be erasing: that one goes
// to the even address below, the same pair's word.
[[nodiscard]] volatile char *status_word(const write_target &t, volatile char *addr)
{
	u_int in_page = t.in_page(addr);
	bool leaves = in_page + 1 >= t.dev->win_size || t.into_pair(addr) + 1 >= t.region->pair_size;
	return leaves && (in_page & 1) ? addr - 1 : addr; // a one-byte window has no word at all
}

// A window larger than a chip pair shows several; read mode goes back in
// the one written, at its first byte the window shows.
[[nodiscard]] volatile char *pair_base(const write_target &t, volatile char *addr)
{
	u_int in_page = t.in_page(addr);
	u_int into = t.into_pair(addr);
	return addr - (into < in_page ? into : in_page);
}

// Reads status at addr, 16 bits or the 8 bits of one part, until the parts
// read are ready; the last status read (0 if none) goes to *st.
bool poll_ready(volatile char *addr, bool word, flash_status *st)
{
	int limit = poll_limit();
	*st = flash_status{0, word ? CSR_BOTH_PARTS : CSR_ONE_PART};
	for (uint16_t i = 0; i < limit; ++i) {
		*st = word ? read_status(addr) : read_status_byte(addr);
		if (st->ready())
			return true;
	}
	return false;
}

// Moves the window over each page of [offset, offset + length) and hands
// each piece, never crossing a page, to piece(address, length).  The
// window's record stays current in *mod for those that must move it away
// and back.
template <typename Piece>
int walk_window(flash_card *dev, mtd_mod_win_t *mod, u_int offset, u_int length, Piece piece)
{
	mod->CardOffset = offset & ~(dev->win_size - 1);
	u_int in_page = offset - mod->CardOffset;
	while (length) {
		int ret = MTDHelperEntry(MTDModifyWindow, dev->window, mod);
		if (ret != 0)
			return ret;
		u_int n = dev->win_size - in_page;
		if (n > length)
			n = length;
		ret = piece(window_at(dev, in_page), n);
		if (ret != 0)
			return ret;
		length -= n;
		in_page = 0;
		mod->CardOffset += dev->win_size;
	}
	return CS_SUCCESS;
}

// Copies length bytes from the card at addr into buf: a 16-bit read per
// pair of bytes, an 8-bit read for an odd last one.  A fault storing into
// the caller's memory ends the read with 25: the caller would otherwise
// take a buffer it never got for data.
int copy_from_card(volatile char *addr, char *buf, u_int length, bool kernel)
{
	u_int i = 0;
	for (; i + 1 < length; i += 2) {
		uint16_t word = readw(addr + i);
		if (kernel) {
			buf[i] = static_cast<char>(word & 0xff);
			buf[i + 1] = static_cast<char>(word >> 8);
		} else if (__put_user_2(word, buf + i) != 0) {
			return CS_GENERAL_FAILURE;
		}
	}
	if (i < length) {
		uint8_t byte = readb(addr + i);
		if (kernel)
			buf[i] = static_cast<char>(byte);
		else if (__put_user_1(byte, buf + i) != 0)
			return CS_GENERAL_FAILURE;
	}
	return CS_SUCCESS;
}

int suspend_erase(flash_card *dev, const region_entry *region, pair_state *pair)
{
	mtd_mod_win_t mod = window_record(region, pair->erase_offset);
	int ret = MTDHelperEntry(MTDModifyWindow, dev->window, &mod);
	if (ret != 0)
		return ret;
	volatile char *base = window_at(dev, 0);
	writew(CMD_ERASE_SUSPEND, base);
	writew(CMD_READ_STATUS, base);
	flash_status st;
	if (!poll_ready(base, true, &st)) {
		printk(KERN_NOTICE "korvex: suspend_erase timed out: CSR = 0x%x\n", st.csr);
		// The parts may still take the suspend after the poll gave up;
		// nothing else would ever resume the erase then.
		writew(CMD_ERASE_CONFIRM, base);
		return CS_GENERAL_FAILURE;
	}
	writew(CMD_READ_ARRAY, base);
	pair->pair_flags |= ERASE_SUSPENDED;
	return CS_SUCCESS;
}

int resume_erase(flash_card *dev, const region_entry *region, pair_state *pair)
{
	pair->pair_flags &= ~ERASE_SUSPENDED;
	mtd_mod_win_t mod = window_record(region, pair->erase_offset);
	int ret = MTDHelperEntry(MTDModifyWindow, dev->window, &mod);
	if (ret != 0)
		return ret;
	volatile char *base = window_at(dev, 0);
	writew(CMD_READ_STATUS, base);
	if (read_status(base).suspended())
		writew(CMD_ERASE_CONFIRM, base);
	return CS_SUCCESS;
}

// Source bytes come straight from kernel memory or through the copy
// routines; 0 or FETCH_FAULT.
int fetch_byte(const char *src, bool kernel, uint8_t *byte)
{
	if (kernel) {
		*byte = static_cast<uint8_t>(*src);
		return 0;
	}
	return __get_user_1(byte, src) == 0 ? 0 : FETCH_FAULT;
}

int fetch_word(const char *src, bool kernel, uint16_t *word)
{
	if (kernel) {
		*word = static_cast<uint16_t>(static_cast<uint8_t>(src[0]) | static_cast<uint8_t>(src[1]) << 8);
		return 0;
	}
	return __get_user_2(word, src) == 0 ? 0 : FETCH_FAULT;
}

// Programs length bytes from src at addr, all within the current page:
// 0, 18, 25, or FETCH_FAULT.
int basic_write(const write_target &t, volatile char *addr, const char *src, u_int length, bool kernel)
{
	volatile char *start = addr;
	writew(CMD_READ_STATUS, status_word(t, start));
	flash_status st;
	if (length & 1) {
		uint8_t byte;
		if (fetch_byte(src, kernel, &byte) != 0)
			return FETCH_FAULT;
		if (!poll_ready(addr, false, &st)) {
			printk(KERN_NOTICE "korvex: byte_write timed out at 0x%p, CSR = 0x%x\n",
			       const_cast<char *>(addr), st.csr);
			return CS_WRITE_FAILURE;
		}
		writeb(CMD_PROGRAM_BYTE, addr);
		writeb(byte, addr);
		++addr;
		++src;
		--length;
	}
	for (; length; length -= 2, addr += 2, src += 2) {
		uint16_t word;
		if (fetch_word(src, kernel, &word) != 0)
			return FETCH_FAULT;
		if (!poll_ready(addr, true, &st)) {
			printk(KERN_NOTICE "korvex: word_write timed out at 0x%p, CSR = 0x%x\n",
			       const_cast<char *>(addr), st.csr);
			return CS_WRITE_FAILURE;
		}
		writew(CMD_PROGRAM, addr);
		writew(word, addr);
	}
	volatile char *check = status_word(t, start);
	writew(CMD_READ_STATUS, check);
	if (!poll_ready(check, true, &st)) {
		printk(KERN_NOTICE "korvex: check_write timed out!  CSR = 0x%x\n", st.csr);
		return CS_GENERAL_FAILURE;
	}
	if (st.write_error()) {
		printk(KERN_NOTICE "korvex: write error: CSR = 0x%x\n", st.csr);
		return CS_WRITE_FAILURE;
	}
	return CS_SUCCESS;
}

// One piece of a write, with its attempts and the pair reset after each
// failed one.  A fault fetching the data ends the request: retrying would
// fetch from the same unreachable memory.
int write_piece(const write_target &t, int pair, mtd_mod_win_t *mod, volatile char *addr, const char *src,
		u_int length, bool kernel)
{
	// Even with no retries allowed a piece is tried once: a write is never
	// reported done without being programmed and checked.
	int attempts = retry_limit > 1 ? retry_limit : 1;
	int ret = CS_SUCCESS;
	for (int attempt = 0; attempt < attempts; ++attempt) {
		ret = basic_write(t, addr, src, length, kernel);
		if (ret == CS_SUCCESS)
			return ret;
		if (ret == FETCH_FAULT)
			return CS_GENERAL_FAILURE;
		if (int moved = reset_pair(t.dev, t.region, pair, mod); moved != 0)
			return moved;
	}
	printk(KERN_NOTICE "korvex: write failed: too many retries!\n");
	return ret;
}

// The block check, and the region's own bounds before any access.
int check_transfer(const region_entry *region, u_int offset, u_int length)
{
	u_int block = region->region_desc.BlockSize;
	if (block == 0 || offset / block != (offset + length - 1) / block)
		return CS_BAD_SIZE;
	if (!in_region(region, offset, length))
		return CS_BAD_SIZE;
	return CS_SUCCESS;
}

} // namespace

int flash_read(flash_card *dev, char *buf, mtd_request_t *req)
{
	region_entry *region = request_region(req);
	u_int offset = req->SrcCardOffset;
	u_int length = req->TransferLength;
	int ret = check_transfer(region, offset, length);
	if (ret != CS_SUCCESS)
		return ret;

	u_int block = region->region_desc.BlockSize;
	pair_state *pair = &region->pairs[region_pair(region, offset)];
	if ((pair->pair_flags & ERASE_RUNNING) && pair->erase_offset / block == offset / block) {
		req->Status = MTD_WAITREQ;
		return CS_BUSY;
	}
	chip_hold chip{dev, region, pair, nullptr, false, false};
	ret = get_chip(&chip, CHIP_MARK_BUSY | CHIP_SUSPEND_ERASE);
	if (ret == CS_SUCCESS) {
		bool kernel = req->Function & MTD_REQ_KERNEL;
		mtd_mod_win_t mod = window_record(region, 0);
		ret = walk_window(dev, &mod, offset, length, [&](volatile char *addr, u_int n) {
			int copied = copy_from_card(addr, buf, n, kernel);
			buf += n;
			return copied;
		});
	}
	return put_chip(&chip, ret);
}

int check_write_protect(flash_card *dev)
{
	cs_status_t status{};
	int ret = CardServices(GetStatus, dev->client_handle, &status);
	if (ret != 0) {
		report_error(dev, GetStatus, ret);
		return CS_GENERAL_FAILURE;
	}
	return (status.CardState & CS_EVENT_WRITE_PROTECT) ? CS_WRITE_PROTECTED : 0;
}

int flash_write(flash_card *dev, char *buf, mtd_request_t *req)
{
	int ret = check_write_protect(dev);
	if (ret != 0)
		return ret;

	region_entry *region = request_region(req);
	u_int offset = req->DestCardOffset;
	u_int length = req->TransferLength;
	ret = check_transfer(region, offset, length);
	if (ret != CS_SUCCESS)
		return ret;
	if (int held = vpp_acquire(dev, req); held != CS_SUCCESS)
		return held;
	int pair = region_pair(region, offset);
	chip_hold chip{dev, region, &region->pairs[pair], nullptr, true, false};
	if (chip.pair->pair_flags & ERASE_RUNNING) {
		// Nothing says this request comes back: it must not keep Vpp up.
		req->Status = MTD_WAITREQ;
		return put_chip(&chip, CS_BUSY);
	}

	ret = get_chip(&chip, CHIP_MARK_BUSY);
	bool kernel = req->Function & MTD_REQ_KERNEL;
	mtd_mod_win_t mod = window_record(region, 0);
	write_target target{dev, region, &mod};
	chip.read_at = window_at(dev, 0);
	if (ret == CS_SUCCESS)
		ret = walk_window(dev, &mod, offset, length, [&](volatile char *addr, u_int n) {
			chip.read_at = pair_base(target, addr);
			int piece = write_piece(target, pair, &mod, addr, buf, n, kernel);
			buf += n;
			return piece;
		});
	return put_chip(&chip, ret);
}

int get_chip(chip_hold *chip, u_int how)
{
	if (how & CHIP_MARK_BUSY) {
		chip->dev->card_flags |= CARD_BUSY;
		chip->busy = true;
	}
	if ((how & CHIP_SUSPEND_ERASE) && (chip->pair->pair_flags & ERASE_RUNNING))
		return suspend_erase(chip->dev, chip->region, chip->pair);
	return CS_SUCCESS;
}

int put_chip(chip_hold *chip, int result)
{
	if (chip->read_at)
		restore_read_mode_at(chip->read_at);
	if (chip->pair->pair_flags & ERASE_SUSPENDED) {
		int resumed = resume_erase(chip->dev, chip->region, chip->pair);
		if (result == CS_SUCCESS)
			result = resumed;
	}
	if (chip->busy)
		chip->dev->card_flags &= ~CARD_BUSY;
	if (chip->vpp)
		vpp_release(chip->dev);
	return result;
}

// The pulse goes only through a window that shows the reset registers,
// and a window that did not come back ends the request: either way the
// bytes would land in the wrong memory.
int reset_pair(flash_card *dev, const region_entry *region, int pair, mtd_mod_win_t *mod)
{
	u_int number = region->first_pair + static_cast<u_int>(pair);
	if (number >= RESET_BITS)
		return CS_SUCCESS; // a pair with no reset bit is tried again as it is
	mtd_mod_win_t regs{WIN_MEMORY_TYPE_AM, RESET_WINDOW_SPEED, RESET_WINDOW_OFFSET};
	int ret = MTDHelperEntry(MTDModifyWindow, dev->window, &regs);
	if (ret == 0) {
		volatile char *reg = window_at(dev, RESET_REGISTER + 2 * (number / 8));
		auto bit = static_cast<uint8_t>(1u << (number % 8));
		writeb(static_cast<uint8_t>(readb(reg) | bit), reg);
		udelay(10);
		writeb(static_cast<uint8_t>(readb(reg) & ~bit), reg);
		udelay(10);
	}
	int back = MTDHelperEntry(MTDModifyWindow, dev->window, mod);
	return ret != 0 ? ret : back;
}

void restore_read_mode(flash_card *dev) { restore_read_mode_at(window_at(dev, 0)); }

void restore_read_mode_at(volatile char *base)
{
	writew(CMD_CLEAR_STATUS, base);
	for (int i = 0; i < 100; ++i) {
		writew(CMD_READ_STATUS, base);
		if (read_status(base).answering())
			break;
		udelay(1000);
	}
	writew(CMD_READ_ARRAY, base);
}
