/*
 * Checks the script that is injected into pages at two levels. The text tests look at the raw
 * template and at what build_page_script makes of it: which placeholders and commands it holds,
 * and how inserted values are escaped. The last test writes a built script to a temporary
 * directory and runs it under Node with a harness, passing the same key, version and origin on the
 * command line so that the harness can compare. Without a Node program that test is skipped, and
 * only the text tests judge the script.
 */
#include "shell/page_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/windows.h"
#include "support/test_support.h"
#include "zelk/build_settings.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Letters and digits only, so escaping leaves it unchanged and the tests can search for it
// literally.
constexpr std::string_view kKey = "Kq7ZpW2xLm9RtV4nBc8Y";

// Counts overlapping matches, because each search resumes one character after the last hit: "aa"
// occurs twice in "aaa". The needle must not be empty, since an empty one matches at every
// position.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(PageScript, holds_each_placeholder_once_and_all_twenty_one_commands) {
    const auto script = page_script_template();
    for (auto placeholder :
         {kPageScriptAppVersionPlaceholder, kPageScriptIpcKeyPlaceholder, kPageScriptWebOriginPlaceholder}) {
        // The two counts together prove that the only occurrence is the quoted one. A second,
        // unquoted mention, even in a script comment, would pass the first check and fail the
        // next.
        EXPECT_EQ(count_of(script, std::string("\"") + std::string(placeholder) + "\""), 1u) << placeholder;
        EXPECT_EQ(count_of(script, placeholder), 1u) << placeholder;
    }
    const std::vector<std::string> commands = {"capture_feedback_screenshot",
                                               "keychain_get",
                                               "keychain_set",
                                               "keychain_delete",
                                               "set_dock_badge",
                                               "open_external_url",
                                               "open_native_link",
                                               "local_agent_status",
                                               "local_agent_provider_status",
                                               "local_agent_start",
                                               "local_agent_upload_file",
                                               "local_agent_cancel",
                                               "local_agent_respond_approval",
                                               "local_agent_connect_zelk",
                                               "local_agent_install",
                                               "local_agent_sign_in",
                                               "local_course_proposal_start",
                                               "local_course_proposal_read",
                                               "app_update_restart",
                                               "open_member_preview",
                                               "window_close_answer"};
    for (const auto& command : commands) {
        // The surrounding quotes demand the whole literal, so a longer name that merely contains
        // the command does not count.
        EXPECT_NE(script.find("\"" + command + "\""), std::string_view::npos) << command;
    }
    EXPECT_NE(script.find("zelkVaskorIpc"), std::string_view::npos);
    // The script posts to the handler the window system registers in every webview.
    EXPECT_NE(script.find("handlers." + std::string(PAGE_MESSAGE_HANDLER_NAME)), std::string_view::npos);
}

// The script is written in src/shell/page_script.js and compiled in at build time; what is injected
// must be that file, byte for byte.
TEST(PageScript, the_compiled_in_template_is_the_script_file_byte_for_byte) {
    // Built from the path the compiler saw, so the source tree must still be there when the test
    // runs.
    const auto source = fs::path(__FILE__).parent_path() / ".." / ".." / "src" / "shell" / "page_script.js";
    ASSERT_TRUE(fs::exists(source)) << source;
    const auto text = test::read_file(source);
    // Two empty texts would compare equal, so an empty read must stop the test here.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(page_script_template().size(), text.size());
    // Compared inside EXPECT_TRUE so that a failure prints this short message and not both scripts
    // in full.
    EXPECT_TRUE(page_script_template() == text) << "the compiled-in page script differs from " << source;
}

