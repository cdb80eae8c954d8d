// SPDX-License-Identifier: BSD-2-Clause
// Loading and unloading, instances, card events, configuration of an
// inserted card, release after removal, and the programming-voltage hold.
#include "flash.hpp"

MODULE_DESCRIPTION("PC Card flash memory technology driver");

// The module information: the kernel it was built for.
extern const char kernel_version[];
const char kernel_version[] = UTS_RELEASE;

int word_width = 1;            // nonzero: 16-bit data path
int mem_speed = 0;             // ns
int vpp_timeout_period = 1000; // ms, ticks once loaded
int vpp_settle = 100;          // ms, ticks once loaded
int erase_timeout = 100;       // ms
int erase_limit = 10000;       // ms, ticks once loaded
int retry_limit = 4;
int max_tries = 4096;
MODULE_PARM(word_width, "i");
MODULE_PARM(mem_speed, "i");
MODULE_PARM(vpp_timeout_period, "i");
MODULE_PARM(vpp_settle, "i");
MODULE_PARM(erase_timeout, "i");
MODULE_PARM(erase_limit, "i");
MODULE_PARM(retry_limit, "i");
MODULE_PARM(max_tries, "i");

namespace {

constexpr u_int CS_RELEASE = 0x3110;
constexpr u_int CLIENT_VERSION = 0x210;
constexpr u_int EVENT_MASK = CS_EVENT_CARD_INSERTION | CS_EVENT_CARD_REMOVAL | CS_EVENT_RESET_PHYSICAL |
			     CS_EVENT_CARD_RESET | CS_EVENT_PM_SUSPEND | CS_EVENT_PM_RESUME;
constexpr u_int RELEASE_DELAY = 5; // ticks after removal

// A detach that came while a request slept in a copy; the request frees
// the instance when it wakes.
constexpr u_int CARD_DETACHED = 0x100;

dev_info_t dev_info = "korvex";
flash_card *dev_list = nullptr;

int ms_to_ticks(int ms) { return ms / (1000 / HZ); }

// A switch that failed is logged: left unnoticed it would show only as
// program and erase attempts that cannot succeed, or Vpp left on.
int set_vpp(flash_card *dev, u_int level)
{
	mtd_vpp_req_t vpp{static_cast<u_char>(level), static_cast<u_char>(level)};
	int ret = MTDHelperEntry(MTDSetVpp, dev->client_handle, &vpp);
	if (ret != 0)
		printk(KERN_NOTICE "korvex: cannot switch Vpp to %u: status %d\n", level, ret);
	return ret;
}

// Size form of the region log line: bytes, else kb, else mb.
void print_size(u_int size)
{
	if (size & 0x3ff)
		printk("%u bytes", size);
	else if (size & 0xfffff)
		printk("%u kb", size / 1024);
	else
		printk("%u mb", size / 1048576);
}

[[nodiscard]] u_int pairs_in(u_int region_size) { return static_cast<u_int>((uint64_t{region_size} + PAIR_SIZE - 1) / PAIR_SIZE); }

// Registers the regions of one memory type into the free slots from *used
// on; counts in *ignored those that found no slot.
void walk_regions(flash_card *dev, u_int type, int *used, int *ignored, u_int *pairs)
{
	region_info_t info{};
	info.Attributes = type;
	for (int ret = CardServices(GetFirstRegion, dev->client_handle, &info); ret == 0;
	     ret = CardServices(GetNextRegion, dev->client_handle, &info)) {
		if (*used == MAX_REGIONS) {
			++*ignored;
			*pairs += pairs_in(info.RegionSize);
			continue;
		}
		auto *entry = static_cast<region_entry *>(kmalloc(sizeof(region_entry), GFP_KERNEL));
		if (!entry)
			return;
		mtd_reg_t reg{info.Attributes, info.CardOffset, reinterpret_cast<u_long>(entry)};
		if (CardServices(RegisterMTD, dev->client_handle, &reg) != 0) {
			kfree(entry);
			return;
		}
		printk(KERN_INFO "korvex: %s at 0x%x, ", (info.Attributes & REGION_TYPE_AM) ? "attr" : "common",
		       info.CardOffset);
		print_size(info.RegionSize);
		printk(", ");
		print_size(info.BlockSize);
		printk(" blocks, %u ns\n", info.AccessSpeed);

		memset(entry, 0, sizeof *entry);
		entry->region_desc = info;
		if (entry->region_desc.BlockSize == 1)
			entry->region_desc.BlockSize = DEFAULT_BLOCK_SIZE;
		// The pair records cover 64 MiB; the rest of a larger region is
		// refused rather than served without erase bookkeeping.
		if (info.RegionSize > MAX_PAIRS * PAIR_SIZE) {
			printk(KERN_NOTICE "korvex: region at 0x%x larger than 64 mb, %u bytes ignored\n",
			       info.CardOffset, info.RegionSize - MAX_PAIRS * PAIR_SIZE);
			entry->region_desc.RegionSize = MAX_PAIRS * PAIR_SIZE;
		}
		if (info.JedecInfo != JEDEC_NO_VPP)
			dev->vpp_level = VPP_12V;
		entry->pair_size = PAIR_SIZE;
		entry->first_pair = *pairs;
		*pairs += pairs_in(info.RegionSize);
		dev->regions[(*used)++] = entry;
	}
}

// Detach's work once no request runs: release, deregister, free.
void free_instance(flash_card *dev)
{
	del_timer(&dev->release_timer);
	del_timer(&dev->vpp_timer);
	if (dev->card_flags & CARD_CONFIGURED)
		flash_release(dev);
	if (dev->client_handle) {
		int ret = CardServices(DeregisterClient, dev->client_handle, nullptr);
		if (ret != 0)
			report_error(dev, DeregisterClient, ret);
	}
	kfree(dev);
}

// The release timer: the window and the regions must outlive a request
// asleep in a copy, so a release that falls due then waits a tick.
void release_timer_fired(unsigned long data)
{
	auto *dev = reinterpret_cast<flash_card *>(data);
	if (dev->card_flags & CARD_BUSY) {
		mod_timer(&dev->release_timer, jiffies + 1);
		return;
	}
	flash_release(dev);
}

void vpp_timer_fired(unsigned long data) { vpp_off(reinterpret_cast<flash_card *>(data)); }

int mtd_request(flash_card *dev, mtd_request_t *req, char *buf)
{
	if (!(dev->card_flags & CARD_PRESENT) || !(dev->card_flags & CARD_CONFIGURED))
		return CS_NO_CARD;
	if (dev->card_flags & CARD_BUSY) {
		if (req->Function & MTD_REQ_TIMEOUT) {
			req->Timeout = static_cast<u_int>(erase_timeout);
			req->Status = MTD_WAITTIMER;
		} else {
			req->Status = MTD_WAITREQ;
		}
		return CS_BUSY;
	}
	int ret;
	switch (req->Function & MTD_REQ_ACTION) {
	case MTD_REQ_ERASE:
		ret = flash_erase(dev, buf, req);
		break;
	case MTD_REQ_READ:
		ret = flash_read(dev, buf, req);
		break;
	case MTD_REQ_WRITE:
		ret = flash_write(dev, buf, req);
		break;
	default:
		return CS_UNSUPPORTED_FUNCTION;
	}
	bool gone = !(dev->card_flags & CARD_PRESENT);
	if (dev->card_flags & CARD_DETACHED)
		free_instance(dev);
	return gone ? CS_GENERAL_FAILURE : ret;
}

} // namespace

