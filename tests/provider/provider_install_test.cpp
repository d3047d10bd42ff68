/*
 * Runs installs and sign-ins end to end: a throwaway certificate and a local HTTPS server feed
 * real scripts to `local_agent_install`, and the tests compare its answer, the page events and
 * what is left on disk. The certificate must exist before the server starts, and the server must
 * have printed its port before `options` can build a script address. Each call that reaches the
 * install question takes its answer from the headless dialog queue, so the answer is queued first.
 * Expected messages are literal Swedish texts, which depend on the locale set in `SetUp`.
 */
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "provider/provider_setup.h"
#include "child/spawn.h"
#include "child/children.h"
#include "provider_fixture.h"
#include "support/locale_override_guard.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::done;
using test::error_event;
using test::step;

// Install scripts served over HTTPS from 127.0.0.1 with a certificate that only this test trusts
// (through curl's own CA-bundle variable).
class ProviderInstall : public test::ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        // Set before the first message is made, since the tests compare whole Swedish sentences.
        set_locale_override("sv");
        saved_bundle_ = env("CURL_CA_BUNDLE");
        const auto cert = dir_.path() / "cert.pem";
        const auto key = dir_.path() / "key.pem";
        SpawnOptions openssl;
        // An absolute path, because the base `SetUp` has already reduced PATH to the temporary bin
        // folder.
        openssl.program = "/usr/bin/openssl";
        // The address stands in subjectAltName because curl checks an IP address in a URL against
        // the certificate's IP entries. `-nodes` leaves the key without a passphrase, so the
        // server can load it unattended.
        openssl.args = {"req",
                        "-x509",
                        "-newkey",
                        "rsa:2048",
                        "-nodes",
                        "-days",
                        "1",
                        "-subj",
                        "/CN=127.0.0.1",
                        "-addext",
                        "subjectAltName=IP:127.0.0.1",
                        "-keyout",
                        key.string(),
                        "-out",
                        cert.string()};
        openssl.stdout_mode = StdioMode::Null;
        openssl.stderr_mode = StdioMode::Null;
        auto made = spawn_result_or_error(spawn_process(openssl));
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->wait()->success());
        ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
        // A proxy taken over from the developer's environment would otherwise receive the requests
        // meant for the local server.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);

        std::filesystem::create_directories(www());
        SpawnOptions server;
        server.program = "/usr/bin/python3";
        server.args = {test::test_fake("https_file_server.py").string(), cert.string(), key.string(), www().string()};
        server.stdout_mode = StdioMode::Pipe;
        // Its own group lets `TearDown` kill the server together with its children without hitting
        // the test runner.
        server.new_process_group = true;
        auto started = spawn_result_or_error(spawn_process(server));
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        // The server's first output line is its port. The blocking read, one byte at a time, stops
        // at the newline; if the server dies early, the read ends with nothing and the assertion
        // on the port below fails instead of hanging.
        const UniqueFd out = server_.take_stdout();
        std::string port;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') port.push_back(c);
        ASSERT_FALSE(port.empty());
        base_ = "https://127.0.0.1:" + port;
    }

    void TearDown() override {
        // The kill comes before the wait, which would otherwise block on a server that runs until
        // it is stopped.
        kill_process_group(server_);
        (void)server_.wait();
        restore("CURL_CA_BUNDLE", saved_bundle_);
        ProviderFixture::TearDown();
    }

    std::filesystem::path www() const { return dir_.path() / "www"; }
    std::filesystem::path setup_folder() const { return *agent_.data_dir / "provider-setup"; }

    InstallOptions options(const std::string& file) const {
        InstallOptions o;
        o.script_url = base_ + "/" + file;
        o.limits.poll = 20ms;
        o.limits.drain = 500ms;
        o.limits.install_timeout = 30s;
        return o;
    }

    test::LocaleOverrideGuard locale_;
    std::optional<std::string> saved_bundle_;
    ChildProcess server_;
    std::string base_;
};

