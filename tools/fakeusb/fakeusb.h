// Control interface of the fake USB bus (libfakeusb). A test that runs with
// the library preloaded finds these with dlsym(RTLD_DEFAULT, ...).
//
// Device knobs (fakeusb_set); the reply faults apply to the next reply only:
//   "short" N        next reply cut to N bytes
//   "bad_type" 1     next reply carries message type 0x81
//   "stale" N        N replies with the previous sequence number come first
//   "wrong_seq" 1    next reply carries a sequence number that was never sent
//   "time_ext" N     N time-extension replies (bStatus 0x80) come first
//   "fail_status" E  next reply reports a failed command with bError E
//   "overlong" N     next reply's dwLength announces N bytes more than it carries
//   "reply_size" N   next reply's data is N bytes (A5...) followed by 90 00
//   "no_reply" 1     the next message gets no reply (the read times out)
//   "busy" N         the next N claims fail with LIBUSB_ERROR_BUSY
//   "desc_fail" 0/1  reading the device descriptor fails
//   "open_fail" E    libusb_open fails with E (0 clears)
//   "kernel_driver" M  bit i set: a kernel driver is bound to interface i
//   "detach_fail" E  libusb_detach_kernel_driver fails with E (0 clears)
//   "layout" L       0: CCID interface 0; 1: HID 0 and CCID 1 (default);
//                    2: HID 0 only
//   "active_config_fail" 0/1  libusb_get_active_config_descriptor fails
//   "address" A      the device moves to bus address A (re-plugged)
// Counters (fakeusb_get): "claims", "claim_failures", "releases",
//   "detached" (mask of interfaces detached), "queried" (mask of interfaces
//   whose kernel driver was asked about), "out_messages", "in_messages",
//   "unclaimed_transfers", "open_handles", "power_on"; with id 0 the bus's
//   own counter "device_lists" (calls of libusb_get_device_list).
// Global knobs (fakeusb_global): "init_fail" 0/1, "list_fail" E.
// FAKEUSB_DEVICES="5a17:8b15@5,..." adds devices when the library loads.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int fakeusb_add_device(unsigned vid, unsigned pid, unsigned address);
int fakeusb_remove_device(int id);
void fakeusb_reset(void);
int fakeusb_set(int id, const char* knob, long value);
long fakeusb_get(int id, const char* counter);
int fakeusb_global(const char* knob, long value);
// Copies the last message the host sent to the device; returns its length.
int fakeusb_last_out(int id, unsigned char* buffer, int capacity);

#ifdef __cplusplus
}
#endif
