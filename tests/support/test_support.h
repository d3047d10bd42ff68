// Helpers shared by the unit tests.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::test {

// A fresh folder under the system's temporary folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Path of a file in tests/data.
std::filesystem::path test_data(const std::string& name);

}  // namespace zelk::test
