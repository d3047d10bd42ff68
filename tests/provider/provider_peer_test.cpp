// The provider probes against the real `claude` and `codex` programs (the pinned test peers) in a
// fresh home with no account and no network: the sign-in probe of a signed-out program, Codex's
// MCP registry written and read back through its own commands, the model probe, and the quick and
// the probed provider status.
#include <cstdlib>
#include <optional>
#include <set>
#include <filesystem>
#include <string>

#include "provider/mcp_connection.h"
#include "agent/command.h"
#include "provider/provider_details.h"
#include "provider/provider_models.h"
#include "provider/provider_setup.h"
#include "support/peers.h"

namespace zelk::test {
namespace {

// The probes start the programs with this process's environment, so the fresh home is put into
// it. The real Codex refuses a CODEX_HOME under the system's temporary folder, hence the build
// folder. The programs' own key variables are removed so that no login of the developer counts.
class ProviderPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto base = std::filesystem::path(ZELK_TEST_BINARY_DIR) / "peer-homes";
        std::filesystem::create_directories(base);
        std::string pattern = (base / "provider-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        codex_home_ = home_ / ".codex";
        std::filesystem::create_directories(codex_home_);
        for (const auto& [key, value] : peer_environment(home_)) ::setenv(key.c_str(), value.c_str(), 1);
        ::setenv("CODEX_HOME", codex_home_.c_str(), 1);
        for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                                "OPENAI_API_KEY", "CODEX_API_KEY", "CLAUDE_CONFIG_DIR"}) {
            ::unsetenv(key);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
    }

    ProviderSetupLimits quick_limits() const {
        ProviderSetupLimits limits;
        limits.probe_timeout = std::chrono::seconds(60);
        return limits;
    }

    std::filesystem::path home_;
    std::filesystem::path codex_home_;
};

TEST_F(ProviderPeer, a_fresh_home_reads_as_signed_out_for_both_programs) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    EXPECT_EQ(probe_sign_in_with(claude, Provider::Claude, quick_limits()), AccountState::SignedOut);
    EXPECT_EQ(probe_sign_in_with(codex, Provider::Codex, quick_limits()), AccountState::SignedOut);
}

TEST_F(ProviderPeer, codex_mcp_add_is_read_back_by_get_and_list_in_a_fresh_codex_home) {
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    McpLimits limits;
    limits.lookup_deadline = std::chrono::seconds(60);

    // Nothing registered yet: the list is an empty array and the server is missing.
    const auto empty = list_codex_mcp_servers(codex, limits);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(check_vaskor_mcp_connection(codex, Provider::Codex, limits), ZelkConnection::Missing);

    const std::string server(VASKOR_MCP_SERVER_NAME);
    const std::string endpoint = zelk_mcp_endpoint_url();
    auto run = [&](std::vector<std::string> args) {
        SpawnOptions options = new_agent_command(codex).to_spawn_options();
        options.args = std::move(args);
        options.stdin_mode = StdioMode::Null;
        auto result = run_cli_with_deadline(options, std::chrono::seconds(60), limits);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result;
    };
    auto added = run({"mcp", "add", server, "--url", endpoint});
    ASSERT_TRUE(added);
    ASSERT_FALSE(added->timed_out);
    ASSERT_TRUE(added->output.status.success()) << added->output.stdout_bytes << added->output.stderr_bytes;

    auto got = run({"mcp", "get", server, "--json"});
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->output.status.success()) << got->output.stderr_bytes;
    const auto entry_json = parse_json(got->output.stdout_bytes);
    ASSERT_TRUE(entry_json) << got->output.stdout_bytes;
    EXPECT_EQ((*entry_json)["name"], server);
    EXPECT_EQ((*entry_json)["transport"]["url"], endpoint);

    const auto listed = list_codex_mcp_servers(codex, limits);
    ASSERT_TRUE(listed);
    const auto entry = find_vaskor_mcp_entry(*listed);
    ASSERT_TRUE(entry) << Json(*listed).dump();
    // Registered but never signed in, and the server out of reach: the page must keep offering
    // the login, not show the server as connected.
    EXPECT_EQ(check_vaskor_mcp_connection(codex, Provider::Codex, limits), ZelkConnection::NeedsAuth) << entry->dump();
}

// What the page needs of any model list: entries with an id, a label and efforts it knows, ids
// unique, exactly one default.
void expect_a_usable_model_list(const std::optional<std::vector<AgentModel>>& models) {
    ASSERT_TRUE(models) << "no models";
    ASSERT_FALSE(models->empty());
    std::set<std::string> ids;
    int defaults = 0;
    for (const auto& model : *models) {
        EXPECT_FALSE(model.id.empty());
        EXPECT_FALSE(model.label.empty()) << model.id;
        EXPECT_TRUE(ids.insert(model.id).second) << "twice: " << model.id;
        EXPECT_FALSE(model.efforts.empty()) << model.id;
        for (const auto& effort : model.efforts) EXPECT_TRUE(parse_effort_level(Json(effort))) << effort;
        if (model.is_default) ++defaults;
    }
    EXPECT_EQ(defaults, 1);
}

// The programs list their models with no account and no network: Claude in its control protocol,
// Codex over its app server.
TEST_F(ProviderPeer, the_model_probe_reads_a_usable_list_from_both_programs) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    for (const auto& [program, provider] : {std::pair{claude, Provider::Claude}, std::pair{codex, Provider::Codex}}) {
        SCOPED_TRACE(program.string());
        expect_a_usable_model_list(list_agent_models(program, provider, std::chrono::seconds(60)));
    }
}

// The quick status only looks for the program; the probed one runs it for its version, MCP state,
// account and models.
TEST_F(ProviderPeer, the_quick_and_the_probed_status_of_both_programs_found_on_the_search_path) {
    ZELK_REQUIRE_PEER(claude, Peer::Claude);
    ZELK_REQUIRE_PEER(codex, Peer::Codex);
    ::setenv("PATH", (claude.parent_path().string() + ":" + std::getenv("PATH")).c_str(), 1);
    ProviderProbeLimits limits;
    limits.models_wait = std::chrono::seconds(60);
    for (const auto& [provider, version_word] :
         {std::pair{Provider::Claude, "Claude Code"}, std::pair{Provider::Codex, "codex-cli"}}) {
        SCOPED_TRACE(version_word);
        const auto quick = quick_provider_statuses({{provider, std::nullopt}}).value();
        ASSERT_EQ(quick.size(), 1u);
        EXPECT_TRUE(quick[0].installed);
        EXPECT_TRUE(quick[0].details_pending);
        EXPECT_FALSE(quick[0].version);
        EXPECT_FALSE(quick[0].models);
        EXPECT_EQ(quick[0].account, AccountState::Unknown);

        const auto probed = local_agent_provider_status_blocking(provider, std::nullopt, limits).value();
        EXPECT_TRUE(probed.installed);
        EXPECT_FALSE(probed.details_pending);
        ASSERT_TRUE(probed.version);
        EXPECT_NE(probed.version->find(version_word), std::string::npos) << *probed.version;
        EXPECT_EQ(probed.account, AccountState::SignedOut);
        EXPECT_EQ(probed.zelk_connection, ZelkConnection::Missing);
        // The pinned Codex is new enough for the Astra models; the question is Codex's alone.
        EXPECT_EQ(probed.astra_cli_compatible, provider == Provider::Codex ? std::optional<bool>(true) : std::nullopt);
        expect_a_usable_model_list(probed.models);
    }
}

}  // namespace
}  // namespace zelk::test
