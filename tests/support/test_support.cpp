#include "support/test_support.h"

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

std::filesystem::path test_data(const std::string& name) {
    return std::filesystem::path(ZELK_TEST_DATA_DIR) / name;
}

std::filesystem::path test_fake(const std::string& name) {
    return std::filesystem::path(ZELK_TEST_FAKES_DIR) / name;
}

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

}  // namespace zelk::test
