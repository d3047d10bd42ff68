// The model listing of the agent programs, read from their line protocol (Claude's control
// answer, the Codex app server's pages; the first byte picks the program): for any output the
// conversation ends, and every model it reports has a valid id given once, a printable label
// within its length and only known effort levels.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "provider/provider_models.h"
#include "agent/start_checks.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const int output = ::memfd_create("models-output", MFD_CLOEXEC);
    if (output < 0 || ::ftruncate(output, 0) != 0 || ::pwrite(output, data + 1, size - 1, 0) != ssize_t(size - 1) ||
        ::lseek(output, 0, SEEK_SET) != 0) {
        std::abort();
    }
    const zelk::Provider provider = data[0] % 2 == 0 ? zelk::Provider::Claude : zelk::Provider::Codex;
    // The program's input takes the requests and drops them.
    zelk::UniqueFd input(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    zelk::UniqueFd reader(::fcntl(output, F_DUPFD_CLOEXEC, 0));
    const auto models = zelk::probe_agent_models(std::move(input), std::move(reader), provider);
    if (!models) return 0;

    static const std::set<std::string> EFFORTS = {"low", "medium", "high", "xhigh", "max", "ultra"};
    std::set<std::string> ids;
    for (const zelk::AgentModel& model : *models) {
        if (!zelk::is_valid_model_id(model.id) || !ids.insert(model.id).second) std::abort();
        if (!zelk::is_valid_utf8(model.label) || zelk::utf8_count(model.label) > zelk::MODEL_LABEL_MAX_CHARS)
            std::abort();
        std::size_t at = 0;
        while (at < model.label.size()) {
            const char32_t c = zelk::utf8_decode_next(model.label, at);
            if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) std::abort();
        }
        for (const std::string& effort : model.efforts) {
            if (EFFORTS.count(effort) == 0) std::abort();
        }
    }
    return 0;
}