TEST(PageScript, substitutes_the_version_key_and_origin_as_string_contents) {
    const auto script = build_page_script("1.4.47", kKey);
    EXPECT_EQ(script.find("__ZELK_APP_VERSION__"), std::string::npos);
    EXPECT_EQ(script.find("__ZELK_IPC_KEY__"), std::string::npos);
    EXPECT_EQ(script.find("__ZELK_VASKOR_WEB_ORIGIN__"), std::string::npos);
    EXPECT_NE(script.find("appVersion: \"1.4.47\""), std::string::npos);
    EXPECT_EQ(count_of(script, kKey), 1u);
    // Expects the origin unescaped, which holds as long as the configured value has no character
    // that needs escaping.
    EXPECT_NE(script.find(std::string("\"") + build::VASKOR_WEB_ORIGIN + "\""), std::string::npos);
}

TEST(PageScript, escapes_values_so_they_cannot_leave_their_string_literal) {
    struct Case {
        // The raw value passed in, and below it the exact text expected between the quotes of the
        // script's literal.
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"1.0\"; alert(1); \"", "1.0\\\"; alert(1); \\\""},
        {"a\\b'c", "a\\\\b\\'c"},
        {"line\nbreak\r\t\x01", "line\\nbreak\\r\\t\\u0001"},
        {"sep\xE2\x80\xA8para\xE2\x80\xA9", "sep\\u2028para\\u2029"},
        {"Körning", "Körning"},
    };
    for (const auto& c : cases) {
        const auto script = build_page_script(c.value, kKey);
        EXPECT_NE(script.find("appVersion: \"" + c.written + "\""), std::string::npos) << c.written;
    }
}

// Replacing the placeholders one after another over the whole text could put the key into the
// version string. The key must therefore still appear exactly once.
TEST(PageScript, a_value_holding_a_placeholder_text_is_not_substituted_again) {
    const auto script = build_page_script("__ZELK_IPC_KEY__", kKey);
    EXPECT_NE(script.find("appVersion: \"__ZELK_IPC_KEY__\""), std::string::npos);
    EXPECT_EQ(count_of(script, kKey), 1u);
}

std::optional<fs::path> find_node() {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const auto dir = rest.substr(0, colon);
            // An empty entry, as in "/a::/b", is passed over, so the current directory is not
            // searched.
            if (!dir.empty()) {
                const auto candidate = fs::path(dir) / "node";
                if (::access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
            }
            // The last entry has no colon after it. Without this break, npos + 1 would wrap to 0,
            // nothing would be removed and the loop would never end.
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    // Reached when PATH is unset or none of its entries holds an executable node.
    if (::access("/usr/bin/node", X_OK) == 0) {
        return fs::path("/usr/bin/node");
    }
    return std::nullopt;
}

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so each quote
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The behaviour a page sees (the global, the whitelist, the key's secrecy, Backspace, session
// reloads and the context menu) is checked by running the built script in Node against a fake
// page; see page_script_harness.js.
TEST(PageScript, behaves_as_the_page_expects_in_a_fake_page) {
    const auto node = find_node();
    if (!node) {
        GTEST_SKIP() << "node is not installed; the page script's behaviour was not run";
    }
    test::TempDir dir;
    const auto script_path = dir.path() / "page-script.js";
    test::write_file(script_path, build_page_script("1.4.47", kKey));
    const auto harness = fs::path(__FILE__).parent_path() / "page_script_harness.js";
    ASSERT_TRUE(fs::exists(harness)) << harness;

    // popen hands this line to a shell, hence the quoting of every argument. It captures standard
    // output only, so 2>&1 brings Node's error messages into the same report.
    const std::string command = shell_quote(node->string()) + " " + shell_quote(harness.string()) + " " +
                                shell_quote(script_path.string()) + " " + shell_quote(kKey) + " " +
                                shell_quote("1.4.47") + " " + shell_quote(build::VASKOR_WEB_ORIGIN) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end before pclose, so the harness cannot stall on a full pipe. The buffer has
    // no terminating null, so the length read is what bounds each append.
    while (const auto read = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, read);
    }
    const int status = ::pclose(pipe);
    // Printed before the checks below, so the report is shown even when they fail.
    std::printf("%s", output.c_str());
    // The exit code has meaning only if the process ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the harness found broken checks; its report is above";
}

}  // namespace
}  // namespace zelk
