#include "base/owned_threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/interrupt.h"
#include "base/line_reader.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

bool ready(const std::shared_future<void>& done) { return done.wait_for(0s) == std::future_status::ready; }

TEST(OwnedThreads, joins_finished_threads_as_it_starts_more_and_wakes_and_joins_the_rest) {
    OwnedThreads threads;
    std::atomic<int> ran{0};
    auto first = threads.start([&] { ++ran; });
    ASSERT_TRUE(first);
    first->wait();

    // A thread that waits for something ends when its owner wakes it, started or adopted alike.
    auto stop = std::make_shared<Interrupt>();
    auto waiting = threads.start([stop] { (void)stop->pause(60s); }, [stop] { stop->raise(); });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(threads.size(), 1u) << "the finished thread is joined when the next one starts";
    auto adopted_stop = std::make_shared<Interrupt>();
    threads.adopt(std::thread([adopted_stop] { (void)adopted_stop->pause(60s); }),
                  [adopted_stop] { adopted_stop->raise(); });
    EXPECT_EQ(threads.size(), 2u);

    const auto started = std::chrono::steady_clock::now();
    threads.join_all();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(ready(*waiting));
    EXPECT_EQ(threads.size(), 0u);
    EXPECT_EQ(ran.load(), 1);
}

// What an owner with a cap on its threads counts: a thread whose body has returned is held until
// the next start joins it, but no longer runs; an adopted thread runs until it is joined.
TEST(OwnedThreads, counts_as_running_only_the_threads_whose_body_has_not_returned) {
    OwnedThreads threads;
    auto stop = std::make_shared<Interrupt>();
    ASSERT_TRUE(threads.start([stop] { (void)stop->pause(60s); }, [stop] { stop->raise(); }));
    auto returned = threads.start([] {});
    ASSERT_TRUE(returned);
    returned->wait();
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.running(), 1u);

    auto adopted_stop = std::make_shared<Interrupt>();
    threads.adopt(std::thread([adopted_stop] { (void)adopted_stop->pause(60s); }),
                  [adopted_stop] { adopted_stop->raise(); });
    EXPECT_EQ(threads.running(), 2u);
    threads.join_all();
    EXPECT_EQ(threads.running(), 0u);
}

TEST(OwnedThreads, a_thread_that_joins_its_own_owner_is_left_to_end_and_an_exception_ends_only_its_body) {
    OwnedThreads threads;
    auto self = threads.start([&threads] { threads.join_all(); });
    ASSERT_TRUE(self);
    self->wait();
    EXPECT_EQ(threads.size(), 0u);

    auto throwing = threads.start([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(throwing);
    throwing->wait();
    threads.join_all();
    EXPECT_EQ(threads.size(), 0u);
}

// A pipe whose read end the interrupt waits on.
struct InterruptPipe {
    InterruptPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    void write(std::string_view text) { ASSERT_TRUE(write_all(write_end.get(), text)); }
    UniqueFd read_end;
    UniqueFd write_end;
};

TEST(Interrupt, once_raised_a_wait_ends_at_once_but_what_was_written_before_is_still_read) {
    InterruptPipe pipe;
    Interrupt interrupt;
    EXPECT_TRUE(interrupt.pause(1ms)) << "a pause that was not cut short answers true";
    pipe.write("first\n");
    interrupt.raise();
    interrupt.raise();
    EXPECT_TRUE(interrupt.raised());
    EXPECT_TRUE(interrupt.wait_readable(pipe.read_end.get()));
    EXPECT_FALSE(interrupt.pause(60s));

    // A line reader hands out what is there and then reads the raised interrupt as the end, while
    // the pipe's writer is still open.
    BufferedLineReader reader(std::move(pipe.read_end));
    reader.set_interrupt(std::make_shared<Interrupt>());
    auto shared = std::make_shared<Interrupt>();
    reader.set_interrupt(shared);
    shared->raise();
    EXPECT_EQ(reader.read_line(1024).value(), "first\n");
    EXPECT_EQ(reader.read_line(1024).value(), "");
}

TEST(Interrupt, a_wait_on_another_thread_for_a_silent_pipe_ends_when_raised) {
    InterruptPipe pipe;
    Interrupt interrupt;
    std::atomic<bool> readable{true};
    std::promise<void> waiting;
    std::thread waiter([&] {
        waiting.set_value();
        readable = interrupt.wait_readable(pipe.read_end.get());
    });
    // Raised while the waiter waits or just before: either way the wait ends with false.
    waiting.get_future().wait();
    interrupt.raise();
    waiter.join();
    EXPECT_FALSE(readable.load());
}

}  // namespace
}  // namespace zelk
