/*
 * Tests the consent a provider's program needs before it starts on this computer.
 * approve_native_start looks for an earlier consent in two places, the start contexts held in the
 * process's memory and the program keys saved in native-start-approvals.json, and asks in a dialog
 * when neither has one. The start tests put a Desk over a data folder, set the dialog's answer
 * before the call, then check the number of questions and the exact bytes of the file. Two Desks
 * over one folder play a relaunch: they share the file but not the memory. The last tests call the
 * functions that read and save the file directly.
 */
#include "agent/native_trust.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/start_checks.h"
#include "platform/headless/headless.h"
#include "support/agent_context.h"
#include "support/recording_page_events.h"
#include "services/locale_prompts.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::string CLAUDE_KEY = executable_approval_key("claude", "/usr/bin/claude");
const std::string CODEX_KEY = executable_approval_key("codex", "/opt/codex/bin/codex");

// The agent context on the headless desktop whose data folder is `data_dir`; this thread plays
// the main thread, so questions run their dialog directly.
struct Desk {
    // agent is made from desktop and events, so both must be declared before it: members are
    // constructed in the order of declaration and destroyed in reverse.
    HeadlessPlatform desktop;
    test::RecordingPageEvents events;
    AgentContext agent;
    // The folder is a Result so that a test can pass a failure and play a computer without a data
    // folder.
    explicit Desk(Result<std::filesystem::path> data_dir, std::vector<std::string> languages = {"en-US"})
        : desktop(std::move(data_dir)), agent(test::make_agent_context(desktop, events)) {
        desktop.loop.adopt_current_thread();
        desktop.desktop.set_preferred_languages(std::move(languages));
    }
    // Counts over the whole life of this Desk, so a test that expects a second question compares
    // with 2.
    std::size_t questions() const { return desktop.dialogs.prompts().size(); }
};

// The third field is the label shown in the question. Without one the question names the workspace
// id instead, as “ws-1” in the first test.
StartApprovalContext claude_context(std::string workspace = "ws-1", std::string path = "/usr/bin/claude") {
    return StartApprovalContext{Provider::Claude, std::move(workspace), std::nullopt, std::move(path)};
}

// Passes two different keys. The start key is built from provider, workspace and actor, the
// program key from provider and path. Another workspace therefore gives a new start context for
// the same program, while another path gives a program that has not been allowed yet.
Status approve_claude(Desk& d, const std::string& workspace = "ws-1", const std::string& path = "/usr/bin/claude") {
    return approve_native_start(d.agent, start_approval_key("claude", workspace, std::string("actor-1")),
                                executable_approval_key("claude", path), claude_context(workspace, path));
}

std::filesystem::path approvals_file(const TempDir& dir) { return dir.path() / "native-start-approvals.json"; }

// ---- the question and what a consent leaves behind ----------------------------------------------

