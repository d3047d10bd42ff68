// A proposal job run by the real `claude` program, with the fake model API on
// 127.0.0.1 answering a proposal: from the start command to the stored, checked answer.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "proposal/context.h"
#include "proposal/job.h"
#include "proposal/start.h"
#include "proposal/state.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* WORKSPACE = "11111111-2222-4333-8444-555555555555";
constexpr const char* ACTOR = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* JOB_ID = "99999999-8888-4777-8666-555555555555";

// What the model answers: a proposal that passes the output check for `request()`.
constexpr const char* PROPOSAL = R"({"draft":{"title":"Kurs om alfa","description":"Om alfa","modules":[{"title":"Modul",
"lessons":[{"title":"Lektion","text":"Alfa är första bokstaven.","summary":"kort"}]}]},"sourcesByLesson":[[["src-a"]]]})";

ProposalRequest request(Provider provider) {
    ProposalRequest request;
    request.id = JOB_ID;
    request.provider = provider;
    request.workspace_id = WORKSPACE;
    request.actor_id = ACTOR;
    request.locale = "sv";
    request.input = Json::parse(R"({"brief":"En kort kurs om alfa.",
                                    "sources":[{"id":"src-a","filename":"alfa.txt","text":"Alfa är A."}]})");
    return request;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ProposalPeer : public ::testing::Test {
protected:
    // The worker runs the program with this process's environment; the real program must instead
    // see only the fresh home and the fake API. A small wrapper, handed to the worker as the
    // program, starts it with exactly that environment and the worker's own arguments.
    std::string wrapper(const std::filesystem::path& program, std::map<std::string, std::string> env) {
        const auto script = dir_.path() / "agent-wrapper.sh";
        std::string text = "#!/bin/sh\nexec /usr/bin/env -i";
        for (const auto& [key, value] : env) text += " " + shell_quoted(key + "=" + value);
        // Its errors go to a file, so that a failed job can say why the program failed.
        text += " " + shell_quoted(program.string()) + " \"$@\" 2>" + shell_quoted(errors_path().string()) + "\n";
        write_file(script, text);
        ::chmod(script.c_str(), 0755);
        return script.string();
    }

    // Starts the job, waits for its worker and answers the stored record.
    Result<ProposalRecord> run(Provider provider, const std::string& program) {
        ProposalContext context;
        context.state = state_;
        context.data_dir = dir_.path() / "data";
        context.find_program = [program](Provider) -> std::optional<std::string> { return program; };
        const auto started = local_course_proposal_start(context, request(provider));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) {
            EXPECT_EQ((*started)["status"], "running");
        }
        const auto path = *resolve_proposal_job_path(dir_.path() / "data", WORKSPACE, ACTOR, JOB_ID);
        const auto end = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < end) {
            auto record = read_proposal_job(path);
            if (record && record->status != "running") return record;
            std::this_thread::sleep_for(100ms);
        }
        return read_proposal_job(path);
    }

    void TearDown() override { stop_all_proposal_runs(*state_); }

    void expect_completed_with_the_proposal(const Result<ProposalRecord>& record, const FakeModelApi& api) {
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->status, "completed") << "model requests: " << api.requests().size()
                                               << "; the program's errors:\n" << (std::filesystem::exists(errors_path()) ? read_file(errors_path()) : std::string());
        ASSERT_TRUE(record->preview.has_value());
        EXPECT_EQ(*record->preview, Json::parse(PROPOSAL));
        EXPECT_FALSE(api.requests().empty()) << "the program never asked the fake model";
    }

    std::filesystem::path errors_path() const { return dir_.path() / "agent-errors.txt"; }

    TempDir dir_;
    TempDir home_;
    std::shared_ptr<ProposalState> state_ = std::make_shared<ProposalState>();
};

TEST_F(ProposalPeer, a_claude_job_ends_completed_with_the_checked_proposal_of_the_model) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    FakeModelApi api(PROPOSAL);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    auto env = peer_environment(home_.path());
    env["ANTHROPIC_BASE_URL"] = api.base_url();
    env["ANTHROPIC_API_KEY"] = "test-key";
    expect_completed_with_the_proposal(run(Provider::Claude, wrapper(claude, env)), api);
}

}  // namespace
}  // namespace zelk::test
