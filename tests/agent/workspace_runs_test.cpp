// Which active runs and recorded runs the status of one workspace and actor lists.
#include <gtest/gtest.h>

#include "agent/run_registry.h"

namespace zelk::test {
namespace {

// Hands back the shared pointer it registered, so a test can go on changing the run afterwards, as
// with the cancel flag and the current approval below. The provider is fixed to Codex, which the
// approval test expects to find in the listed entry.
std::shared_ptr<RunControl> add_run(RunRegistry& state, const std::string& run_id, const std::string& workspace,
                                    const std::optional<std::string>& actor) {
    auto run = std::make_shared<RunControl>();
    run->run_id = run_id;
    run->workspace_key = workspace;
    run->actor_id = actor;
    run->provider = Provider::Codex;
    state.add_run(run);
    return run;
}

// Keeps the order of the entries, so one vector comparison checks both which runs were chosen and
// how they are ordered.
std::vector<std::string> run_ids(const std::vector<ActiveRunEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.run_id);
    return ids;
}

TEST(WorkspaceRuns, an_actor_lists_only_its_own_runs_and_no_actor_only_the_runs_without_one) {
    RunRegistry state;
    add_run(state, "local-1-1", "ws", std::string("x"));
    add_run(state, "local-1-2", "ws", std::nullopt);
    add_run(state, "local-1-3", "ws", std::string("y"));
    add_run(state, "local-1-4", "ws-2", std::string("x"));
    // The cancel flag does not hide a run that is still active.
    add_run(state, "local-1-5", "ws", std::string("x"))->cancelled.store(true);

    // local-1-3 drops out for its actor and local-1-4 for its workspace, which leaves the first
    // and the fifth in the order they were added.
    EXPECT_EQ(run_ids(state.workspace_active_runs("ws", std::string("x"))),
              (std::vector<std::string>{"local-1-1", "local-1-5"}));
    // A missing actor is a value to match and not a wildcard: of the four runs in "ws" only
    // local-1-2 has none.
    EXPECT_EQ(run_ids(state.workspace_active_runs("ws", std::nullopt)), (std::vector<std::string>{"local-1-2"}));
    // Both keys are compared with regard to case, so neither "WS" nor "X" finds a run.
    EXPECT_TRUE(state.workspace_active_runs("WS", std::string("x")).empty());
    EXPECT_TRUE(state.workspace_active_runs("ws", std::string("X")).empty());
}

TEST(WorkspaceRuns, the_next_run_carries_a_copy_of_the_current_approval_and_resumes_after_the_given_run) {
    RunRegistry state;
    auto first = add_run(state, "local-1-1", "ws", std::string("x"));
    add_run(state, "local-1-2", "ws", std::string("x"));
    first->set_current_approval(
        PendingApproval{"interaction-1", "Codex", "Kör ett lokalt kommando", "Får jag?", Json::object(), std::nullopt});

    // No run id as the last argument starts the walk at the first matching run.
    auto entry = state.next_workspace_run("ws", std::string("x"), std::nullopt);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->run_id, "local-1-1");
    EXPECT_EQ(entry->provider, Provider::Codex);
    ASSERT_TRUE(entry->approval);
    EXPECT_EQ(entry->approval->request_id, "interaction-1");
    // A copy: answering the approval later does not change what was listed.
    first->set_current_approval(std::nullopt);
    EXPECT_TRUE(entry->approval);

    // The id of the entry just listed serves as the cursor for the next step, so the caller needs
    // no iterator into the registry between calls.
    auto second = state.next_workspace_run("ws", std::string("x"), entry->run_id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->run_id, "local-1-2");
    EXPECT_FALSE(second->approval);
    // A run that ended between two steps is simply not there; the walk goes on after it.
    state.remove_run("local-1-2");
    // Nothing matching is left after local-1-1, and the empty result ends the walk.
    EXPECT_FALSE(state.next_workspace_run("ws", std::string("x"), std::string("local-1-1")));
}

TEST(WorkspaceRuns, recorded_runs_need_the_given_actor_and_keep_history_order) {
    std::deque<AgentRun> history;
    push_run_record(history, "local-1-1", "codex", "ws", std::string("x"), "först", 1);
    push_run_record(history, "local-1-2", "claude", "ws", std::string("y"), "annan", 2);
    push_run_record(history, "local-1-3", "claude", "ws-2", std::string("x"), "annan plats", 3);
    push_run_record(history, "local-1-4", "claude", "ws", std::string("x"), "sist", 4);

    const auto selected = select_workspace_runs(history, "ws", std::string("x"));
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0].run_id, "local-1-1");
    EXPECT_EQ(selected[1].run_id, "local-1-4");
    // Recorded runs differ here from active ones: no actor selects nothing at all. An empty actor
    // string finds none of these records either.
    EXPECT_TRUE(select_workspace_runs(history, "ws", std::nullopt).empty());
    EXPECT_TRUE(select_workspace_runs(history, "ws", std::string("")).empty());
}

}  // namespace
}  // namespace zelk::test