TEST(ApproveNativeStart, first_start_asks_once_and_allow_writes_the_program_key) {
    TempDir dir;
    Desk d(dir.path());
    // The dialog runs inside approve_native_start on this thread, so its answer must be waiting
    // before the call.
    d.desktop.dialogs.queue_prompt_answer(true);
    ASSERT_TRUE(approve_claude(d));

    ASSERT_EQ(d.questions(), 1u);
    const auto shown = d.desktop.dialogs.prompts()[0];
    EXPECT_EQ(shown.message, "Start Claude Code in Zelk Vaskor?");
    EXPECT_EQ(
        shown.informative,
        "Claude Code on this computer (/usr/bin/claude) will work in Zelk with your Zelk account, starting in the "
        "workspace “ws-1”. You are asked this once.\n\nWhen Claude Code wants to run a command or change "
        "files that need your approval, Zelk Vaskor asks here.");
    EXPECT_EQ(shown.accept_title, "Allow");
    EXPECT_EQ(shown.deny_title, "Deny");
    EXPECT_FALSE(shown.deny_is_default);  // Return allows, Escape denies

    // The whole text is compared, so the order of the keys, the indentation and the missing final
    // line feed are part of the expectation.
    EXPECT_EQ(read_file(approvals_file(dir)),
              "{\n  \"starts\": [\n    \"claude\\u0000/usr/bin/claude\"\n  ],\n  \"version\": 1\n}");
    // Only the target remains in the folder: no temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ApproveNativeStart, swedish_question_shows_the_label_shortened_to_eighty_characters) {
    TempDir dir;
    Desk d(dir.path(), {"sv-SE"});
    d.desktop.dialogs.queue_prompt_answer(true);
    // 100 characters are more than the question shows of a label: it keeps 80, adds an ellipsis
    // and states the full length of 100.
    StartApprovalContext context{Provider::Codex, "ws-1", std::string(100, 'L'), "/opt/codex/bin/codex"};
    // The actor is optional in a start key; this one is built without it.
    ASSERT_TRUE(approve_native_start(d.agent, start_approval_key("codex", "ws-1", std::nullopt), CODEX_KEY, context));
    ASSERT_EQ(d.questions(), 1u);
    const auto shown = d.desktop.dialogs.prompts()[0];
    EXPECT_EQ(shown.message, "Starta Codex i Zelk Vaskor?");
    EXPECT_EQ(shown.informative,
              "Codex på den här datorn (/opt/codex/bin/codex) får arbeta i Zelk med ditt Zelk-konto, först i "
              "workspace “" +
                  std::string(80, 'L') +
                  "…\n\n(Förkortat. Hela texten är 100 tecken.)”. Du får den här frågan en gång.\n\nNär Codex vill "
                  "köra ett kommando eller ändra filer som kräver ditt godkännande frågar Zelk Vaskor här.");
    EXPECT_EQ(shown.accept_title, "Tillåt");
    EXPECT_EQ(shown.deny_title, "Neka");
    EXPECT_FALSE(shown.deny_is_default);
}

TEST(ApproveNativeStart, the_same_start_context_is_not_asked_again_nor_touches_the_file) {
    TempDir dir;
    Desk d(dir.path());
    d.desktop.dialogs.queue_prompt_answer(true);
    ASSERT_TRUE(approve_claude(d));
    // A damaged file would be rewritten on any consent that went through the file; this one is not.
    write_file(approvals_file(dir), "not json");
    // No answer is queued here. The start key from the first call is found in memory, which is
    // enough even though the file no longer lists the program.
    EXPECT_TRUE(approve_claude(d));
    EXPECT_EQ(d.questions(), 1u);
    EXPECT_EQ(read_file(approvals_file(dir)), "not json");
}

TEST(ApproveNativeStart, a_remembered_program_starts_in_another_workspace_and_after_a_relaunch_unasked) {
    TempDir dir;
    {
        // This Desk and its approvals in memory end with the block, so the next one can know of
        // the consent only through the file.
        Desk first(dir.path());
        first.desktop.dialogs.queue_prompt_answer(true);
        ASSERT_TRUE(approve_claude(first, "ws-1"));
        // The start key is new but the program key is already saved, and that alone allows the
        // start.
        EXPECT_TRUE(approve_claude(first, "ws-2"));
        EXPECT_EQ(first.questions(), 1u);
    }
    // Kept to check that a start allowed by the file leaves its bytes as they were.
    const std::string written = read_file(approvals_file(dir));
    Desk relaunched(dir.path());
    EXPECT_TRUE(approve_claude(relaunched, "ws-1"));
    EXPECT_EQ(relaunched.questions(), 0u);
    EXPECT_EQ(read_file(approvals_file(dir)), written);
    // The start context entered the process's approvals: it holds even once the file is gone.
    std::filesystem::remove(approvals_file(dir));
    EXPECT_TRUE(approve_claude(relaunched, "ws-1"));
    EXPECT_EQ(relaunched.questions(), 0u);
}

