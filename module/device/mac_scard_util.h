#pragma once
// Device insertion watch: counts matching readers and USB devices every
// three seconds until a count changes or the watch is cancelled.
#include <libusb.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

enum { DEV_EVENT_NONE = 0, DEV_EVENT_ARRIVAL = 1, DEV_EVENT_REMOVAL = 2, DEV_EVENT_CANCELLED = 3 };

// 0 with the event written, 1 when the watch cannot start (event 0).
int os_waitfor_dev_event(const char* filter, int* event);
// Ends a running watch, or the next one when none is running yet; returns
// once a running watch has ended.
int os_cancel_waitfor_dev_event();
// Drops a stop request that no watch has taken yet; for a caller that starts
// watching afresh (a new monitor) after an earlier cancel.
int os_reset_waitfor_dev_event();
// In a child process right after fork(): forgets the parent's watch (its
// lock and card-service contexts) without releasing anything.
void os_watch_after_fork();

int WatchForCards(char* reader_token, char* usb_token, int* event);
void get_device_number(char* usb_token, libusb_context* ctx, int* count);
int CancelWaitfor();
int ReleaseContext();
long GetReaderNumber(SCARDCONTEXT context, char* token, long* count);
