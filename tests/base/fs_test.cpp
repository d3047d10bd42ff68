/*
 * Checks the atomic file write and the removal of temporary files left by writes that were cut
 * off. Each test has a temporary folder of its own, so counting the entries shows whether a write
 * left anything beside its target. Targets are read back after writes that succeed, fail or
 * compete, and must hold the whole content of a single write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "base/fs.h"
#include "support/test_support.h"

namespace zelk {
namespace {

TEST(AtomicWrite, replaces_the_target_whole_and_leaves_no_temporary_file) {
    test::TempDir dir;
    const auto target = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    ASSERT_TRUE(write_file_atomic(target, "new content"));
    EXPECT_EQ(test::read_file(target), "new content");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits. Without a mode argument the file is readable and writable
    // by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The empty braces make the end iterator, so this counts the entries: the target alone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, a_failed_write_leaves_the_old_file_whole) {
    test::TempDir dir;
    const auto target = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    // The rename cannot replace a non-empty folder: the write fails after the temporary file was written.
    const auto blocked = dir.path() / "blocked";
    std::filesystem::create_directories(blocked / "inside");
    auto result = write_file_atomic(blocked, "x");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("(os error "), std::string::npos);
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no temporary left
    // A missing parent folder is an error; the write does not create it.
    EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "f", "x"));
}

TEST(AtomicWrite, the_mode_can_be_left_to_the_umask) {
    test::TempDir dir;
    const auto target = dir.path() / "threads.json";
    const mode_t old_umask = ::umask(027);
    // The result is kept and checked only after the umask is restored: the umask belongs to the
    // whole process, and a failing ASSERT here would leave the test with it changed. The expected
    // mode is 0666 without the bits of 027, which gives 0640.
    const auto written = write_file_atomic(target, "x", 0666, Umask::Applied);
    ::umask(old_umask);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// What a write killed half-way leaves is removed at the next start; nothing else is touched.
TEST(AtomicWrite, stale_temporary_files_of_a_target_are_removed) {
    test::TempDir dir;
    const auto target = dir.path() / "threads.json";
    ASSERT_TRUE(write_file_atomic(target, "kept"));
    // A temporary name is a dot, the target's name, a dot, sixteen lowercase hex digits and
    // ".tmp". Each name in the second list breaks one part of this.
    const std::vector<std::string> stale = {".threads.json.0123456789abcdef.tmp", ".threads.json.ffffffffffffffff.tmp"};
    const std::vector<std::string> others = {
        ".threads.json.0123456789ABCDEF.tmp",  // not a name this program makes
        ".threads.json.0123456789abcde.tmp",   // one digit short
        ".other.json.0123456789abcdef.tmp",    // another target's
        "threads.json.0123456789abcdef.tmp",   // no leading dot
    };
    for (const auto& name : stale) test::write_file(dir.path() / name, "half");
    for (const auto& name : others) test::write_file(dir.path() / name, "other");
    remove_stale_temp_files(target);
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_EQ(test::read_file(target), "kept");
    remove_stale_temp_files(dir.path() / "missing" / "f");  // a missing folder is no error
}

TEST(AtomicWrite, concurrent_writers_never_mix_their_content) {
    test::TempDir dir;
    const auto target = dir.path() / "shared.json";
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            // Each writer fills its body with one letter, from 'a' to 'h', so mixed content would
            // show as a second letter.
            const std::string body(4096, static_cast<char>('a' + i));
            // All 160 writes must succeed, so the writers may not get in the way of each other's
            // temporary files.
            for (int n = 0; n < 20; ++n) EXPECT_TRUE(write_file_atomic(target, body));
        });
    }
    for (auto& t : writers) t.join();
    const std::string final_body = test::read_file(target);
    ASSERT_EQ(final_body.size(), 4096u);
    // Any writer may have come last, so the test does not ask which letter won, only that there is
    // no other.
    EXPECT_EQ(final_body.find_first_not_of(final_body[0]), std::string::npos);
}

}  // namespace
}  // namespace zelk
