// Runs one insertion watch on its own thread, with a bounded wait for it.
#pragma once

#include "device/mac_scard_util.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

struct WatchResult {
    int rc = -1;
    int event = -1;
};

class WatchRun {
public:
    explicit WatchRun(std::string filter)
        : filter_(std::move(filter)), future_(std::async(std::launch::async, [this] {
              WatchResult r;
              r.event = -1;
              r.rc = os_waitfor_dev_event(filter_.c_str(), &r.event);
              return r;
          }))
    {}
    ~WatchRun()
    {
        if (future_.valid()) {
            os_cancel_waitfor_dev_event();
            future_.wait();
        }
        os_reset_waitfor_dev_event();
    }

    // Waits up to the given time for the watch to end; a watch that is still
    // running then is cancelled and reported with rc -2.
    WatchResult wait(int seconds)
    {
        if (future_.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            os_cancel_waitfor_dev_event();
            future_.wait();
            future_.get();
            WatchResult r;
            r.rc = -2;
            return r;
        }
        return future_.get();
    }

    bool ended_within(int milliseconds)
    {
        return future_.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
    }

private:
    std::string filter_;
    std::future<WatchResult> future_;
};

// Lets a watch that was just started take its first counts.
inline void let_watch_start() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }
