/*
 * Exercises the install of an update archive over an installed application: the checks on its
 * contents, the swap of the folders and the repair after an install that was cut short. Each test
 * starts with a fresh application folder under a temporary prefix and a snapshot of that prefix.
 * Archives are built from Json entries, read back as bytes and passed to install_update_archive; a
 * refusal is judged by its error text and by comparing the prefix with the snapshot. A case that
 * does install must therefore come after the refused ones. The kill test forks a child, kills it
 * at a chosen step, then follows the launcher link as a start would.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update/install.h"
#include "update_fixture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The version every install here is measured against. It stays 1.4.47 even after a test has
// installed something newer, so a second install in the same test is still compared with 1.4.47.
const SemVer RUNNING = *parse_semver("1.4.47");

// The members initialise in the order they are declared, and each needs the one above: the prefix
// lies in the temporary folder, the application is made in the prefix, and only then is the
// snapshot taken. Moving `before` up would record a prefix without the application.
struct Install : testing::Test {
    test::TempDir dir;
    fs::path prefix = dir.path() / "prefix";
    fs::path installed = test::make_installed_folder(prefix);
    std::map<std::string, std::string> before = test::snapshot(prefix);

    // Writes to the same path on each call, so only the returned bytes stay valid once another
    // archive is built. The file lies beside the prefix, not in it, and so never shows up in the
    // snapshot.
    std::string archive(const Json& entries, bool plain = false) {
        const fs::path file = dir.path() / "update.tar.gz";
        test::make_tar(file, entries, plain);
        return test::read_file(file);
    }
    // `offered` is dereferenced straight after parsing, so it has to be a valid semantic version.
    // A malformed version can only be tested through the archive's own version file.
    Result<std::string> install(const std::string& bytes, const std::string& offered = "1.5.0",
                                const UpdateInstallOptions& options = {}) {
        return install_update_archive(bytes, installed, RUNNING, *parse_semver(offered), options);
    }
    // The installed application is exactly as it was, and nothing was left beside it.
    void expect_unchanged() { EXPECT_EQ(test::snapshot(prefix), before); }
};

// The mask 07777 keeps the setuid, setgid and sticky bits, so a comparison with 0755 also fails
// when one of those is set. stat follows links. When it fails, the test is marked as failed and
// the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort. Names that start with a dot are
// included, which is what lets the tests notice staging folders left behind.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Install, swaps_in_the_new_folder_and_the_link_runs_the_new_program) {
    // The second round installs over the result of the first: 1.4.47 becomes 1.5.0 by exchange,
    // then 1.5.0 becomes 1.5.1 by renames. The different version numbers prove that the second
    // swap really took place.
    for (SwapMethod method : {SwapMethod::Exchange, SwapMethod::RenameWithRollback}) {
        const std::string version = method == SwapMethod::Exchange ? "1.5.0" : "1.5.1";
        UpdateInstallOptions options;
        options.swap = method;
        EXPECT_EQ(install(archive(test::app_entries(version)), version, options), version);
        EXPECT_EQ(test::read_file(installed / "version"), version + "\n");
        EXPECT_EQ(test::read_file(prefix / "bin" / "zelk-vaskor"), "#!/bin/sh\necho new\n");
        // Compares the text of the link, not just where it leads. The rename method points the
        // link elsewhere during the swap, so it must end up with the same relative target as
        // before.
        EXPECT_EQ(fs::read_symlink(prefix / "bin" / "zelk-vaskor"), "../lib/zelk-vaskor/zelk-vaskor");
        EXPECT_EQ(test::read_file(installed / "share" / "notes.txt"), "notes of " + version);
        EXPECT_EQ(mode_of(installed / "zelk-vaskor"), 0755u);
        EXPECT_EQ(mode_of(installed), 0755u);
        // The old folder is gone; nothing else is left in lib or bin.
        EXPECT_EQ(names_in(prefix / "lib"), std::vector<std::string>{"zelk-vaskor"});
        EXPECT_EQ(names_in(prefix / "bin"), std::vector<std::string>{"zelk-vaskor"});
    }
}

// The folder holds the supervisor of the program's children beside the program: an update brings
// the new one and the old one goes with the old folder.
TEST_F(Install, carries_the_supervisor_beside_the_program) {
    EXPECT_EQ(install(archive(test::app_entries("1.5.0"))), "1.5.0");
    EXPECT_EQ(test::read_file(installed / "zelk-vaskor-supervisor"), "new supervisor");
    EXPECT_EQ(mode_of(installed / "zelk-vaskor-supervisor"), 0755u);
    EXPECT_EQ(names_in(prefix / "lib"), std::vector<std::string>{"zelk-vaskor"});
}

// Clearing 022 from the archive's mode gives the expected values: 777 becomes 755 and 666 becomes
// 644, while 600 has none of those bits and stays as it is. Folders follow the same rule as files.
TEST_F(Install, takes_group_and_other_write_off_every_entry) {
    Json entries = test::app_entries("1.5.0");
    entries.push_back({{"name", "./open-to-all"}, {"content", "x"}, {"mode", "777"}});
    entries.push_back({{"name", "./shared-data"}, {"content", "x"}, {"mode", "666"}});
    entries.push_back({{"name", "./plugins"}, {"type", "dir"}, {"mode", "777"}});
    entries.push_back({{"name", "./private"}, {"content", "x"}, {"mode", "600"}});
    ASSERT_TRUE(install(archive(entries)));
    EXPECT_EQ(mode_of(installed / "open-to-all"), 0755u);
    EXPECT_EQ(mode_of(installed / "shared-data"), 0644u);
    EXPECT_EQ(mode_of(installed / "plugins"), 0755u);
    EXPECT_EQ(mode_of(installed / "private"), 0600u);
}

// `error` is matched as the start of the message, so a row may give the whole text or stop before
// the part that names the entry.
struct UnsafeCase {
    std::string name;
    Json entry;
    std::string error;
};

class UnsafeArchive : public Install, public testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeArchive, is_refused_with_nothing_changed) {
    // The bad entry is added to an application that would otherwise install, so it alone can be
    // the reason for the refusal. It also comes last, after good entries that may already have
    // been unpacked and must leave no trace.
    Json entries = test::app_entries("1.5.0");
    Json entry = GetParam().entry;
    // Absolute paths point into this test's own folder.
    if (entry["name"].get<std::string>().starts_with("/")) entry["name"] = (dir.path() / "escaped").string();
    entries.push_back(entry);
    const auto outcome = install(archive(entries));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(GetParam().error)) << outcome.error();
    expect_unchanged();
    // This place is outside the prefix, so the snapshot can't cover it. It is where the absolute
    // path case would have written.
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(prefix / "escaped"));
}

// In "share/../../escaped" the first ".." only cancels "share" and the second one leaves the
// folder, so looking at the start of the path is not enough. Symbolic links are refused wherever
// they lead, even to a file of the same archive. Modes are octal text: the leading 4 in 4755 is
// setuid and the leading 2 in 2775 is setgid.
INSTANTIATE_TEST_SUITE_P(
    Table, UnsafeArchive,
    testing::ValuesIn(std::vector<UnsafeCase>{
        {"dot dot",
         {{"name", "../escaped"}, {"content", "x"}},
         "the update archive holds a path that leaves its folder: ../escaped"},
        {"dot dot inside",
         {{"name", "share/../../escaped"}, {"content", "x"}},
         "the update archive holds a path that leaves its folder"},
        {"absolute path", {{"name", "/escaped"}, {"content", "x"}}, "the update archive holds an absolute path"},
        {"symlink leaving the folder",
         {{"name", "./etc"}, {"type", "symlink"}, {"target", "/etc"}},
         "the update archive holds a symbolic link: ./etc"},
        {"symlink inside the folder",
         {{"name", "./run"}, {"type", "symlink"}, {"target", "zelk-vaskor"}},
         "the update archive holds a symbolic link"},
        {"hard link",
         {{"name", "./passwd"}, {"type", "hardlink"}, {"target", "/etc/passwd"}},
         "the update archive holds a hard link: ./passwd"},
        {"device node",
         {{"name", "./null"}, {"type", "chardev"}},
         "the update archive holds a character device: ./null"},
        {"named pipe", {{"name", "./pipe"}, {"type", "fifo"}}, "the update archive holds a named pipe"},
        {"setuid file",
         {{"name", "./helper"}, {"content", "x"}, {"mode", "4755"}},
         "the update archive holds a setuid or setgid entry: ./helper"},
        {"setgid folder",
         {{"name", "./shared"}, {"type", "dir"}, {"mode", "2775"}},
         "the update archive holds a setuid or setgid entry"},
    }),
    test::CaseName{});

TEST_F(Install, refuses_an_archive_past_its_limits_and_takes_one_just_within) {
    // app_entries holds five entries ("./" included) with 53 bytes of contents.
    const std::string bytes = archive(test::app_entries("1.5.0"));
    // The 53 bytes are the version file with 6 ("1.5.0" and a newline), the program with 19, the
    // supervisor with 14 and the notes with 14. The version appears in two of them, so a longer
    // version string such as 1.5.10 would add two bytes and shift these limits. Both limits are
    // inclusive: a total equal to the limit passes.
    struct Case {
        const char* name;
        UnpackLimits limits;
        std::string error;  // empty: installed
    } cases[] = {
        {"one entry too many", {.max_bytes = 53, .max_entries = 4}, "the update archive holds more than 4 entries"},
        {"one byte too many", {.max_bytes = 52, .max_entries = 5}, "the update archive unpacks to more than 52 bytes"},
        {"exactly at both limits", {.max_bytes = 53, .max_entries = 5}, ""},
    };
    // The case within the limits has to stay last: it replaces the application, after which
    // expect_unchanged would fail for any refused case that followed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateInstallOptions options;
        options.limits = c.limits;
        const auto outcome = install(bytes, "1.5.0", options);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome) << outcome.error();
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        expect_unchanged();
    }
}

TEST_F(Install, refuses_an_application_that_is_not_the_offered_version_newer_or_whole) {
    const Json entries = test::app_entries("1.5.0");
    // with_entry without a replacement drops the named entry; with one, it puts the replacement in
    // its place. Each case thus differs from an installable application in a single entry.
    auto without = [&entries](const std::string& name) { return test::with_entry(entries, name); };
    auto file_with_mode = [&entries](const std::string& name, const char* mode) {
        return test::with_entry(entries, name, {{"name", name}, {"content", "x"}, {"mode", mode}});
    };
    auto folder_in_place_of = [&entries](const std::string& name) {
        return test::with_entry(entries, name, {{"name", name}, {"type", "dir"}});
    };
    // Apart from the rows about a mismatch, `offered` equals the archive's version, so that the
    // comparison with the feed passes and the later check is reached. 1.4.48 is newer than the
    // running version and fails only for not being 9.9.9. Build metadata has no weight in semantic
    // version order, yet +b2 is still not the offered +b1. 1.4.9 is older than 1.4.47 because 9
    // and 47 compare as numbers, and 1.4.47-rc.1 comes before its own release.
    struct Case {
        const char* name;
        Json entries;
        std::string offered;
        std::string error;
    } cases[] = {
        {"older than the feed offered", test::app_entries("1.4.48"), "9.9.9",
         "the update archive holds version 1.4.48, not the version 9.9.9 that the feed offered"},
        {"another build of the offered version", test::app_entries("1.5.0+b2"), "1.5.0+b1",
         "the update archive holds version 1.5.0+b2, not the version 1.5.0+b1 that the feed offered"},
        {"same version", test::app_entries("1.4.47"), "1.4.47",
         "the update archive holds version 1.4.47, which is not newer than 1.4.47"},
        {"older version", test::app_entries("1.4.9"), "1.4.9",
         "the update archive holds version 1.4.9, which is not newer"},
        {"pre-release of the running version", test::app_entries("1.4.47-rc.1"), "1.4.47-rc.1",
         "the update archive holds version"},
        {"no version file", without("./version"), "1.5.0", "the update archive holds no version file"},
        {"no program", without("./zelk-vaskor"), "1.5.0", "the update archive holds no program zelk-vaskor"},
        {"program not executable", file_with_mode("./zelk-vaskor", "644"), "1.5.0",
         "the update archive's program zelk-vaskor cannot be run"},
        {"no supervisor", without("./zelk-vaskor-supervisor"), "1.5.0",
         "the update archive holds no supervisor zelk-vaskor-supervisor"},
        // Group and other may run it, its owner may not: the unpack keeps the mode as it is.
        {"supervisor not executable by its owner", file_with_mode("./zelk-vaskor-supervisor", "655"), "1.5.0",
         "the update archive's supervisor zelk-vaskor-supervisor cannot be run"},
        {"supervisor a folder", folder_in_place_of("./zelk-vaskor-supervisor"), "1.5.0",
         "the update archive's supervisor zelk-vaskor-supervisor is not a regular file"},
        {"version not semantic", test::app_entries("1.5"), "1.5.0",
         "the update archive's version \"1.5\" is not a semantic version"},
    };
    for (const auto& c : cases) {
        const auto outcome = install(archive(c.entries), c.offered);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
        expect_unchanged();
    }
    // A newer pre-release is newer, and the answer is the version as its file gives it.
    EXPECT_EQ(install(archive(test::app_entries("1.5.0-beta.2")), "1.5.0-beta.2"), "1.5.0-beta.2");
}

TEST_F(Install, refuses_what_is_not_a_gzip_compressed_tar) {
    // Three different stages refuse these: the plain tar is readable but lacks the compression,
    // the text is no archive at all, and the last one is a proper compressed tar without a single
    // entry.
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
        const auto outcome = install(c.bytes);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
        expect_unchanged();
    }
}

TEST_F(Install, a_folder_that_cannot_be_written_fails_the_check_and_the_install_before_anything_is_written) {
    const std::string bytes = archive(test::app_entries("1.5.0"));
    // An install needs to write to both folders: renames inside lib change lib itself, and
    // deleting the old application's files needs write permission on the folder that holds them.
    for (const fs::path& locked : {prefix / "lib", installed}) {
        ASSERT_TRUE(test::make_read_only(locked)) << "no way to make a folder read-only for this user";
        const Status checked = check_install_folder(installed);
        const auto outcome = install(bytes);
        // Permissions are restored before any result is asserted. A failing ASSERT returns from
        // the test at once and would otherwise leave the folder locked while the fixture is torn
        // down.
        test::undo_read_only(locked);
        const std::string expected = "the application folder " + locked.string() + " cannot be written";
        ASSERT_FALSE(checked) << locked;
        EXPECT_TRUE(checked.error().starts_with(expected)) << checked.error();
        ASSERT_FALSE(outcome) << locked;
        EXPECT_TRUE(outcome.error().starts_with(expected)) << outcome.error();
        expect_unchanged();
    }
    // With the permissions back, the same check passes, so the refusals above came from the locked
    // folder and nothing else.
    EXPECT_TRUE(check_install_folder(installed));
    EXPECT_EQ(check_install_folder(prefix / "lib" / "missing").error(),
              "the application folder " + (prefix / "lib" / "missing").string() + " is missing");
}

TEST_F(Install, a_failed_second_rename_puts_the_installed_folder_and_the_link_back) {
    // The folder to be moved in doesn't exist, so the rename that should bring it in has no
    // source. By then the old folder has been moved aside, and it has to return to its place. The
    // snapshot covers the whole prefix, so the launcher link in bin is compared as well.
    const Status outcome = swap_folders(installed, prefix / "lib" / "missing", SwapMethod::RenameWithRollback);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("the application folder could not be replaced")) << outcome.error();
    expect_unchanged();
}

TEST_F(Install, one_install_at_a_time_and_no_repair_while_another_process_installs) {
    // Another process's install holds the lock on the folder of the application folder.
    const int other = ::open((prefix / "lib").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // An flock lock belongs to the open file description, not to the process. A separate open of
    // the same folder therefore conflicts with this one even within a single process, and the test
    // can play the other installer without a fork.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const fs::path its_work = prefix / "lib" / ".zelk-vaskor-update-Ab12Cd";
    fs::create_directories(its_work);
    const auto outcome = install(archive(test::app_entries("1.5.0")));
    // A repair that can't get the lock is not an error: it still answers with the installed folder
    // and leaves everything as it is, so the application can start while an install runs.
    EXPECT_EQ(repair_interrupted_install(installed), installed);
    EXPECT_TRUE(fs::exists(its_work)) << "a repair removed the work of an install under way";
    ::close(other);
    // Closing the only descriptor of that open folder releases the lock. This happens before the
    // asserts, so a failure here doesn't leave it held for the tests that follow.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "another install of the application into " + (prefix / "lib").string() + " is under way");
    // Once it is over, the next start removes what it left.
    EXPECT_EQ(repair_interrupted_install(installed), installed);
    // The snapshot is older than the other install's folder, so a match shows that the second
    // repair removed it.
    expect_unchanged();
}

TEST_F(Install, a_start_removes_only_the_leftovers_of_an_install) {
    const fs::path lib = prefix / "lib";
    // Both kinds of leftover end in six characters after the last dash. They are given a nested
    // file because removing them has to work on folders that aren't empty.
    for (const char* name : {".zelk-vaskor-update-Ab12Cd", ".zelk-vaskor-swap-x9Y8z7"}) {
        fs::create_directories(lib / name / "share");
        test::write_file(lib / name / "share" / "big", "a whole copy");
    }
    // This link dangles, since no program was written into that folder. Code that asks whether its
    // target exists would overlook it, so it has to be found by its own name.
    fs::create_symlink("../lib/.zelk-vaskor-update-Ab12Cd/zelk-vaskor", prefix / "bin" / ".zelk-vaskor-link");
    // Names that only look alike belong to somebody else.
    for (const char* name : {".zelk-vaskor-update-toolong1", ".other-update-Ab12Cd", "zelk-vaskor-swap-Ab12Cd"}) {
        // Each name breaks the pattern in one way: eight characters at the end instead of six,
        // another application's name, and no leading dot.
        fs::create_directories(lib / name);
    }
    EXPECT_EQ(repair_interrupted_install(installed), installed);
    EXPECT_EQ(names_in(lib), (std::vector<std::string>{".other-update-Ab12Cd", ".zelk-vaskor-update-toolong1",
                                                       "zelk-vaskor", "zelk-vaskor-swap-Ab12Cd"}));
    EXPECT_EQ(names_in(prefix / "bin"), std::vector<std::string>{"zelk-vaskor"});
    EXPECT_EQ(test::read_file(installed / "version"), "1.4.47\n");
}

// The install in a child process that is killed after `step`, the way a kill or a power cut would
// leave it; false when the install never reached the step.
bool install_killed_after(const std::string& bytes, const fs::path& installed, SwapMethod method, InstallStep step) {
    // The child works on the same files as the parent but must never return into the test runner.
    // It either dies inside the callback or leaves through _exit, which skips the exit handlers
    // copied from the parent.
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        UpdateInstallOptions options;
        options.swap = method;
        // SIGKILL can't be caught, so no destructor or cleanup code runs and the disk stays
        // exactly as it was after that step. Any lock on a folder the child had opened itself goes
        // with the process.
        options.after_step = [step](InstallStep done) {
            if (done == step) ::raise(SIGKILL);
        };
        (void)install_update_archive(bytes, installed, RUNNING, *parse_semver("1.5.0"), options);
        ::_exit(3);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    // An install that ends by itself exits with 3 and gives false, and so does a death by another
    // signal such as a crash. A mistyped or unreached step thus fails the test instead of passing
    // unnoticed.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(Install, a_kill_at_any_step_leaves_a_launcher_that_starts_and_a_start_leaves_one_whole_application) {
    const std::string bytes = archive(test::app_entries("1.5.0"));
    // The expected versions follow one rule: an application in the proper place stays, and if the
    // place is empty, the folder the launcher leads to moves in. After "link to the new folder"
    // the old one is still in place, so 1.4.47 remains although the launcher starts the new
    // program. After "old folder moved aside" the place is empty and the link leads to the new
    // folder, giving 1.5.0. After "link to the old folder" the place is still empty but the old
    // one is linked, giving 1.4.47.
    struct Case {
        SwapMethod method;
        InstallStep step;
        const char* name;
        const char* after_start;  // the version installed once the launcher's program has started
    } cases[] = {
        {SwapMethod::Exchange, InstallStep::Staged, "exchange, staged", "1.4.47"},
        {SwapMethod::Exchange, InstallStep::Unpacked, "exchange, unpacked", "1.4.47"},
        {SwapMethod::Exchange, InstallStep::Exchanged, "exchange, exchanged", "1.5.0"},
        {SwapMethod::Exchange, InstallStep::OldRemoved, "exchange, old removed", "1.5.0"},
        {SwapMethod::RenameWithRollback, InstallStep::Staged, "renames, staged", "1.4.47"},
        {SwapMethod::RenameWithRollback, InstallStep::Unpacked, "renames, unpacked", "1.4.47"},
        {SwapMethod::RenameWithRollback, InstallStep::LinkedToNew, "renames, link to the new folder", "1.4.47"},
        {SwapMethod::RenameWithRollback, InstallStep::MovedAside, "renames, old folder moved aside", "1.5.0"},
        {SwapMethod::RenameWithRollback, InstallStep::LinkedToOld, "renames, link to the old folder", "1.4.47"},
        {SwapMethod::RenameWithRollback, InstallStep::MovedIn, "renames, new folder moved in", "1.5.0"},
        {SwapMethod::RenameWithRollback, InstallStep::LinkedBack, "renames, link back", "1.5.0"},
        {SwapMethod::RenameWithRollback, InstallStep::OldRemoved, "renames, old removed", "1.5.0"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a root of its own, kill-1 onwards, so what one killed install leaves
        // behind can't affect the next. The fixture's own prefix isn't used here.
        const fs::path root = dir.path() / ("kill-" + std::to_string(++round));
        const fs::path folder = test::make_installed_folder(root);
        const fs::path launcher = root / "bin" / "zelk-vaskor";
        ASSERT_TRUE(install_killed_after(bytes, folder, c.method, c.step));

        // The launcher still names a whole application, old or new, whose program can start.
        std::error_code ec;
        // canonical resolves the link and fails if any part of the path is missing, so a dangling
        // launcher is caught here. The result may lie in a staging folder or in the folder moved
        // aside, not just in the usual place.
        const fs::path program = fs::canonical(launcher, ec);
        ASSERT_FALSE(ec) << "the launcher names nothing: " << ec.message();
        ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
        const std::string started = test::read_file(program.parent_path() / "version");
        // The program has to match the version file beside it. A folder with the new version but
        // the old program would be a mixture of both applications and fails here.
        EXPECT_EQ(test::read_file(program), started == "1.5.0\n" ? "#!/bin/sh\necho new\n" : "#!/bin/sh\necho old\n");

        // That program's start puts the install right.
        ASSERT_EQ(repair_interrupted_install(program.parent_path()), folder);
        // The repair was given the folder of the program that started, wherever that was, and
        // answered with the proper place. From here on only that place is examined.
        EXPECT_EQ(test::read_file(folder / "version"), std::string(c.after_start) + "\n");
        const bool new_one = std::string(c.after_start) == "1.5.0";
        EXPECT_EQ(test::read_file(folder / "zelk-vaskor"), new_one ? "#!/bin/sh\necho new\n" : "#!/bin/sh\necho old\n");
        EXPECT_EQ(test::read_file(folder / "zelk-vaskor-supervisor"), new_one ? "new supervisor" : "old supervisor");
        EXPECT_EQ(names_in(root / "lib"), std::vector<std::string>{"zelk-vaskor"});
        EXPECT_EQ(names_in(root / "bin"), std::vector<std::string>{"zelk-vaskor"});
        // A link that still led to a staging folder or the folder moved aside would dangle once
        // those are removed, so its text must be the original relative target again.
        EXPECT_EQ(fs::read_symlink(launcher), "../lib/zelk-vaskor/zelk-vaskor");
    }
}

}  // namespace
}  // namespace zelk