void report_error(flash_card *dev, int func, int status)
{
	error_info_t err{func, status};
	CardServices(ReportError, dev->client_handle, &err);
}

int init_module()
{
	vpp_timeout_period = ms_to_ticks(vpp_timeout_period);
	vpp_settle = ms_to_ticks(vpp_settle);
	erase_limit = ms_to_ticks(erase_limit);

	servinfo_t serv{};
	CardServices(GetCardServicesInfo, &serv, nullptr);
	if (serv.Revision != CS_RELEASE) {
		printk(KERN_NOTICE "korvex: Card Services release does not match!\n");
		return -1;
	}
	register_pccard_driver(&dev_info, &flash_attach, &flash_detach);
	return 0;
}

void exit_korvex()
{
	unregister_pccard_driver(&dev_info);
	while (dev_list)
		flash_detach(dev_list);
}

void cleanup_module() { exit_korvex(); }

flash_card *flash_attach()
{
	auto *dev = static_cast<flash_card *>(kmalloc(sizeof(flash_card), GFP_KERNEL));
	if (!dev)
		return nullptr;
	memset(dev, 0, sizeof *dev);
	init_timer(&dev->release_timer);
	dev->release_timer.function = release_timer_fired;
	dev->release_timer.data = reinterpret_cast<unsigned long>(dev);
	init_timer(&dev->vpp_timer);
	dev->vpp_timer.function = vpp_timer_fired;
	dev->vpp_timer.data = reinterpret_cast<unsigned long>(dev);
	dev->next = dev_list;
	dev_list = dev;

	client_reg_t reg{};
	reg.dev_info = &dev_info;
	reg.Attributes = INFO_MTD_CLIENT | INFO_CARD_SHARE;
	reg.EventMask = EVENT_MASK;
	reg.event_handler = &flash_event;
	reg.event_callback_args.client_data = dev;
	reg.Version = CLIENT_VERSION;
	int ret = CardServices(RegisterClient, &dev->client_handle, &reg);
	if (ret != 0) {
		report_error(dev, RegisterClient, ret);
		flash_detach(dev);
		return nullptr;
	}
	return dev;
}

