// What the agent programs print for their status, as the provider status reads it: the version
// text of "--version", the server list of "mcp list --json", and the outputs of setup and sign-in
// commands shown to the user. A version reads the same wherever it is compared; only the maker's
// own server entry counts as registered; and every text shown is valid UTF-8 within its length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/command.h"
#include "agent/discovery.h"
#include "base/json.h"
#include "base/utf8.h"
#include "provider/mcp_connection.h"
#include "provider/provider_setup.h"
#include "provider/provider_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // "--version"
    const auto version = zelk::parse_cli_version(text);
    const bool astra = version && *version >= zelk::CliVersion{0, 153, 4};
    if (zelk::check_astra_support(text) != astra || zelk::codex_supports_astra(text) != astra) std::abort();
    if (!version && (zelk::check_minimum_cli_version(zelk::Provider::Claude, text) ||
                     zelk::check_minimum_cli_version(zelk::Provider::Codex, text))) {
        std::abort();
    }
    if (zelk::check_astra_support(std::nullopt)) std::abort();

    // "mcp list --json"
    if (auto parsed = zelk::parse_json(text); parsed && parsed->is_array()) {
        const std::vector<zelk::Json> entries(parsed->begin(), parsed->end());
        if (auto entry = zelk::find_vaskor_mcp_entry(entries)) {
            if (zelk::string_member(*entry, "name") != std::string(zelk::VASKOR_MCP_SERVER_NAME)) std::abort();
            if (zelk::string_member(zelk::member_or_null(*entry, "transport"), "url") !=
                zelk::zelk_mcp_endpoint_url()) {
                std::abort();
            }
        }
    }

    // Outputs shown to the user.
    zelk::CliRunOutput output;
    output.stdout_bytes = text;
    (void)zelk::is_oauth_callback_timeout(output);
    for (const bool on_stderr : {false, true}) {
        if (on_stderr) std::swap(output.stdout_bytes, output.stderr_bytes);
        const std::string excerpt = zelk::command_output_excerpt(output, "fallback");
        if (!zelk::is_valid_utf8(excerpt) || zelk::utf8_count(excerpt) > 1500) std::abort();
    }
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        // The setup runner hands over only lines that are valid UTF-8.
        const std::string_view raw = std::string_view(text).substr(start, end - start);
        const auto line = zelk::is_valid_utf8(raw) ? zelk::clean_setup_line(raw) : std::nullopt;
        if (line && (line->empty() || !zelk::is_valid_utf8(*line) || zelk::utf8_count(*line) > 200 ||
                     zelk::utf8_trim(*line).data() != line->data())) {
            std::abort();
        }
        start = end + 1;
    }
    return 0;
}
