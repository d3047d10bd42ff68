/*
 * Exercises local_course_proposal_read against job files on disk, checking both the answer and
 * what the read leaves in the file. The fixture gives a test its own temporary folder and a fresh
 * ProposalState. A record is written to disk directly, then read back under the same workspace,
 * actor and job ids. The state learns of a worker only when a test enters the job itself, so a
 * stored "running" otherwise counts as abandoned.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/headless/headless.h"
#include "proposal/job.h"
#include "proposal/read_command.h"
#include "proposal/state.h"
#include "support/test_support.h"

namespace zelk {
namespace {

constexpr const char* WS = "11111111-2222-4333-8444-555555555555";
constexpr const char* READ_ACTOR = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* READ_ID = "99999999-8888-4777-8666-555555555555";

struct ReadFixture : testing::Test {
    test::TempDir dir;
    HeadlessPlatform desktop{dir.path()};
    ProposalState state;

    // Writes past the state, so no worker is registered for the job. The returned path is also the
    // key that with_job takes.
    std::filesystem::path store(const std::string& status) {
        auto path = resolve_proposal_job_path(desktop.platform().data_dir, WS, READ_ACTOR, READ_ID);
        EXPECT_TRUE(path);
        ProposalRecord record;
        record.request = ProposalRequest{READ_ID, Provider::Claude, WS, READ_ACTOR, "sv", Json{{"brief", "kurs"}}};
        record.status = status;
        EXPECT_TRUE(write_proposal_job(*path, record));
        return *path;
    }
};

TEST_F(ReadFixture, a_job_left_running_by_an_earlier_process_is_stored_as_failed_once) {
    const auto path = store("running");
    auto first = local_course_proposal_read(state, desktop.platform().data_dir, WS, READ_ACTOR, READ_ID);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(dump_compact(*first), std::string(R"({"id":")") + READ_ID + R"(","status":"failed","preview":null})");
    EXPECT_EQ(read_proposal_job(path)->status, "failed");
    struct stat before {};
    ::stat(path.c_str(), &before);
    auto second = local_course_proposal_read(state, desktop.platform().data_dir, WS, READ_ACTOR, READ_ID);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["status"], "failed");
    // Replacing a file with a newly created one changes its inode number, so equal numbers mean
    // the second read left the file in place.
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not written again
}

TEST_F(ReadFixture, a_job_with_a_running_worker_stays_running) {
    const auto path = store("running");
    // Entering the job marks it as having a worker, which is what keeps the read from turning the
    // record into "failed".
    state.with_job(path, [](LockedProposalJob& job) { job.enter(); });
    EXPECT_EQ((*local_course_proposal_read(state, desktop.platform().data_dir, WS, READ_ACTOR, READ_ID))["status"],
              "running");
}

TEST_F(ReadFixture, errors_are_the_storage_codes) {
    EXPECT_EQ(local_course_proposal_read(state, desktop.platform().data_dir, WS, READ_ACTOR, READ_ID).error(),
              "proposal_not_found");
    EXPECT_EQ(local_course_proposal_read(state, desktop.platform().data_dir, "not-a-uuid", READ_ACTOR, READ_ID).error(),
              "invalid_proposal_identity");
    // Storing first creates the folders and a valid file, which the next line cuts off in the
    // middle of its JSON.
    const auto path = store("completed");
    test::write_file(path, "{\"truncated\":");
    EXPECT_EQ(local_course_proposal_read(state, desktop.platform().data_dir, WS, READ_ACTOR, READ_ID).error(),
              "proposal_unreadable");
    // An unreadable job is reported but not repaired or replaced.
    EXPECT_EQ(test::read_file(path), "{\"truncated\":");
}

}  // namespace
}  // namespace zelk
