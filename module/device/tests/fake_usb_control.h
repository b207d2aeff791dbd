// Reaches the fake USB bus's control functions in the test process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

// Table of pointers to the fake bus's C functions, looked up by name at run time, so the tests
// need no link-time reference to that library. A pointer stays null when its symbol is absent;
// loaded() tells whether every lookup succeeded and has to be true before a pointer is called.
struct FakeUsb {
    int (*add_device)(unsigned vid, unsigned pid, unsigned address) = nullptr;
    int (*remove_device)(int id) = nullptr;
    void (*reset)() = nullptr;
    int (*set)(int id, const char* knob, long value) = nullptr;
    long (*get)(int id, const char* counter) = nullptr;
    int (*global)(const char* knob, long value) = nullptr;
    int (*last_out)(int id, unsigned char* buffer, int capacity) = nullptr;

    bool loaded() const { return add_device && remove_device && reset && set && get && global && last_out; }

    static FakeUsb& instance()
    {
        // The local static is initialised once, so the lookups run on the first call only and a
        // library loaded later is not noticed.
        static FakeUsb f = load();
        return f;
    }

private:
    template <class F>
    static void bind(F& f, const char* name)
    {
        // RTLD_DEFAULT searches the symbols already global in the process, without a library
        // handle. dlsym knows only the name, so the field's type must match the exported function.
        f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    }
    static FakeUsb load()
    {
        FakeUsb f;
        bind(f.add_device, "fakeusb_add_device");
        bind(f.remove_device, "fakeusb_remove_device");
        bind(f.reset, "fakeusb_reset");
        bind(f.set, "fakeusb_set");
        bind(f.get, "fakeusb_get");
        bind(f.global, "fakeusb_global");
        bind(f.last_out, "fakeusb_last_out");
        return f;
    }
};

// Fails the test when the fake bus is not in the process.
#define REQUIRE_FAKE_USB()                                                                                    \
    do {                                                                                                      \
        ASSERT_TRUE(FakeUsb::instance().loaded()) << "libfakeusb is not loaded (run the test through ctest)"; \
        FakeUsb::instance().reset();                                                                          \
    } while (0)
