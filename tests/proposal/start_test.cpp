/*
 * Checks what a start answers and what it leaves on disk for new, repeated, conflicting, surplus
 * and refused requests. Jobs are either started through the fixture with a fake program, whose
 * script can wait until release() is called, or written to disk beforehand with store(). The
 * answer to a start comes at once, while finished() gives the final record. The searches_ counter
 * and ran() then show whether a worker went to work, and file contents are compared to prove that
 * a refusal changed nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "proposal_fixture.h"

namespace zelk::test {
namespace {

class ProposalStart : public ProposalFixture {
protected:
    // Stores a job the way an earlier start and worker would have left it.
    void store(const std::string& status, std::optional<Json> preview = std::nullopt,
               const ProposalRequest& request = proposal_request()) {
        ASSERT_TRUE(write_proposal_job(job_path(request), ProposalRecord{request, status, std::move(preview)}));
    }
};

TEST_F(ProposalStart, the_same_start_twice_runs_one_worker_and_then_answers_the_stored_result) {
    // The fake waits for the release, so the job is certain to be still running at the second
    // start. Without that it could finish in between and the second answer would be "completed".
    fake("wait_for('release')\nclaude(" + python_literal(good_preview()) + ")");
    for (int i = 0; i < 2; ++i) {
        auto answer = start();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["status"], "running");
    }
    release();
    EXPECT_EQ(finished().status, "completed");

    auto replay = start();
    ASSERT_TRUE(replay);
    EXPECT_EQ(dump_compact(*replay), std::string(R"({"id":")") + JOB_ID + R"(","status":"completed","preview":)" +
                                         dump_compact(good_preview()) + "}");
    // One search and no second run cover three starts: the repeat joined the running job, and the
    // replay came from the stored record.
    EXPECT_EQ(*searches_, 1);
    EXPECT_FALSE(ran(2));
}

TEST_F(ProposalStart, a_job_left_running_by_an_earlier_process_is_answered_and_stored_as_failed) {
    store("running");
    // The first pass finds "running" without a worker and stores "failed"; the second finds
    // "failed" already stored. Both must give the same answer.
    for (int i = 0; i < 2; ++i) {
        auto answer = start();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(dump_compact(*answer), std::string(R"({"id":")") + JOB_ID + R"(","status":"failed","preview":null})");
        EXPECT_EQ(read_proposal_job(job_path())->status, "failed");
    }
    EXPECT_EQ(*searches_, 0);
}

TEST_F(ProposalStart, a_different_request_under_the_same_ids_is_a_conflict_and_changes_nothing) {
    ProposalRequest stored_request = proposal_request();
    // The id ends in a letter so that a case below can differ from it by letter case alone.
    stored_request.id = "99999999-8888-4777-8666-55555555555a";
    store("completed", good_preview(), stored_request);
    const std::string stored = read_file(job_path(stored_request));
    // Each entry changes one thing that is compared with the stored request. The last shows that
    // an id ending in "A" reaches the job stored under "a", yet is not accepted as the same
    // request.
    const std::vector<std::pair<std::string, std::function<void(ProposalRequest&)>>> changes = {
        {"brief", [](ProposalRequest& r) { r.input["brief"] = "En annan kurs."; }},
        {"source_text", [](ProposalRequest& r) { r.input["sources"][0]["text"] = "Beta."; }},
        {"locale", [](ProposalRequest& r) { r.locale = "en"; }},
        {"provider", [](ProposalRequest& r) { r.provider = Provider::Codex; }},
        {"letter_case_of_the_id", [](ProposalRequest& r) { r.id = "99999999-8888-4777-8666-55555555555A"; }},
    };
    for (const auto& [name, change] : changes) {
        // A fresh copy for each case keeps the changes from adding up.
        ProposalRequest request = stored_request;
        change(request);
        auto answer = start(request);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), "proposal_conflict") << name;
    }
    EXPECT_EQ(read_file(job_path(stored_request)), stored);
    auto same = start(stored_request);
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["status"], "completed");
    EXPECT_EQ(*searches_, 0);
}

TEST_F(ProposalStart, a_third_new_job_is_busy_and_leaves_no_folder_while_existing_jobs_are_answered) {
    // Both programs are held until the release, so the first two jobs still occupy their places
    // when the third asks.
    fake("wait_for('release')\nclaude(" + python_literal(good_preview()) + ")");
    const auto first = proposal_request(Provider::Claude, "99999999-8888-4777-8666-000000000001");
    const auto second = proposal_request(Provider::Claude, "99999999-8888-4777-8666-000000000002");
    const auto third = proposal_request(Provider::Claude, "99999999-8888-4777-8666-000000000003");
    ASSERT_TRUE(start(first));
    ASSERT_TRUE(start(second));

    auto busy = start(third);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "proposal_busy");
    // The job's own folder is checked, not just its file, so a folder made before the limit is
    // tested would be noticed.
    EXPECT_FALSE(std::filesystem::exists(job_path(third).parent_path()));
    // The limit applies to new jobs only: a known id is answered even while the places are taken.
    auto again = start(first);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], "running");

    release();
    EXPECT_EQ(finished(first).status, "completed");
    EXPECT_EQ(finished(second).status, "completed");
    // The earlier refusal does not stick to the id. With both places free again, the same request
    // is accepted and runs to its end.
    ASSERT_TRUE(start(third));
    EXPECT_EQ(finished(third).status, "completed");
}

TEST_F(ProposalStart, refusals_before_the_job_is_stored_leave_nothing_behind) {
    ProposalRequest bad_input = proposal_request();
    bad_input.input["extra"] = true;
    ProposalRequest bad_identity = proposal_request();
    bad_identity.workspace_id = "workspace-1";
    EXPECT_EQ(start(bad_input).error(), "invalid_proposal_input");
    EXPECT_EQ(start(bad_identity).error(), "invalid_proposal_identity");
    ProposalContext without_folder = context();
    // The data folder is itself a result that may hold an error. Its text "no home" is not passed
    // on; the caller gets the fixed storage code.
    without_folder.data_dir = fail("no home");
    EXPECT_EQ(local_course_proposal_start(without_folder, proposal_request()).error(), "proposal_storage_unavailable");
    // The root of the job storage is checked, so not even an empty workspace folder may be left by
    // the three refusals.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
    EXPECT_EQ(*searches_, 0);
}

TEST_F(ProposalStart, a_job_whose_file_cannot_be_looked_up_is_never_taken_for_a_new_one) {
    // The workspace folder is a file, so the job's path cannot be looked up at all.
    const auto workspace_folder = job_path().parent_path().parent_path().parent_path();
    // Only the parents are created, which leaves the workspace path free to become a plain file. A
    // look-up below a plain file fails with ENOTDIR, which std::filesystem::exists reports as
    // simply not there, so such a check alone would take the job for new.
    std::filesystem::create_directories(workspace_folder.parent_path());
    write_file(workspace_folder, "");
    EXPECT_EQ(start().error(), "proposal_storage_unavailable");
    EXPECT_EQ(read_file(workspace_folder), "");
    EXPECT_EQ(*searches_, 0);
}

TEST_F(ProposalStart, an_existing_job_in_a_folder_that_cannot_be_searched_is_not_overwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
    store("completed", good_preview());
    const std::string before = read_file(job_path());
    // Mode 0600 takes away the folder's search permission, so the file inside cannot be reached by
    // name. The mode is put back before the first ASSERT, since a failing one would leave the test
    // with the folder still locked.
    const auto folder = job_path().parent_path();
    ::chmod(folder.c_str(), 0600);
    auto answer = start();
    ::chmod(folder.c_str(), 0700);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "proposal_storage_unavailable");
    EXPECT_EQ(read_file(job_path()), before);
    // The refused start must not leave the job registered as running either.
    EXPECT_TRUE(running_jobs().empty());
}

}  // namespace
}  // namespace zelk::test