TEST_F(ProviderInstall, an_accepted_script_is_fetched_run_from_a_private_folder_and_deleted) {
    // The fake is built in bin and then moved away, so Codex is missing when the install begins.
    // Only the served script copies it back, which is what lets the search after the install
    // succeed.
    install_fake("codex", Json::array());
    std::filesystem::rename(program("codex"), dir_.path() / "staged-codex");
    test::write_file(www() / "install.sh",
                     "#!/bin/sh\necho \"==> Installing into $PWD\"\necho \"$PATH $CODEX_NON_INTERACTIVE\"\ncp " +
                         (dir_.path() / "staged-codex").string() + " " + program("codex").string() + "\n");
    desktop_.dialogs.queue_prompt_answer(true);
    auto answer = local_agent_install(agent_, "main", Provider::Codex, options("install.sh"));
    ASSERT_TRUE(answer) << answer.error();
    const auto folder = setup_folder().string();
    // The script's own output lines arrive as steps: the leading "==> " is gone, `$PWD` shows the
    // setup folder as the working directory, and the last step shows a PATH of system folders
    // instead of the fixture's bin, with CODEX_NON_INTERACTIVE set to 1.
    EXPECT_EQ(setup_events(), (std::vector<Json>{step("codex", "install", "Hämtar installationen"),
                                                 step("codex", "install", "Installing into " + folder),
                                                 step("codex", "install", "/usr/bin:/bin:/usr/sbin:/sbin 1"),
                                                 done("codex", "install")}));
    const auto prompts = desktop_.dialogs.prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].message, "Installera Codex från OpenAI?");
    EXPECT_NE(prompts[0].informative.find("Källa: /bin/sh " + base_ + "/install.sh"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(setup_folder() / "codex-install.sh"));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ProviderInstall, a_denied_question_fetches_nothing) {
    // The script would leave a marker file, so the absence of `ran` at the end shows that it was
    // not executed.
    test::write_file(www() / "install.sh", "#!/bin/sh\ntouch " + (dir_.path() / "ran").string() + "\n");
    desktop_.dialogs.queue_prompt_answer(false);
    auto answer = local_agent_install(agent_, "main", Provider::Claude, options("install.sh"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Installationen av Claude Code nekades i dialogfönstret");
    EXPECT_EQ(setup_events(), std::vector<Json>{error_event("claude", "install", answer.error())});
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran"));
}

// Every row ends in an error, even the one whose script runs successfully, because none of these
// scripts installs a program.
struct DownloadCase {
    std::string name;
    std::string body;
    std::string expected_error;
};

class InstallScriptCheck : public ProviderInstall, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(InstallScriptCheck, refuses_or_runs_a_download_by_its_look_and_size) {
    test::write_file(www() / "install.sh", GetParam().body);
    desktop_.dialogs.queue_prompt_answer(true);
    auto answer = local_agent_install(agent_, "main", Provider::Codex, options("install.sh"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), GetParam().expected_error);
    // Only the last event is compared, since steps may come before the error.
    EXPECT_EQ(setup_events().back(), error_event("codex", "install", GetParam().expected_error));
    EXPECT_FALSE(std::filesystem::exists(setup_folder() / "codex-install.sh"));
}

const std::string REFUSED = "Installationsfilen för Codex såg inte riktig ut och kördes inte";
const std::string NOT_FOUND_AFTER = "Codex installerades men hittades inte efteråt";

// Gives a valid script of exactly `size` bytes. The fixed start is 18 bytes long and ends in an
// opened comment, so the x padding is never run as a command; a smaller size would cut into the
// script itself.
std::string padded_script(std::size_t size) {
    std::string script = "#!/bin/sh\nexit 0\n#";
    script.resize(size, 'x');
    return script;
}

// The two sizes pin the limit as inclusive: one byte more is refused, while the limit itself runs,
// exits 0 and then fails only because no codex is in bin. The failing script shows that its stderr
// text ends up in the message.
INSTANTIATE_TEST_SUITE_P(Table, InstallScriptCheck,
                         ::testing::Values(DownloadCase{"an html page", "<!doctype html><html></html>", REFUSED},
                                           DownloadCase{"one byte", "#", REFUSED},
                                           DownloadCase{"one byte over the limit",
                                                        padded_script(INSTALL_SCRIPT_LIMIT_BYTES + 1), REFUSED},
                                           DownloadCase{"exactly the limit runs",
                                                        padded_script(INSTALL_SCRIPT_LIMIT_BYTES), NOT_FOUND_AFTER},
                                           DownloadCase{"a failing script", "#!/bin/sh\necho broken >&2\nexit 4\n",
                                                        "Installationen av Codex slutfördes inte: broken"}),
                         test::CaseName{});

TEST_F(ProviderInstall, a_failed_or_plain_http_download_is_reported_and_runs_nothing) {
    desktop_.dialogs.queue_prompt_answer(true);
    auto missing = local_agent_install(agent_, "main", Provider::Codex, options("absent.sh"));
    ASSERT_FALSE(missing);
    // 22 is curl's exit code for an HTTP error status, here from a file the server does not have.
    EXPECT_TRUE(missing.error().starts_with("Codex kunde inte hämtas: curl: (22)")) << missing.error();

    desktop_.dialogs.queue_prompt_answer(true);
    InstallOptions plain = options("install.sh");
    plain.script_url = "http://127.0.0.1:9/install.sh";
    auto refused = local_agent_install(agent_, "main", Provider::Codex, plain);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Codex kunde inte hämtas")) << refused.error();
}

// Quitting while an install's script or a sign-in's login runs: the application stops every child
// as it ends (what its stop does). The command comes back at once, the page is told that it was
// stopped, and nothing of what the command ran is left.
TEST_F(ProviderInstall, an_install_or_sign_in_stopped_as_the_application_ends_comes_back_at_once_and_leaves_nothing) {
    // `started` is touched last, so once it exists both pid files are complete: `helper` holds the
    // background sleep and `program` the shell itself.
    const auto started = home() / "started";
    const std::string leave_and_wait = "sleep 300 & echo $! > " + (home() / "helper").string() + "\necho $$ > " +
                                       (home() / "program").string() + "\ntouch " + started.string() + "\nsleep 300\n";
    test::write_file(www() / "install.sh", "#!/bin/sh\n" + leave_and_wait);
    // The version and status queries answer at once, and "Not logged in" gives the sign-in a
    // reason to go on to `login`, the one branch that hangs.
    test::write_file(program("codex"),
                     "#!/bin/sh\ncase \"$*\" in\n--version) echo 'codex 9.9.9' ;;\n"
                     "'login status') echo 'Not logged in' ;;\nlogin) " +
                         leave_and_wait + " ;;\nesac\n");
    std::filesystem::permissions(program("codex"), std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        std::function<Result<OrderedJson>()> run;
        std::string text;
        std::string stage;
    };
    const std::vector<Case> cases = {
        {"install",
         [&] {
             desktop_.dialogs.queue_prompt_answer(true);
             return local_agent_install(agent_, "main", Provider::Codex, options("install.sh"));
         },
         "Installationen av Codex avbröts när Zelk Vaskor avslutades", "install"},
        {"sign-in",
         [&] {
             ProviderSetupLimits limits;
             limits.poll = 20ms;
             limits.drain = 500ms;
             return local_agent_sign_in(agent_, "main", Provider::Codex, nullptr, limits);
         },
         "Inloggningen i Codex avbröts när Zelk Vaskor avslutades", "sign_in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker left by the previous case would make the quit thread stop the children before
        // this case has started its program.
        std::filesystem::remove(started);
        std::optional<std::chrono::steady_clock::time_point> stopped_at;
        // The command blocks the test's own thread, so the stop has to come from another one, and
        // only after the program is known to run.
        std::thread quit([&] {
            if (test::wait_until([&] { return std::filesystem::exists(started); })) {
                stopped_at = std::chrono::steady_clock::now();
                stop_every_child(LaterStarts::Refused);
            }
        });
        auto answer = c.run();
        // Taken before the join, so the time the quit thread needs to finish is not counted. The
        // join must then precede any read of `stopped_at`, which that thread writes without a
        // lock.
        const auto returned_at = std::chrono::steady_clock::now();
        quit.join();
        ASSERT_TRUE(stopped_at) << "the command never started its program";
        // The scripts sleep for 300 s, so returning within 3 s means the stop ended the wait.
        EXPECT_LT(returned_at - *stopped_at, 3s);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(setup_events().back(), error_event("codex", c.stage, c.text));
        for (const char* name : {"program", "helper"}) {
            EXPECT_TRUE(test::leftover_gone(std::stoi(test::read_file(home() / name)), 5s)) << name << " lives on";
        }
        // Undoes `LaterStarts::Refused`; without it the next case could not start its program.
        allow_child_starts();
    }
}

}  // namespace
}  // namespace zelk
