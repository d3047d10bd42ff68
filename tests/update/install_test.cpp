#include <sys/stat.h>

#include <gtest/gtest.h>

#include "update/install.h"
#include "update_fixture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

const SemVer RUNNING = *parse_semver("1.4.47");

struct Install : testing::Test {
    test::TempDir dir;
    fs::path prefix = dir.path() / "prefix";
    fs::path installed = test::make_installed_folder(prefix);
    std::map<std::string, std::string> before = test::snapshot(prefix);

    std::string archive(const Json& entries, bool plain = false) {
        const fs::path file = dir.path() / "update.tar.gz";
        test::make_tar(file, entries, plain);
        return test::read_file(file);
    }
    // The installed application is exactly as it was, and nothing was left beside it.
    void expect_unchanged() {
        EXPECT_EQ(test::snapshot(prefix), before);
    }
};

TEST_F(Install, swaps_in_the_new_folder_in_one_step_and_the_link_runs_the_new_program) {
    for (SwapMethod method : {SwapMethod::Exchange, SwapMethod::RenameWithRollback}) {
        const std::string version = method == SwapMethod::Exchange ? "1.5.0" : "1.5.1";
        ASSERT_TRUE(install_update_archive(archive(test::app_entries(version)), installed, RUNNING, method));
        EXPECT_EQ(test::read_file(installed / "version"), version + "\n");
        EXPECT_EQ(test::read_file(prefix / "bin" / "zelk-vaskor"), "#!/bin/sh\necho new\n");
        EXPECT_EQ(test::read_file(installed / "share" / "notes.txt"), "notes of " + version);
        struct stat info {};
        ASSERT_EQ(::stat((installed / "zelk-vaskor").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(installed.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        // The old folder is gone; only the application folder is left in lib.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(prefix / "lib")) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"zelk-vaskor"});
    }
}

struct UnsafeCase {
    std::string name;
    Json entry;
    std::string error;
};

class UnsafeArchive : public Install, public testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeArchive, is_refused_with_nothing_changed) {
    Json entries = test::app_entries("1.5.0");
    Json entry = GetParam().entry;
    // Absolute paths point into this test's own folder.
    if (entry["name"].get<std::string>().starts_with("/")) entry["name"] = (dir.path() / "escaped").string();
    entries.push_back(entry);
    const Status outcome = install_update_archive(archive(entries), installed, RUNNING);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(GetParam().error)) << outcome.error();
    expect_unchanged();
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(prefix / "escaped"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnsafeArchive,
    testing::ValuesIn(std::vector<UnsafeCase>{
        {"dot dot", {{"name", "../escaped"}, {"content", "x"}},
         "the update archive holds a path that leaves its folder: ../escaped"},
        {"dot dot inside", {{"name", "share/../../escaped"}, {"content", "x"}},
         "the update archive holds a path that leaves its folder"},
        {"absolute path", {{"name", "/escaped"}, {"content", "x"}}, "the update archive holds an absolute path"},
        {"symlink leaving the folder", {{"name", "./etc"}, {"type", "symlink"}, {"target", "/etc"}},
         "the update archive holds a symbolic link: ./etc"},
        {"symlink inside the folder", {{"name", "./run"}, {"type", "symlink"}, {"target", "zelk-vaskor"}},
         "the update archive holds a symbolic link"},
        {"hard link", {{"name", "./passwd"}, {"type", "hardlink"}, {"target", "/etc/passwd"}},
         "the update archive holds a hard link: ./passwd"},
        {"device node", {{"name", "./null"}, {"type", "chardev"}}, "the update archive holds a character device: ./null"},
        {"named pipe", {{"name", "./pipe"}, {"type", "fifo"}}, "the update archive holds a named pipe"},
        {"setuid file", {{"name", "./helper"}, {"content", "x"}, {"mode", "4755"}},
         "the update archive holds a setuid or setgid entry: ./helper"},
        {"setgid folder", {{"name", "./shared"}, {"type", "dir"}, {"mode", "2775"}},
         "the update archive holds a setuid or setgid entry"},
    }),
    test::CaseName{});

TEST_F(Install, refuses_an_application_that_is_not_newer_or_not_whole) {
    auto without = [](Json entries, const std::string& name) {
        Json kept = Json::array();
        for (auto& entry : entries) {
            if (entry["name"] != name) kept.push_back(entry);
        }
        return kept;
    };
    struct Case {
        const char* name;
        Json entries;
        std::string error;
    } cases[] = {
        {"same version", test::app_entries("1.4.47"),
         "the update archive holds version 1.4.47, which is not newer than 1.4.47"},
        {"older version", test::app_entries("1.4.9"), "the update archive holds version 1.4.9, which is not newer"},
        {"pre-release of the running version", test::app_entries("1.4.47-rc.1"), "the update archive holds version"},
        {"no version file", without(test::app_entries("1.5.0"), "./version"), "the update archive holds no version file"},
        {"no program", without(test::app_entries("1.5.0"), "./zelk-vaskor"),
         "the update archive holds no program zelk-vaskor"},
        {"version not semantic", test::app_entries("1.5"), "the update archive's version \"1.5\" is not a semantic version"},
    };
    for (const auto& c : cases) {
        const Status outcome = install_update_archive(archive(c.entries), installed, RUNNING);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
        expect_unchanged();
    }
    // A newer pre-release is newer.
    EXPECT_TRUE(install_update_archive(archive(test::app_entries("1.5.0-beta.2")), installed, RUNNING));
}

TEST_F(Install, refuses_what_is_not_a_gzip_compressed_tar) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"plain tar", archive(test::app_entries("1.5.0"), true), "the update archive is not gzip-compressed"},
        {"not an archive", "just some text that is no archive at all", "the update archive could not be opened"},
        {"empty archive", archive(Json::array()), "the update archive is empty"},
    };
    for (const auto& c : cases) {
        const Status outcome = install_update_archive(c.bytes, installed, RUNNING);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
        expect_unchanged();
    }
}

TEST_F(Install, a_folder_that_cannot_be_written_fails_before_anything_is_written) {
    const std::string bytes = archive(test::app_entries("1.5.0"));
    for (const fs::path& locked : {prefix / "lib", installed}) {
        ASSERT_TRUE(test::make_read_only(locked)) << "no way to make a folder read-only for this user";
        const Status outcome = install_update_archive(bytes, installed, RUNNING);
        test::undo_read_only(locked);
        ASSERT_FALSE(outcome) << locked;
        EXPECT_TRUE(outcome.error().starts_with("the application folder " + locked.string() + " cannot be written"))
            << outcome.error();
        expect_unchanged();
    }
}

TEST_F(Install, a_failed_second_rename_puts_the_installed_folder_back) {
    const Status outcome = swap_folders(installed, prefix / "lib" / "missing", SwapMethod::RenameWithRollback);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("the application folder could not be replaced")) << outcome.error();
    expect_unchanged();
}

}  // namespace
}  // namespace zelk
