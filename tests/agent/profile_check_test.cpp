/*
 * Exercises the hand-over of a child's pipes to a check function and the judging of one MCP status
 * answer. ProfileCheck takes both pipes from the child, gives them to the check together with a
 * sender, and verdict() waits for what is sent: the pipes with output already read, or an error
 * text. A silent check, a missing pipe and a passed deadline end in the same metadata text. The
 * last test feeds judge_mcp_status with payloads and needs no child.
 */
#include "agent/profile_check.h"

#include "child/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace zelk {
namespace {

// A child whose standard input and output are pipes, for the profile check to take over.
ChildProcess piped_child() {
    SpawnOptions options;
    // cat runs until its input ends and then exits with success, which the deadline test uses to
    // notice that the pipes were closed.
    options.program = "/bin/cat";
    options.stdin_mode = StdioMode::Pipe;
    options.stdout_mode = StdioMode::Pipe;
    auto child = spawn_process(options);
    EXPECT_TRUE(child);
    return std::move(*child);
}

TEST(ProfileCheck, hands_back_the_pipes_and_the_buffered_output_of_a_passing_check) {
    ChildProcess child = piped_child();
    ProfileCheck check(child, [](UniqueFd input, UniqueFd output, ProfileVerdictSender sender) {
        // The descriptors move into the handoff, so whoever receives the verdict owns them; a
        // handoff that is dropped closes them.
        sender.send(ProfileHandoff{std::move(input), std::move(output), "already read"});
    });
    auto verdict = check.verdict();
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_TRUE(verdict->input.valid());
    EXPECT_TRUE(verdict->output.valid());
    EXPECT_EQ(verdict->buffered, "already read");
}

TEST(ProfileCheck, passes_on_the_checks_own_failure_text) {
    ChildProcess child = piped_child();
    ProfileCheck check(child, [](UniqueFd, UniqueFd, ProfileVerdictSender sender) {
        sender.send(fail("Vaskor file tool is not connected. No model turn has started."));
    });
    auto verdict = check.verdict();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "Vaskor file tool is not connected. No model turn has started.");
}

TEST(ProfileCheck, answers_metadata_unavailable_for_a_check_without_verdict_or_missing_pipes) {
    ChildProcess silent = piped_child();
    // The check returns without using its sender, and verdict() still has to come back with an
    // error.
    auto ended = ProfileCheck(silent, [](UniqueFd, UniqueFd, ProfileVerdictSender) {}).verdict();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);

    ChildProcess no_pipes = piped_child();
    // With its output pipe already taken, the child has just one pipe left to offer. The flag
    // shows that the check is not even started then.
    no_pipes.take_stdout();
    bool ran = false;
    auto missing = ProfileCheck(no_pipes, [&](UniqueFd, UniqueFd, ProfileVerdictSender) { ran = true; }).verdict();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
    EXPECT_FALSE(ran);
}

TEST(ProfileCheck, stops_waiting_at_the_deadline_and_drops_the_late_verdict_closing_its_pipes) {
    ChildProcess child = piped_child();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A promise cannot be copied and set_value changes it, so the lambda holds it through a shared
    // pointer. That also keeps it alive for the check if an assertion ends the test early.
    auto delivered = std::make_shared<std::promise<bool>>();
    std::future<bool> late_result = delivered->get_future();
    ProfileCheck check(child, [released, delivered](UniqueFd input, UniqueFd output, ProfileVerdictSender sender) {
        released.wait();
        delivered->set_value(sender.send(ProfileHandoff{std::move(input), std::move(output), ""}));
    });
    auto verdict = check.verdict(std::chrono::milliseconds(30));
    // The order matters: released before the timed verdict(), the check could answer in time; not
    // released before late_result.get(), that call would wait forever.
    release.set_value();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), PROFILE_METADATA_UNAVAILABLE_TEXT);
    // get() waits until the late send has been tried; false means that nobody took the verdict.
    EXPECT_FALSE(late_result.get());
    // The dropped verdict closed the child's input: the child sees the end of its input and exits.
    std::optional<ExitStatus> status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!status && std::chrono::steady_clock::now() < deadline) {
        // The outer result tells whether the poll itself worked, the inner optional stays empty
        // while the child runs. Polling against a deadline keeps a child that does not exit from
        // hanging the test.
        auto polled = child.try_wait();
        ASSERT_TRUE(polled);
        status = *polled;
        if (!status) std::this_thread::yield();
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST(VaskorProfileStatus, judges_one_mcp_status_answer) {
    const Json upload = {{"name", "zelk-vaskor-files"}, {"status", "connected"}};
    const Json maker = {{"name", "zelk-mirt"}, {"status", "connected"}};
    struct Case {
        std::string name;
        Json payload;
        // An empty text means passed, another text is the failure to report, and nullopt leaves
        // the matter open, as for a status that is absent or "pending".
        std::optional<std::string> verdict;
    };
    // Two connected servers pass in either order, but further entries beside them, servers or not,
    // give the metadata text. Status text is matched by case: "Connected" counts as a failed
    // upload server, and its text is reported although the maker is absent too.
    const std::vector<Case> cases = {
        {"both connected, maker listed first", {{"mcpServers", Json::array({maker, upload})}}, ""},
        {"a third server",
         {{"mcpServers", Json::array({upload, maker, Json{{"name", "x"}, {"status", "connected"}}})}},
         std::string(PROFILE_METADATA_UNAVAILABLE_TEXT)},
        {"no server list", Json::object(), std::string(PROFILE_METADATA_UNAVAILABLE_TEXT)},
        {"not an object", Json::array(), std::string(PROFILE_METADATA_UNAVAILABLE_TEXT)},
        {"upload without a status",
         {{"mcpServers", Json::array({Json{{"name", "zelk-vaskor-files"}}, maker})}},
         std::nullopt},
        {"elements that are not servers are passed over",
         {{"mcpServers", Json::array({"zelk-vaskor-files", Json{{"name", 7}}, upload, maker})}},
         std::string(PROFILE_METADATA_UNAVAILABLE_TEXT)},
        {"maker pending",
         {{"mcpServers", Json::array({upload, Json{{"name", "zelk-mirt"}, {"status", "pending"}}})}},
         std::nullopt},
        {"upload failed",
         {{"mcpServers", Json::array({Json{{"name", "zelk-vaskor-files"}, {"status", "Connected"}}})}},
         std::string(PROFILE_FILE_TOOL_NOT_CONNECTED_TEXT)},
        {"maker needs auth",
         {{"mcpServers", Json::array({upload, Json{{"name", "zelk-mirt"}, {"status", "needs-auth"}}})}},
         std::string(PROFILE_ZELK_MCP_NOT_READY_TEXT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_mcp_status(c.payload), c.verdict);
    }
}

}  // namespace
}  // namespace zelk
