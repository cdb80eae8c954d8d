// SPDX-License-Identifier: BSD-2-Clause
// What korvex calls in Card Services and Driver Services, and what they call
// it with.  Card Services is not part of the driver: these are the codes,
// records and entry points it offers.
#pragma once

#include <sys/types.h>

using event_t = u_int;

// Opaque handles.  A window request enters holding the client handle in the
// window handle's place, so both are plain pointers that may be converted.
struct client_t;
struct window_t;
struct region_t;
using client_handle_t = client_t *;
using window_handle_t = window_t *;
using memory_handle_t = region_t *;

// The driver's instance, as Driver Services sees it: attach makes one,
// detach takes it back.  Its layout is the driver's own (flash.hpp).
struct flash_card;
using dev_link_t = flash_card;

// Status codes returned by every service and by the driver.
inline constexpr int CS_SUCCESS = 0;
inline constexpr int CS_BAD_SIZE = 10;
inline constexpr int CS_WRITE_FAILURE = 18;
inline constexpr int CS_NO_CARD = 20;
inline constexpr int CS_UNSUPPORTED_FUNCTION = 21;
inline constexpr int CS_BUSY = 24;
inline constexpr int CS_GENERAL_FAILURE = 25;
inline constexpr int CS_WRITE_PROTECTED = 26;
inline constexpr int CS_NO_MORE_ITEMS = 31;

// CardServices() service codes.
inline constexpr int DeregisterClient = 6;
inline constexpr int GetCardServicesInfo = 8;
inline constexpr int GetFirstRegion = 14;
inline constexpr int GetNextRegion = 18;
inline constexpr int GetStatus = 20;
inline constexpr int RegisterClient = 32;
inline constexpr int RegisterMTD = 34;
inline constexpr int ReportError = 58;

// MTDHelperEntry() service codes.
inline constexpr int MTDRequestWindow = 0;
inline constexpr int MTDModifyWindow = 1;
inline constexpr int MTDReleaseWindow = 2;
inline constexpr int MTDSetVpp = 3;

// Service codes that appear only in ReportError records, naming the
// helper call that failed.
inline constexpr int REPORT_REQUEST_WINDOW = 48;
inline constexpr int REPORT_RELEASE_WINDOW = 41;

// Event codes.
inline constexpr event_t CS_EVENT_CARD_INSERTION = 0x4;
inline constexpr event_t CS_EVENT_CARD_REMOVAL = 0x8;
inline constexpr event_t CS_EVENT_RESET_PHYSICAL = 0x200;
inline constexpr event_t CS_EVENT_CARD_RESET = 0x400;
inline constexpr event_t CS_EVENT_PM_SUSPEND = 0x2000;
inline constexpr event_t CS_EVENT_PM_RESUME = 0x4000;
inline constexpr event_t CS_EVENT_MTD_REQUEST = 0x20000;

// The MTD request record.  MediaID carries a pointer (the region's entry),
// so it is as wide as one: a 32-bit word on the driver's own platform.
struct mtd_request_t {
	u_int SrcCardOffset;
	u_int DestCardOffset;
	u_int TransferLength;
	u_int Function;
	u_long MediaID;
	u_int Status;
	u_int Timeout; // ms
};

// mtd_request_t.Function
inline constexpr u_int MTD_REQ_ACTION = 0x003;
inline constexpr u_int MTD_REQ_ERASE = 0x000;
inline constexpr u_int MTD_REQ_READ = 0x001;
inline constexpr u_int MTD_REQ_WRITE = 0x002;
inline constexpr u_int MTD_REQ_COPY = 0x003;
inline constexpr u_int MTD_REQ_TIMEOUT = 0x020; // re-issued after a timed wait
inline constexpr u_int MTD_REQ_KERNEL = 0x100;  // buffer in kernel memory

// mtd_request_t.Status with CS_BUSY
inline constexpr u_int MTD_WAITREQ = 0; // wait for another request to finish
inline constexpr u_int MTD_WAITTIMER = 1; // wait Timeout ms

// What an event handler is called with.
struct event_callback_args_t {
	client_handle_t client_handle;
	mtd_request_t *mtdrequest;
	char *buffer;
	void *client_data;
};

using event_handler_t = int (*)(event_t event, int priority, event_callback_args_t *args);

using dev_info_t = char[32];

// RegisterClient's record.
struct client_reg_t {
	dev_info_t *dev_info;
	u_int Attributes;
	u_int EventMask;
	event_handler_t event_handler;
	event_callback_args_t event_callback_args;
	u_int Version;
};

// client_reg_t.Attributes
inline constexpr u_int INFO_MTD_CLIENT = 0x04;
inline constexpr u_int INFO_CARD_SHARE = 0x10;

// GetCardServicesInfo's record; Revision is its third word.
struct servinfo_t {
	char Signature[2];
	u_int Count;
	u_int Revision;
	u_int CSLevel;
	char *VendorString;
};

// GetStatus's record.
struct cs_status_t {
	u_int Function;
	u_int CardState;
	u_int SocketState;
};

// cs_status_t.CardState
inline constexpr u_int CS_EVENT_WRITE_PROTECT = 0x1;

// A region as GetFirstRegion and GetNextRegion describe it.
struct region_info_t {
	u_int Attributes;
	u_int CardOffset;
	u_int RegionSize;
	u_int AccessSpeed; // ns
	u_int BlockSize;
	u_int PartMultiple;
	u_char JedecMfr;
	u_char JedecInfo;
	memory_handle_t next;
};

// region_info_t.Attributes
inline constexpr u_int REGION_TYPE_CM = 0x0;
inline constexpr u_int REGION_TYPE_AM = 0x1;

// RegisterMTD's record.
struct mtd_reg_t {
	u_int Attributes;
	u_int Offset;
	u_long MediaID;
};

// ReportError's record.
struct error_info_t {
	int func;
	int retcode;
};

// MTDRequestWindow's record.
struct win_req_t {
	u_int Attributes;
	u_long Base; // bus address
	u_int Size;
	u_int AccessSpeed;
};

// win_req_t.Attributes
inline constexpr u_int WIN_DATA_WIDTH_8 = 0x0;
inline constexpr u_int WIN_DATA_WIDTH_16 = 0x8;

// MTDModifyWindow's record.
struct mtd_mod_win_t {
	u_int Attributes;
	u_int AccessSpeed; // ns
	u_int CardOffset;
};

// mtd_mod_win_t.Attributes
inline constexpr u_int WIN_MEMORY_TYPE_CM = 0x0;
inline constexpr u_int WIN_MEMORY_TYPE_AM = 0x2;

// MTDSetVpp's record, tenths of a volt; 0 switches off.
struct mtd_vpp_req_t {
	u_char Vpp1;
	u_char Vpp2;
};

// a1 and a2 as each service's table entry says; 0 or a status code.
int CardServices(int func, void *a1, void *a2);
int MTDHelperEntry(int func, void *a1, void *a2);

int register_pccard_driver(dev_info_t *dev_info, dev_link_t *(*attach)(), void (*detach)(dev_link_t *));
int unregister_pccard_driver(dev_info_t *dev_info);
