/*
 * Keeps a mutex-guarded list of threads, each with an optional wake call and, for started ones, a
 * future that tells when the body is done. Starting a thread first moves finished entries out and
 * joins them, while join_all empties the list in passes. Entries leave the list under the lock,
 * but wakes and joins run outside it, so a body may use this object meanwhile.
 */
#include "base/owned_threads.h"

#include <exception>
#include <iostream>
#include <system_error>

namespace zelk {

OwnedThreads::~OwnedThreads() { join_all(); }

Result<std::shared_future<void>> OwnedThreads::start(std::function<void()> body, std::function<void()> wake) {
    // Finished threads are joined here rather than by themselves: a thread cannot join itself.
    std::list<Entry> finished = take_finished();
    for (Entry& entry : finished) join(entry);

    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = ended->get_future().share();
    // Held until the entry is listed, so join_all cannot miss a thread that already runs.
    std::lock_guard lock(mutex_);
    try {
        std::thread thread([body = std::move(body), ended] {
            try {
                body();
            } catch (const std::exception& error) {
                std::cerr << "[thread] " << error.what() << '\n';
            } catch (...) {
                std::cerr << "[thread] unknown failure\n";
            }
            // Reached after an exception too, so waiters on the future are always released.
            ended->set_value();
        });
        entries_.push_back(Entry{std::move(thread), done, std::move(wake)});
    } catch (const std::system_error& error) {
        return fail(std::string(error.what()));
    }
    return done;
}

void OwnedThreads::adopt(std::thread thread, std::function<void()> wake) {
    if (!thread.joinable()) return;
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(thread), {}, std::move(wake)});
}

void OwnedThreads::join_all() {
    while (true) {
        std::list<Entry> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(entries_);
        }
        // Bodies may start threads while being joined; another pass collects those, until one
        // finds the list empty.
        if (taken.empty()) return;
        // All are woken before the first join, since one body may wait for another.
        for (Entry& entry : taken) {
            if (entry.wake) entry.wake();
        }
        for (Entry& entry : taken) join(entry);
    }
}

std::size_t OwnedThreads::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t OwnedThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Entry& entry : entries_) {
        if (!finished(entry)) ++count;
    }
    return count;
}

bool OwnedThreads::finished(const Entry& entry) {
    // An adopted thread has no valid future to ask, so it never counts as finished and stays until
    // join_all.
    return entry.done.valid() && entry.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::list<OwnedThreads::Entry> OwnedThreads::take_finished() {
    std::list<Entry> ended;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Fetched first, because splice moves the node and `it` would then walk through `ended`.
        auto next = std::next(it);
        if (finished(*it)) ended.splice(ended.end(), entries_, it);
        it = next;
    }
    return ended;
}

void OwnedThreads::join(Entry& entry) {
    if (!entry.thread.joinable()) return;
    if (entry.thread.get_id() == std::this_thread::get_id()) {
        // The owner is being joined from one of its own threads, which is returning anyway.
        entry.thread.detach();
        return;
    }
    entry.thread.join();
}

}  // namespace zelk
