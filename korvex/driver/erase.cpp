// SPDX-License-Identifier: BSD-2-Clause
// Block erase: started on one delivery, checked on each timed re-delivery,
// retried after a pair reset, ended by success, failures or the time limit.
#include "flash.hpp"

namespace {

int ask_again(mtd_request_t *req)
{
	req->Status = MTD_WAITTIMER;
	req->Timeout = static_cast<u_int>(erase_timeout);
	return CS_BUSY;
}

// Every ending after the window is set up comes through here.  The erase
// took its pair across deliveries (its flags and its Vpp hold); this gives
// it back.
int finish(flash_card *dev, const region_entry *region, pair_state *pair, int result)
{
	pair->pair_flags &= ~(ERASE_QUEUED | ERASE_RUNNING);
	chip_hold chip{dev, region, pair, static_cast<volatile char *>(dev->win_base), true, false};
	return put_chip(&chip, result);
}

void start_erase(volatile void *base)
{
	writew(CMD_ERASE_SETUP, base);
	writew(CMD_ERASE_CONFIRM, base);
}

} // namespace

int flash_erase(flash_card *dev, char * /*buf*/, mtd_request_t *req)
{
	region_entry *region = request_region(req);
	u_int block = region->region_desc.BlockSize;
	// A region without a block size has no block to erase.
	if (block == 0 || req->TransferLength != block)
		return CS_BAD_SIZE;
	u_int offset = req->DestCardOffset;
	if (!in_region(region, offset, 0))
		return CS_BAD_SIZE;
	int index = region_pair(region, offset);
	pair_state *pair = &region->pairs[index];

	// Only the pair's own erase is carried on by a re-delivery.  One that
	// finds nothing on record (the records went with a release) starts
	// afresh, and one for another block waits its turn, rather than report
	// an erase that never ran.
	bool on_record = (pair->pair_flags & (ERASE_QUEUED | ERASE_RUNNING)) && pair->erase_offset == offset;
	if (!(req->Function & MTD_REQ_TIMEOUT) || !on_record) {
		if (pair->pair_flags & (ERASE_QUEUED | ERASE_RUNNING)) {
			req->Status = MTD_WAITREQ;
			return CS_BUSY;
		}
		int ret = check_write_protect(dev);
		if (ret != 0)
			return ret;
		pair->pair_flags |= ERASE_QUEUED;
		pair->erase_offset = offset;
		ret = vpp_hold(dev, req, true);
		if (ret == CS_BUSY)
			return CS_BUSY;
		if (ret != CS_SUCCESS) {
			pair->pair_flags &= ~ERASE_QUEUED;
			return ret;
		}
	}

	mtd_mod_win_t mod = window_record(region, offset);
	int ret = MTDHelperEntry(MTDModifyWindow, dev->window, &mod);
	if (ret != 0)
		return finish(dev, region, pair, ret);
	volatile void *base = dev->win_base;

	if (pair->pair_flags & ERASE_QUEUED) {
		pair->pair_flags = (pair->pair_flags & ~ERASE_QUEUED) | ERASE_RUNNING;
		pair->erase_offset = offset;
		pair->erase_started = static_cast<u_int>(jiffies);
		pair->erase_tries = 0;
		start_erase(base);
	} else {
		writew(CMD_READ_STATUS, base);
		flash_status st = read_status(base);
		if (!st.ready()) {
			// still erasing
		} else if (st.suspended()) {
			// A suspend that a read gave up on took hold after all: the
			// block is not erased yet.
			writew(CMD_ERASE_CONFIRM, base);
		} else if (!st.erase_error()) {
			return finish(dev, region, pair, CS_SUCCESS);
		} else {
			printk(KERN_NOTICE "korvex: erase failed: CSR = 0x%x\n", st.csr);
			u_int retries = retry_limit > 0 ? static_cast<u_int>(retry_limit) : 0;
			if (++pair->erase_tries > retries) {
				printk(KERN_NOTICE "korvex: erase failed: too many retries!\n");
				return finish(dev, region, pair, CS_WRITE_FAILURE);
			}
			pair->erase_started = static_cast<u_int>(jiffies);
			if (int moved = reset_pair(dev, region, index, &mod); moved != 0)
				return finish(dev, region, pair, moved);
			restore_read_mode(dev);
			start_erase(base);
		}
	}

	if (ticks_after(static_cast<u_int>(jiffies), pair->erase_started + static_cast<u_int>(erase_limit))) {
		printk(KERN_NOTICE "korvex: erase timed out!\n");
		// Left to run, the erase would keep the whole pair in status mode
		// and every read of its other blocks would return the status.
		if (int moved = reset_pair(dev, region, index, &mod); moved != 0)
			return finish(dev, region, pair, moved);
		restore_read_mode(dev);
		return finish(dev, region, pair, CS_GENERAL_FAILURE);
	}
	return ask_again(req);
}
