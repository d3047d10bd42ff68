/*
 * Checks how an agent's workspace is made ready: the marked block of instructions, the two files
 * that carry it, and the MCP configuration for Claude runs. The ManagedBlock tests work on strings
 * alone. The AgentFolder tests run the preparation on a temporary data folder and take the output
 * of build_managed_block as the expected content, so the wording of the block is pinned only in
 * the first test. The ClaudeMcpConfig tests compare the written file with a text built here. The
 * functions that write to disk return either a value or an error text, and both outcomes are
 * tested.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/command.h"
#include "agent/workspace.h"
#include "base/digest.h"
#include "config/app_context.h"
#include "platform/headless/headless.h"
#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// std::string copies of the markers, so the tests can join them to other text with +.
const std::string START(MANAGED_BLOCK_START);
const std::string END(MANAGED_BLOCK_END);

TEST(ManagedBlock, holds_the_markers_the_workspace_line_and_the_workflow_document) {
    // A block in an existing file is found by its markers, so a marker of another length would
    // leave blocks already written unrecognised. The sizes make such a change fail here.
    EXPECT_EQ(START.size(), 43u);
    EXPECT_EQ(END.size(), 41u);
    const std::string block = build_managed_block("ws-1");
    // The block ends with the end marker itself, without a line feed. The empty line that follows
    // it in a new file is added by apply_managed_block.
    EXPECT_EQ(block, START + "\nMål-workspace: `ws-1`. Bekräfta denna identitet med zelk_start.\n\n" +
                         WORKFLOW_INSTRUCTIONS + END);

    // The document: its title, then the five sections in order, ending with a line feed.
    EXPECT_EQ(WORKFLOW_INSTRUCTIONS.rfind("# Arbeta i Zelk Mirt\n", 0), 0u);
    EXPECT_EQ(WORKFLOW_INSTRUCTIONS.back(), '\n');
    // Holds the position of the previous heading, and each heading must be found further on, so
    // two swapped sections fail. Zero works as the start because the title stands there.
    std::size_t last = 0;
    for (const char* heading : {"\n## Engångsinstallation\n", "\n## Välj arbetsväg och identitet\n",
                                "\n## Lokalt bibliotek och aktuella kontrakt\n", "\n## Utför arbetet\n",
                                "\n## Kontrollera och återuppta\n"}) {
        const auto at = WORKFLOW_INSTRUCTIONS.find(heading);
        // This has to stop the test before the comparison below: npos is the largest size_t, so a
        // missing heading would pass as coming later.
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_GT(at, last) << heading;
        last = at;
    }
    // Neither marker may occur inside the document, or a rewrite would cut the block short.
    EXPECT_EQ(WORKFLOW_INSTRUCTIONS.find("zelk-vaskor-managed-workflow"), std::string::npos);
}

TEST(ManagedBlock, replaces_only_a_complete_block_and_otherwise_leaves_the_user_text_alone) {
    const std::string block = "[BLOCK]";
    struct Case {
        const char* name;
        std::string old_text;
        // No value means that the text must not be rewritten, which is not the same as an empty
        // text.
        std::optional<std::string> expected;
    };
    // A replacement removes everything from the start marker through the end marker and keeps both
    // sides with their line feeds: "före\n", the block, "\nefter". Without any marker the block
    // goes in front, followed by an empty line. The first occurrence of each marker decides, so in
    // the last case the complete pair further on does not count, since an end marker comes before
    // it.
    const Case cases[] = {
        {"new file", "", "[BLOCK]\n\n"},
        {"user text without markers", "Mina regler.\n", "[BLOCK]\n\nMina regler.\n"},
        {"current block", "före\n" + START + "gammalt" + END + "\nefter", "före\n[BLOCK]\nefter"},
        {"only the first block is replaced", START + "a" + END + START + "b" + END, "[BLOCK]" + START + "b" + END},
        {"start marker without end", "text " + START + " mer", std::nullopt},
        {"end marker without start", "text " + END + " mer", std::nullopt},
        {"end marker before start marker", END + " mitt " + START, std::nullopt},
        {"first end before first start, a later end after", END + START + "x" + END, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_managed_block(c.old_text, block), c.expected) << c.name;
}

class AgentFolder : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Must be declared after dir_, because members are initialised in the order of declaration and
    // this one reads dir_. The folder itself is not created here.
    fs::path data_ = dir_.path() / "data";

    // Reports an error as a test failure but lets the calling test go on with an empty path. Tests
    // that expect an error call prepare_agent_workspace directly.
    fs::path prepare(const std::string& workspace = "ws-1", const std::string& actor = "actor-1") {
        auto folder = prepare_agent_workspace(data_, workspace, actor);
        EXPECT_TRUE(folder) << (folder ? "" : folder.error());
        return folder.value_or(fs::path());
    }
};

// Sorted because a directory iterator gives the entries in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(AgentFolder, lies_under_the_digests_of_actor_and_workspace_and_gets_both_files) {
    const fs::path folder = prepare("ws-1", "actor-1");
    // The actor's digest comes first and the workspace's below it. Only hex digits of the two ids
    // reach the path, so a slash in an id could not change the depth of the folder.
    EXPECT_EQ(folder, data_ / "agent-workspaces" / "actors" / sha256_hex("actor-1") / sha256_hex("ws-1"));
    EXPECT_EQ(sha256_hex("ws-1").size(), 64u);
    const std::string expected = build_managed_block("ws-1") + "\n\n";
    EXPECT_EQ(test::read_file(folder / "AGENTS.md"), expected);
    EXPECT_EQ(test::read_file(folder / "CLAUDE.md"), expected);
    // No temporary file stays behind.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"AGENTS.md", "CLAUDE.md"}));

    // A second workspace of the same actor shares the actor's folder.
    const fs::path other = prepare("ws-2", "actor-1");
    EXPECT_EQ(other.parent_path(), folder.parent_path());
    EXPECT_NE(other, folder);
}

TEST_F(AgentFolder, keeps_the_user_text_and_writes_nothing_when_the_block_is_current) {
    const fs::path folder = agent_workspace_path(data_, "ws-1", "actor-1");
    // The folder and its files exist before the preparation runs, so it has to work with what it
    // finds there.
    fs::create_directories(folder);
    test::write_file(folder / "AGENTS.md", "Egna anteckningar.\n");
    // An old block between two lines of user text must be replaced where it stands, not moved to
    // the top as in a file without markers.
    test::write_file(folder / "CLAUDE.md", "överst\n" + START + "gammal text" + END + "\nnederst\n");
    prepare();
    const std::string block = build_managed_block("ws-1");
    EXPECT_EQ(test::read_file(folder / "AGENTS.md"), block + "\n\nEgna anteckningar.\n");
    EXPECT_EQ(test::read_file(folder / "CLAUDE.md"), "överst\n" + block + "\nnederst\n");

    // Back-date both files: a current block must leave them (and their times) as they are.
    const timeval old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) ::utimes((folder / name).c_str(), old_times);
    // A rewrite with the same content could not be seen by reading the files, but it would set the
    // modification time to the present.
    prepare();
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
        struct stat info {};
        ASSERT_EQ(::stat((folder / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, 1'000'000) << name;
    }
}

TEST_F(AgentFolder, leaves_incomplete_markers_and_symbolic_links_untouched) {
    const fs::path folder = agent_workspace_path(data_, "ws-1", "actor-1");
    fs::create_directories(folder);
    // Both markers are there but in the wrong order, so apply_managed_block returns no value and
    // the file stays as it is. The preparation as a whole still succeeds, which prepare() checks.
    const std::string broken = "Min text\n" + END + "\n" + START + "\n";
    test::write_file(folder / "AGENTS.md", broken);
    const fs::path elsewhere = dir_.path() / "shared-claude.md";
    test::write_file(elsewhere, "Delad fil utan markeringar.\n");
    // The linked file has no markers, so following the link would put a block in front of its
    // text. Replacing the link by a regular file would leave that text alone, which is why the
    // link itself is checked too.
    fs::create_symlink(elsewhere, folder / "CLAUDE.md");

    prepare();
    EXPECT_EQ(test::read_file(folder / "AGENTS.md"), broken);
    EXPECT_TRUE(fs::is_symlink(folder / "CLAUDE.md"));
    EXPECT_EQ(test::read_file(elsewhere), "Delad fil utan markeringar.\n");
}

TEST_F(AgentFolder, unreadable_instruction_files_end_the_preparation_with_the_read_error) {
    const fs::path folder = agent_workspace_path(data_, "ws-1", "actor-1");
    fs::create_directories(folder);
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
    test::write_file(folder / "AGENTS.md", "trasig \xff\xfe text");
    auto result = prepare_agent_workspace(data_, "ws-1", "actor-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stream did not contain valid UTF-8");
    EXPECT_FALSE(fs::exists(folder / "CLAUDE.md"));  // the second file is not handled

    fs::remove(folder / "AGENTS.md");
    // A folder with the file's name exists but cannot be read as a file. Unlike a missing file,
    // which counts as empty, this must end in an error; 21 is EISDIR on Linux.
    fs::create_directory(folder / "AGENTS.md");
    result = prepare_agent_workspace(data_, "ws-1", "actor-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
}

TEST_F(AgentFolder, a_folder_that_cannot_be_created_gives_the_system_error) {
    // This path is data_ itself. A regular file there keeps any folder from being created below
    // it.
    test::write_file(data_.parent_path() / "data", "a file where the data folder should be");
    const auto result = prepare_agent_workspace(data_, "ws-1", "actor-1");
    ASSERT_FALSE(result);
    // Only the form of the message is checked, not the error number.
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

// The keys of each object stand in alphabetical order and no line feed follows the last brace. The
// token appears only as a literal ${…} placeholder, so its value is not written to the file.
std::string expected_config(const std::string& upload_url) {
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"zelk-mirt\": {\n"
           "      \"type\": \"http\",\n"
           "      \"url\": \"" +
           zelk_mcp_endpoint_url() +
           "\"\n"
           "    },\n"
           "    \"zelk-vaskor-files\": {\n"
           "      \"headers\": {\n"
           "        \"Authorization\": \"Bearer ${ZELK_VASKOR_FILE_TOKEN}\"\n"
           "      },\n"
           "      \"timeout\": 600000,\n"
           "      \"type\": \"http\",\n"
           "      \"url\": \"" +
           upload_url +
           "\"\n"
           "    }\n"
           "  }\n"
           "}";
}

TEST(ClaudeMcpConfig, claude_runs_get_the_file_with_the_placeholder_and_codex_runs_nothing) {
    test::TempDir dir;
    HeadlessPlatform desktop(dir.path() / "data");
    const auto& data_dir = desktop.platform().data_dir;
    const std::string url = "http://127.0.0.1:40123/mcp";

    const auto codex = write_claude_mcp_config(Provider::Codex, data_dir, url, "ws-1");
    // The result has two layers: the outer one says that the call succeeded, the inner one is
    // empty because a Codex run needs no file. Not even the data folder is created for it.
    ASSERT_TRUE(codex);
    EXPECT_FALSE(*codex);
    EXPECT_FALSE(fs::exists(dir.path() / "data"));

    const auto claude = write_claude_mcp_config(Provider::Claude, data_dir, url, "ws-1");
    ASSERT_TRUE(claude) << claude.error();
    ASSERT_TRUE(*claude);
    EXPECT_EQ(**claude, dir.path() / "data" / "zelk-mcp-ws-1.json");
    const std::string text = test::read_file(**claude);
    EXPECT_EQ(text, expected_config(url));
    // The first place where the name is followed by a closing brace must lie two characters after
    // the first "${", so the dollar sign and the brace were not lost or escaped on the way.
    EXPECT_EQ(text.find("ZELK_VASKOR_FILE_TOKEN}"), text.find("${ZELK_VASKOR_FILE_TOKEN}") + 2);

    // Written again in place at the next start.
    const auto again = write_claude_mcp_config(Provider::Claude, data_dir, "http://127.0.0.1:40999/mcp", "ws-1");
    ASSERT_TRUE(again);
    // Reading through the first path shows that the file name depends on the workspace and not on
    // the port in the address.
    EXPECT_EQ(test::read_file(**claude), expected_config("http://127.0.0.1:40999/mcp"));
}

TEST(ClaudeMcpConfig, without_a_data_folder_the_start_gets_its_error_text) {
    HeadlessPlatform desktop;  // no data folder
    // Both functions get the platform's data_dir as it stands and must return the missing folder
    // as an error, not fall back on another place.
    const auto& data_dir = desktop.platform().data_dir;
    const auto result = write_claude_mcp_config(Provider::Claude, data_dir, "http://127.0.0.1:1/mcp", "ws-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no data folder");
    const auto folder = prepare_agent_workspace(data_dir, "ws-1", "actor-1");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "no data folder");
}

}  // namespace
}  // namespace zelk
