#include "support/test_support.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

namespace zelk::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::filesystem::path test_data(const std::string& name) { return std::filesystem::path(ZELK_TEST_DATA_DIR) / name; }

std::filesystem::path test_fake(const std::string& name) { return std::filesystem::path(ZELK_TEST_FAKES_DIR) / name; }

std::string case_name(std::string_view text) {
    std::string name;
    bool gap = false;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !name.empty()) name += '_';
        gap = false;
        name += c;
    }
    return name;
}

std::string setsid_leftover_script(const std::filesystem::path& folder) {
    std::string quoted = "'";
    for (const char c : folder.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return "F=" + quoted + "\n" +
           "/bin/sh -c 'trap \"\" HUP; /usr/bin/setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 & "
           "echo $! > \"$0/leftover.part\" && /bin/mv \"$0/leftover.part\" \"$0/leftover\"; exec /bin/sleep 300' "
           "\"$F\" </dev/null >/dev/null 2>&1 &\n"
           "echo $! > \"$F/helper\"\n"
           "while [ ! -e \"$F/leftover\" ]; do /bin/sleep 0.01; done\n";
}

std::vector<int> leftover_pids(const std::filesystem::path& folder) {
    return {std::stoi(read_file(folder / "helper")), std::stoi(read_file(folder / "leftover"))};
}

bool leftover_gone(int pid) {
    if (wait_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) return true;
    ::kill(pid, SIGKILL);
    return false;
}

}  // namespace zelk::test