void flash_detach(flash_card *dev)
{
	flash_card **link = &dev_list;
	while (*link && *link != dev)
		link = &(*link)->next;
	if (!*link)
		return;
	*link = dev->next;
	// A request asleep in a copy still uses the window, the regions and
	// the instance: it finishes the detach when it wakes.
	if (dev->card_flags & CARD_BUSY) {
		del_timer(&dev->release_timer);
		dev->card_flags |= CARD_DETACHED;
		return;
	}
	free_instance(dev);
}

int flash_event(event_t event, int /*priority*/, event_callback_args_t *args)
{
	auto *dev = static_cast<flash_card *>(args->client_data);
	switch (event) {
	case CS_EVENT_CARD_INSERTION:
		dev->card_flags |= CARD_PRESENT;
		// Back within the release delay: the card may be another one, so
		// the old set-up goes first.  A request asleep in a copy keeps it.
		if (dev->card_flags & CARD_CONFIGURED) {
			del_timer(&dev->release_timer);
			if (dev->card_flags & CARD_BUSY)
				return CS_SUCCESS;
			flash_release(dev);
		}
		flash_config(dev);
		return CS_SUCCESS;
	case CS_EVENT_CARD_REMOVAL:
		dev->card_flags &= ~CARD_PRESENT;
		if (dev->card_flags & CARD_CONFIGURED)
			mod_timer(&dev->release_timer, jiffies + RELEASE_DELAY);
		return CS_SUCCESS;
	case CS_EVENT_PM_SUSPEND:
		dev->card_flags |= CARD_SUSPENDED;
		return CS_SUCCESS;
	case CS_EVENT_PM_RESUME:
		dev->card_flags &= ~CARD_SUSPENDED;
		return CS_SUCCESS;
	case CS_EVENT_MTD_REQUEST:
		return mtd_request(dev, args->mtdrequest, args->buffer);
	default:
		return CS_SUCCESS;
	}
}

