/*
 * Checks both orders of a one-shot hand-over on a single thread: the receiver giving up before the
 * send, and the send coming before the receive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/one_shot.h"

namespace zelk {
namespace {

TEST(OneShot, a_value_sent_after_the_receiver_gave_up_is_refused_and_destroyed_by_the_sender) {
    auto channel = std::make_shared<OneShotChannel<std::shared_ptr<int>>>();
    OneShotSender<std::shared_ptr<int>> sender(channel);
    // The deadline has passed by the time it is checked, so the receiver gives up without blocking
    // the test.
    EXPECT_EQ(channel->receive_until(std::chrono::steady_clock::now()), std::nullopt);

    auto late = std::make_shared<int>(1);
    std::weak_ptr<int> watch = late;
    EXPECT_FALSE(sender.send(std::move(late)));
    // Nothing is left behind in the channel for a receiver that will never come back.
    EXPECT_TRUE(watch.expired());
}

TEST(OneShot, the_value_sent_in_time_reaches_the_receiver_once) {
    auto channel = std::make_shared<OneShotChannel<int>>();
    OneShotSender<int> sender(channel);
    EXPECT_TRUE(sender.send(5));
    // The first value has taken the only slot, so 6 is refused and 5 stays.
    EXPECT_FALSE(sender.send(6));
    EXPECT_EQ(channel->receive_until(std::chrono::steady_clock::now()), 5);
}

}  // namespace
}  // namespace zelk
