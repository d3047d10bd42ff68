// Proposal jobs run by the real `claude` and `codex` programs, with the fake model API on
// 127.0.0.1 answering a proposal: from the start command to the stored, checked answer.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proposal_fixture.h"
#include "support/codex_peer.h"
#include "support/peers.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// What the model answers: a proposal that passes the output check for `proposal_request()`.
constexpr const char* PROPOSAL =
    R"({"draft":{"title":"Kurs om alfa","description":"Om alfa","modules":[{"title":"Modul",
"lessons":[{"title":"Lektion","text":"Alfa är första bokstaven.","summary":"kort"}]}]},"sourcesByLesson":[[["src-a"]]]})";

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ProposalPeer : public ProposalFixture {
protected:
    // The worker runs the program with this process's environment and the job's own arguments; the
    // real program must instead see only the fresh home and the fake API. A small wrapper, handed
    // to the worker as the program, starts it with exactly that environment, `leading` arguments
    // and then the worker's own arguments.
    std::string wrapper(const std::filesystem::path& program, std::map<std::string, std::string> env,
                        const std::vector<std::string>& leading = {}) {
        const auto script = dir_.path() / "agent-wrapper.sh";
        std::string text = "#!/bin/sh\nexec /usr/bin/env -i";
        for (const auto& [key, value] : env) text += " " + shell_quoted(key + "=" + value);
        text += " " + shell_quoted(program.string());
        for (const std::string& arg : leading) text += " " + shell_quoted(arg);
        // Its errors go to a file, so that a failed job can say why the program failed.
        text += " \"$@\" 2>" + shell_quoted(errors_path().string()) + "\n";
        write_file(script, text);
        ::chmod(script.c_str(), 0755);
        return script.string();
    }

    // Starts the job with `program`, waits for its worker and answers the stored record.
    Result<ProposalRecord> run(Provider provider, const std::string& program) {
        program_ = program;
        const auto started = start(proposal_request(provider));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) {
            EXPECT_EQ((*started)["status"], "running");
        }
        return finished_job(proposal_request(provider), 180s);
    }

    void expect_completed_with_the_proposal(const Result<ProposalRecord>& record, const FakeModelApi& api) {
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->status, "completed")
            << "model requests: " << api.requests().size() << "; the program's errors:\n"
            << (std::filesystem::exists(errors_path()) ? read_file(errors_path()) : std::string());
        ASSERT_TRUE(record->preview.has_value());
        EXPECT_EQ(*record->preview, Json::parse(PROPOSAL));
        EXPECT_FALSE(api.requests().empty()) << "the program never asked the fake model";
    }

    std::filesystem::path errors_path() const { return dir_.path() / "agent-errors.txt"; }

    TempDir home_;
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

TEST_F(ProposalPeer, a_codex_job_ends_completed_with_the_checked_proposal_of_the_model) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    FakeModelApi api(PROPOSAL);
    ASSERT_FALSE(api.base_url().empty()) << "the fake model API did not start";
    // The job runs `codex exec --ignore-user-config`, which reads no config.toml: the fake provider
    // comes as settings on the command line, ahead of the job's own unchanged arguments.
    BuildTempDir home;
    const auto codex_home = home.path() / ".codex";
    std::filesystem::create_directories(codex_home);
    const std::string program =
        wrapper(codex, codex_peer_environment(home.path(), codex_home), fake_codex_provider_args(api));
    expect_completed_with_the_proposal(run(Provider::Codex, program), api);
    // The prompt reached the model through the real program.
    bool brief_seen = false;
    for (const auto& request : api.requests())
        brief_seen = brief_seen || request.find("En kort kurs om alfa.") != std::string::npos;
    EXPECT_TRUE(brief_seen);
}

}  // namespace
}  // namespace zelk::test