void flash_config(flash_card *dev)
{
	win_req_t req{};
	req.Attributes = word_width ? WIN_DATA_WIDTH_16 : WIN_DATA_WIDTH_8;
	req.Base = 0;
	req.Size = 0;
	req.AccessSpeed = static_cast<u_int>(mem_speed);
	dev->window = reinterpret_cast<window_handle_t>(dev->client_handle);
	int ret = MTDHelperEntry(MTDRequestWindow, &dev->window, &req);
	if (ret != 0) {
		dev->window = nullptr;
		report_error(dev, REPORT_REQUEST_WINDOW, ret);
		flash_release(dev);
		return;
	}
	// The window walk needs a power-of-two page; nothing may go through a
	// mapping that failed.
	bool pow2 = req.Size != 0 && (req.Size & (req.Size - 1)) == 0;
	dev->win_base = pow2 ? __ioremap(req.Base, req.Size, 0) : nullptr;
	if (!dev->win_base) {
		printk(KERN_NOTICE "korvex: cannot map window at 0x%lx, size 0x%x\n", req.Base, req.Size);
		flash_release(dev);
		return;
	}
	dev->win_size = req.Size;
	dev->card_flags |= CARD_CONFIGURED;

	int used = 0, ignored = 0;
	u_int pairs = 0;
	walk_regions(dev, REGION_TYPE_CM, &used, &ignored, &pairs);
	walk_regions(dev, REGION_TYPE_AM, &used, &ignored, &pairs);
	if (ignored)
		printk(KERN_NOTICE "korvex: too many regions, %d ignored\n", ignored);
	if (used < MAX_REGIONS)
		dev->regions[used] = nullptr;
}

void flash_release(flash_card *dev)
{
	dev->card_flags &= ~CARD_CONFIGURED;
	if (dev->window) {
		if (dev->win_base)
			iounmap(dev->win_base);
		dev->win_base = nullptr;
		int ret = MTDHelperEntry(MTDReleaseWindow, dev->window, nullptr);
		if (ret != 0)
			report_error(dev, REPORT_RELEASE_WINDOW, ret);
		dev->window = nullptr;
	}
	// Holds of erases whose pair records go with the regions would keep
	// Vpp from ever being raised again.
	del_timer(&dev->vpp_timer);
	dev->vpp_users = 0;
	dev->vpp_parked = 0;
	if (dev->vpp_level)
		set_vpp(dev, 0);
	for (int i = 0; i < MAX_REGIONS && dev->regions[i]; ++i) {
		kfree(dev->regions[i]);
		dev->regions[i] = nullptr;
	}
}

int vpp_hold(flash_card *dev, mtd_request_t *req, bool first_delivery)
{
	if (!dev->vpp_level)
		return CS_SUCCESS;
	// A re-delivery finding no holder has lost its hold (released card):
	// it takes a new one rather than program without the voltage.
	if (first_delivery || dev->vpp_users == 0) {
		if (dev->vpp_users++ == 0 && !del_timer(&dev->vpp_timer)) {
			// Without the voltage nothing can be programmed: the request
			// fails now and holds nothing, and the next one tries again.
			if (set_vpp(dev, dev->vpp_level) != 0) {
				--dev->vpp_users;
				return CS_GENERAL_FAILURE;
			}
			dev->vpp_raised_at = static_cast<u_int>(jiffies);
		}
	}
	if (ticks_after(dev->vpp_raised_at + static_cast<u_int>(vpp_settle), static_cast<u_int>(jiffies))) {
		req->Status = MTD_WAITTIMER;
		req->Timeout = static_cast<u_int>(vpp_settle) * 10;
		return CS_BUSY;
	}
	return CS_SUCCESS;
}

int vpp_acquire(flash_card *dev, mtd_request_t *req)
{
	bool parked = (req->Function & MTD_REQ_TIMEOUT) && dev->vpp_parked > 0;
	if (parked)
		--dev->vpp_parked;
	int ret = vpp_hold(dev, req, !parked);
	if (ret == CS_BUSY && dev->vpp_level)
		++dev->vpp_parked;
	return ret;
}

void vpp_release(flash_card *dev)
{
	if (!dev->vpp_level || dev->vpp_users == 0)
		return;
	if (--dev->vpp_users == 0)
		mod_timer(&dev->vpp_timer, jiffies + static_cast<unsigned long>(vpp_timeout_period));
}

void vpp_off(flash_card *dev)
{
	if (dev->vpp_level)
		set_vpp(dev, 0);
}