TEST(ApproveNativeStart, a_new_program_path_is_asked_and_replaces_the_old_entry_of_its_provider_only) {
    TempDir dir;
    // Both providers have an entry, so the test can tell replacing one provider's entry from
    // clearing the list.
    write_file(approvals_file(dir),
               dump_pretty(Json{{"version", 1}, {"starts", Json::array({CLAUDE_KEY, CODEX_KEY})}}));
    Desk d(dir.path());
    d.desktop.dialogs.queue_prompt_answer(true);
    // The provider is known but the path differs, so the saved key does not match and the question
    // comes up. Saving the new key then removes the old claude key and leaves the codex key in
    // place.
    ASSERT_TRUE(approve_claude(d, "ws-1", "/home/u/.local/bin/claude"));
    EXPECT_EQ(d.questions(), 1u);
    EXPECT_EQ(read_file(approvals_file(dir)),
              "{\n  \"starts\": [\n    \"claude\\u0000/home/u/.local/bin/claude\",\n"
              "    \"codex\\u0000/opt/codex/bin/codex\"\n  ],\n  \"version\": 1\n}");
}

TEST(ApproveNativeStart, deny_and_busy_answer_their_texts_and_leave_nothing_remembered) {
    struct Case {
        std::vector<std::string> languages;
        // True when another dialog is open during the start, false when the user denies the
        // start's own question.
        bool busy;
        std::string text;
    };
    const Case cases[] = {
        {{"en-US"}, false, "The start was denied in the dialog window. Nothing was started."},
        {{"sv-SE"}, false, "Starten nekades i dialogfönstret. Ingen körning har startats."},
        {{"en-US"}, true, "Another approval is already waiting in a dialog window. Answer it first."},
        {{"sv-SE"}, true, "Ett annat godkännande väntar redan i ett dialogfönster. Svara på det först."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The file is valid but lists only codex, so claude still needs a question, and an entry
        // left behind by the refused start would show up in the bytes.
        const std::string before = dump_pretty(Json{{"version", 1}, {"starts", Json::array({CODEX_KEY})}});
        write_file(approvals_file(dir), before);
        Desk d(dir.path(), c.languages);
        Status answer;
        if (c.busy) {
            // Another question is open while this start needs one.
            d.desktop.dialogs.set_prompt_responder([&](const TwoButtonPrompt&) {
                // Runs while the outer dialog is open, so this start finds a question already
                // waiting and fails at once instead of showing its own. The true returned below
                // answers the outer question, which is why that one ends in Accept.
                answer = approve_claude(d);
                return true;
            });
            EXPECT_EQ(show_native_prompt(d.agent.prompts, NativePrompt{"annan", "fråga", "Ja", "Nej", false}),
                      PromptAnswer::Accept);
            // Without the responder the last start of the case takes its answer from the queue
            // again.
            d.desktop.dialogs.set_prompt_responder(nullptr);
        } else {
            d.desktop.dialogs.queue_prompt_answer(false);
            answer = approve_claude(d);
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(d.questions(), 1u);  // a busy start never showed its own question
        EXPECT_EQ(read_file(approvals_file(dir)), before);
        // The next start of the same context asks again.
        d.desktop.dialogs.queue_prompt_answer(true);
        EXPECT_TRUE(approve_claude(d));
        EXPECT_EQ(d.questions(), 2u);
    }
}

TEST(ApproveNativeStart, without_a_data_folder_asks_and_remembers_the_consent_in_memory_only) {
    // The failed Result stands in for the folder's path, so there is no file to read a consent
    // from or save one to.
    Desk d(fail("no home folder"));
    d.desktop.dialogs.queue_prompt_answer(true);
    ASSERT_TRUE(approve_claude(d, "ws-1"));
    // Allowed by the start key in memory; no second answer is queued.
    EXPECT_TRUE(approve_claude(d, "ws-1"));
    EXPECT_EQ(d.questions(), 1u);
    // Nothing was saved for the program, so another workspace asks.
    d.desktop.dialogs.queue_prompt_answer(true);
    EXPECT_TRUE(approve_claude(d, "ws-2"));
    EXPECT_EQ(d.questions(), 2u);
}

TEST(ApproveNativeStart, a_damaged_or_other_version_file_is_asked_and_rewritten_with_only_the_new_entry) {
    // The first content lists the very program that is started, so only its version 2 keeps the
    // entry from counting. The other two are JSON that breaks off and an empty file.
    for (const std::string& content :
         {std::string("{\"version\":2,\"starts\":[\"") + "claude\\u0000/usr/bin/claude\"]}",
          std::string("{\"starts\":"), std::string("")}) {
        TempDir dir;
        write_file(approvals_file(dir), content);
        Desk d(dir.path());
        d.desktop.dialogs.queue_prompt_answer(true);
        ASSERT_TRUE(approve_claude(d));
        EXPECT_EQ(d.questions(), 1u) << content;
        EXPECT_EQ(read_file(approvals_file(dir)),
                  "{\n  \"starts\": [\n    \"claude\\u0000/usr/bin/claude\"\n  ],\n  \"version\": 1\n}");
    }
}

TEST(ApproveNativeStart, creates_a_missing_data_folder_and_a_folder_that_cannot_be_made_still_consents) {
    TempDir dir;
    {
        // Neither a nor b exists yet, so saving has to create both levels.
        Desk d(dir.path() / "a" / "b");
        d.desktop.dialogs.queue_prompt_answer(true);
        ASSERT_TRUE(approve_claude(d));
        EXPECT_EQ(read_start_approvals(dir.path() / "a" / "b" / "native-start-approvals.json"),
                  std::set<std::string>{CLAUDE_KEY});
    }
    write_file(dir.path() / "plain-file", "x");
    // A regular file cannot contain a folder, so creating data below it fails and nothing can be
    // saved. The consent still holds in memory, and the second start of the same context passes
    // without a question.
    Desk blocked(dir.path() / "plain-file" / "data");
    blocked.desktop.dialogs.queue_prompt_answer(true);
    EXPECT_TRUE(approve_claude(blocked));
    EXPECT_TRUE(approve_claude(blocked));
    EXPECT_EQ(blocked.questions(), 1u);
}

// ---- the file ------------------------------------------------------------------------------------

TEST(ReadStartApprovals, counts_anything_but_a_version_one_object_with_a_starts_array_as_empty) {
    TempDir dir;
    const auto path = approvals_file(dir);
    EXPECT_TRUE(read_start_approvals(path).empty());  // missing
    // The version must be the integer 1: the string "1" and the number 1.0 count as other
    // versions. Where the version is right, starts must be an array, not a string, an object or
    // absent.
    const char* empty_cases[] = {
        "",
        "garbage",
        "[]",
        "{\"starts\":[\"a\"]}",
        "{\"version\":2,\"starts\":[\"a\"]}",
        "{\"version\":\"1\",\"starts\":[\"a\"]}",
        "{\"version\":1.0,\"starts\":[\"a\"]}",
        "{\"version\":1}",
        "{\"version\":1,\"starts\":\"a\"}",
        "{\"version\":1,\"starts\":{\"a\":1}}",
    };
    for (const char* content : empty_cases) {
        write_file(path, content);
        EXPECT_TRUE(read_start_approvals(path).empty()) << content;
    }
    // The keys come back as a set, so the repeated b counts once and the order in the file is
    // lost.
    write_file(path, "{\"version\":1,\"starts\":[\"b\",\"a\",\"b\"]}");
    EXPECT_EQ(read_start_approvals(path), (std::set<std::string>{"a", "b"}));
}

TEST(ReadStartApprovals, takes_the_first_32_strings_and_skips_other_elements) {
    TempDir dir;
    Json starts = Json::array();
    starts.push_back(7);
    // Gives p100 to p139; three digits throughout make byte order equal the order of writing. The
    // NUL is added as a string of its own because it would end a plain literal.
    for (int i = 0; i < 40; ++i) starts.push_back("p" + std::to_string(100 + i) + std::string(1, '\0') + "/bin/x");
    starts.push_back(nullptr);
    write_file(approvals_file(dir), dump_compact(Json{{"version", 1}, {"starts", starts}}));
    const auto keys = read_start_approvals(approvals_file(dir));
    ASSERT_EQ(keys.size(), 32u);
    // Index 0 is the number 7, which is skipped without using one of the 32 places. The strings
    // taken are therefore starts[1], p100, to starts[32], p131.
    EXPECT_EQ(*keys.begin(), starts[1].get<std::string>());
    EXPECT_EQ(*keys.rbegin(), starts[32].get<std::string>());
}

TEST(RememberApprovedProgram, keeps_the_31_lowest_other_entries_in_byte_order_plus_the_new_one) {
    TempDir dir;
    const auto path = approvals_file(dir);
    // Forty providers, written in descending order; only the first 32 strings are read at all.
    Json starts = Json::array();
    // Counts from p49 down to p10, two digits each, so that byte order and numeric order agree.
    for (int i = 39; i >= 0; --i) starts.push_back(executable_approval_key("p" + std::to_string(10 + i), "/x"));
    write_file(path, dump_pretty(Json{{"version", 1}, {"starts", starts}}));
    // Read: p49 down to p18. Kept: the 31 lowest of those, p18 to p48; p49 is dropped.
    ASSERT_TRUE(remember_approved_program(path, executable_approval_key("claude", "/usr/bin/claude")));
    std::vector<std::string> expected;
    // claude sorts before the p keys, so the new entry comes first, followed by the 31 that were
    // kept.
    expected.push_back(executable_approval_key("claude", "/usr/bin/claude"));
    for (int i = 18; i <= 48; ++i) expected.push_back(executable_approval_key("p" + std::to_string(i), "/x"));
    const auto written = parse_json(read_file(path));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["starts"].get<std::vector<std::string>>(), expected);
    // 31 kept entries and the new one make 32, exactly as many as the reader takes, so a saved
    // entry is not lost at the next read.
    EXPECT_EQ(read_start_approvals(path).size(), 32u);
}

TEST(RememberApprovedProgram, drops_every_entry_of_the_same_provider_and_orders_by_unsigned_bytes) {
    TempDir dir;
    const auto path = approvals_file(dir);
    // Compared as signed chars, the bytes C3 and A5 would be negative and sort before claude. As
    // unsigned bytes they sort after codex, which is the order expected below.
    const std::string high = executable_approval_key("\xC3\xA5tta", "/x");  // "åtta": bytes above ASCII
    // The bare "claude" has no NUL but still counts as that provider, so three entries are dropped
    // and only codex and the one above ASCII remain.
    write_file(
        path, dump_pretty(Json{{"version", 1},
                               {"starts", Json::array({executable_approval_key("claude", "/a"), high,
                                                       executable_approval_key("claude", "/b"), "claude", "codex"})}}));
    ASSERT_TRUE(remember_approved_program(path, executable_approval_key("claude", "/c")));
    EXPECT_EQ(read_file(path), "{\n  \"starts\": [\n    \"claude\\u0000/c\",\n    \"codex\",\n    \"" +
                                   std::string("\xC3\xA5tta") + "\\u0000/x\"\n  ],\n  \"version\": 1\n}");
    // The provider is the text before the first NUL, or the whole key when there is none. A key
    // that begins with NUL has an empty provider.
    EXPECT_EQ(approval_key_provider("claude"), "claude");
    EXPECT_EQ(approval_key_provider(CLAUDE_KEY), "claude");
    // The length is given because the leading NUL would otherwise make this an empty string.
    EXPECT_EQ(approval_key_provider(std::string("\0x", 2)), "");
}

TEST(RememberApprovedProgram, concurrent_saves_keep_every_entry_and_leave_no_temporary_files) {
    TempDir dir;
    const auto path = approvals_file(dir);
    // Fewer than the 32 entries the file keeps, and each writer has its own provider, so neither
    // the limit nor the replacing of entries may remove one.
    constexpr int WRITERS = 16;
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i) {
        // i is captured by value because the loop goes on changing it. Each save reads the list,
        // adds its key and writes the list back, so saves that overlapped would lose each other's
        // entries.
        writers.emplace_back([&, i] {
            EXPECT_TRUE(remember_approved_program(path, executable_approval_key("p" + std::to_string(i), "/bin/p")));
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(read_start_approvals(path).size(), static_cast<std::size_t>(WRITERS));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "native-start-approvals.json");
    }
}

}  // namespace
}  // namespace zelk
