// Threads that belong to an object: it starts them, joins the ones that have finished whenever it
// starts another, and joins the rest when it is told to or goes away, so that no thread outlives
// what it works with.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/result.h"

namespace zelk {

class OwnedThreads {
public:
    OwnedThreads() = default;
    // Joins every thread (see `join_all`).
    ~OwnedThreads();
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Runs `body` on a thread of its own. Answers a future that is ready once the body has
    // returned, so a caller can wait for its end without joining it; or the system's text when no
    // thread can be started. An exception out of the body is reported on standard error and ends
    // only that body. `wake` (may be empty) is called before the thread is joined by `join_all`,
    // to make a body that waits for something end. Thread-safe.
    Result<std::shared_future<void>> start(std::function<void()> body, std::function<void()> wake = {});

    // Takes over a thread that is already running; it is joined with the others. `wake` (may be
    // empty) is called just before the threads are joined, to make a thread that waits for
    // something end. Thread-safe.
    void adopt(std::thread thread, std::function<void()> wake = {});

    // Wakes and joins every thread, those started while it runs included. A thread that calls this
    // on its own owner is left out: it is on its way out already. Thread-safe.
    void join_all();

    // The threads held, finished or not. Thread-safe.
    std::size_t size() const;
    // The threads whose body has not returned yet; an adopted thread counts until it is joined.
    // Thread-safe.
    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        std::shared_future<void> done;  // invalid for an adopted thread
        std::function<void()> wake;
    };

    static bool finished(const Entry& entry);
    // Takes the entries whose body has returned out of the list; the caller joins them.
    std::list<Entry> take_finished();
    static void join(Entry& entry);

    mutable std::mutex mutex_;
    std::list<Entry> entries_;
};

}  // namespace zelk
