/*
 * Tests how a page's requests to its webview are answered: navigations, new windows, file inputs
 * and leaving a page with unsaved work. A request enters through the navigation hooks as a backend
 * would send it, reaches the handlers that patch_webview_delegates installed, and comes back as a
 * policy answer or through a reply object. The frame marker of a navigation is held per thread
 * while its decision runs. One table of addresses feeds the pure rules, the navigation hook and
 * the new-window hook, so the three are held to the same verdicts. The Linux opener is tested with
 * a real child process.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/headless/headless.h"
#include "platform/linux/system_desktop.h"
#include "shell/app.h"
#include "services/locale_prompts.h"
#include "shell/startup.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Has no slash at its end, so the cases below add their own path.
const std::string VASKOR = VASKOR_WEB_ORIGIN;
// The bare host, to build addresses that share it but differ in scheme, port or user part.
const std::string VASKOR_HOST = VASKOR.substr(std::string("https://").size());

struct Desk {
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    Desk() {
        desktop.loop.adopt_current_thread();
        // Must come before the delegates are patched, which looks at what the backend supports and
        // reports what it lacks.
        desktop.navigation.set_support({true, true, true});
        patch_webview_delegates(app, "main");
    }
    // Sends a navigation the way a backend does, with the frame marker as part of the request.
    PolicyAnswer navigate(const std::string& url, FrameMarker frame) {
        return desktop.navigation.navigation("main", NavigationRequest{url, frame});
    }
    PolicyAnswer open_window(const std::string& url) {
        return desktop.navigation.new_window("main", NewWindowRequest{url, "width=400"});
    }
};

// A reply that was sent, carrying "no files".
const std::optional<std::optional<std::vector<std::string>>> ANSWERED_NO_FILES{std::in_place, std::nullopt};

// After a failed parse it reports the text and goes on with an empty Url, so one bad case does not
// end the whole test.
Url url_of(const std::string& text) {
    auto url = parse_url(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : Url{};
}

// ---- rules ------------------------------------------------------------------------------------

struct RuleCase {
    std::string url;
    // This column also decides for new windows and for navigations without a marker.
    UrlVerdict main_frame;
    UrlVerdict sub_frame;
};

// Built on the first call, when the strings at namespace scope that its rows are made from already
// exist.
const std::vector<RuleCase>& rule_cases() {
    using V = UrlVerdict;
    // A sub-frame has more freedom: other web pages, data and any blob or about address stay in
    // it. In the main frame only the Vaskor origin, its blobs and the exact about:blank stay, so
    // about:blank#top is blocked. Mail and phone links leave from both, and file, script, ftp and
    // wss addresses are blocked in both. The row with user@ starts with the Vaskor host, but the
    // host really ends in evil.example, which a comparison by prefix would miss.
    static const std::vector<RuleCase> cases = {
        {VASKOR + "/kurser?x=1#a", V::Stay, V::Stay},
        {"HTTPS://" + VASKOR_HOST + "/", V::Stay, V::Stay},
        {"https://" + VASKOR_HOST + ":8443/", V::External, V::Stay},  // another origin
        {"http://" + VASKOR_HOST + "/kurser", V::External, V::Stay},
        {"https://example.com/", V::External, V::Stay},
        {"https://user@" + VASKOR_HOST + ".evil.example/", V::External, V::Stay},
        {"about:blank", V::Stay, V::Stay},
        {"about:blank#top", V::Block, V::Stay},
        {"about:srcdoc", V::Block, V::Stay},
        {"blob:" + VASKOR + "/8c1b7a4e-0000-4000-8000-000000000000", V::Stay, V::Stay},
        {"blob:https://example.com/8c1b7a4e", V::Block, V::Stay},
        {"blob:null/8c1b7a4e", V::Block, V::Stay},
        {"data:text/html,<p>hej</p>", V::Block, V::Stay},
        {"mailto:kurs@example.se", V::External, V::External},
        {"tel:+46701234567", V::External, V::External},
        {"file:///etc/passwd", V::Block, V::Block},
        {"javascript:alert(1)", V::Block, V::Block},
        {"zelkvaskor://open?path=/x", V::Block, V::Block},
        {"ftp://example.com/", V::Block, V::Block},
        {"wss://" + VASKOR_HOST + "/", V::Block, V::Block},
    };
    return cases;
}

TEST(NavigationRules, main_frame_and_sub_frame_tables) {
    for (const auto& c : rule_cases()) {
        const Url url = url_of(c.url);
        EXPECT_EQ(classify_main_frame_url(url), c.main_frame) << c.url;
        EXPECT_EQ(classify_subframe_url(url), c.sub_frame) << c.url;
    }
}

// Every rule case under every frame marker, through the webview hook as a backend calls it, with
// a desktop that counts what it is asked to open.
TEST(DecideNavigation, every_frame_marker_against_a_counting_desktop) {
    // One desk serves all rounds, so its list of opened links keeps growing and each round
    // compares with the length before it.
    Desk d;
    for (const auto& c : rule_cases()) {
        for (const FrameMarker marker : {FrameMarker::MainFrame, FrameMarker::SubFrame, FrameMarker::None}) {
            // Without a marker the frame is unknown, and the stricter main-frame column applies.
            const UrlVerdict verdict = marker == FrameMarker::SubFrame ? c.sub_frame : c.main_frame;
            const auto before = d.desktop.desktop.opened().size();
            const PolicyAnswer answer = d.navigate(c.url, marker);
            const auto opened = d.desktop.desktop.opened();
            const std::string what = c.url + " marker " + std::to_string(static_cast<int>(marker));
            EXPECT_EQ(answer, verdict == UrlVerdict::Stay ? PolicyAnswer::Allow : PolicyAnswer::Deny) << what;
            // Only a tracked decision opens anything: with no marker an external link is refused.
            const bool opens = verdict == UrlVerdict::External && marker != FrameMarker::None;
            // Stops the test on a wrong count, because the next check reads the last entry of the
            // list.
            ASSERT_EQ(opened.size(), before + (opens ? 1 : 0)) << what;
            if (opens) {
                // The desktop is handed the parsed form of the address, not the text the page
                // sent.
                EXPECT_EQ(opened.back(), url_of(c.url).href()) << what;
            }
            // A marker left behind would let the next decision on this thread pass for a tracked
            // one.
            EXPECT_EQ(current_frame_marker(), FrameMarker::None);
        }
    }
}

TEST(DecideNavigation, reads_the_marker_of_its_own_thread_only) {
    Desk d;
    const Url mail = url_of("mailto:a@example.se");
    // The marker holds while this callable runs; what the callable returns is the answer.
    track_navigation_frame(FrameMarker::MainFrame, [&] {
        EXPECT_EQ(current_frame_marker(), FrameMarker::MainFrame);
        bool other_thread_allowed = true;
        FrameMarker seen = FrameMarker::MainFrame;
        std::thread([&] {
            seen = current_frame_marker();
            // With the marker of the outer thread this mail link would have been opened. Seeing
            // none, the decision refuses it and opens nothing.
            other_thread_allowed = decide_navigation(d.app, mail);
        }).join();
        // The thread was joined first, so both variables can be read without a lock.
        EXPECT_EQ(seen, FrameMarker::None);
        EXPECT_FALSE(other_thread_allowed);
        return PolicyAnswer::Deny;
    });
    EXPECT_TRUE(d.desktop.desktop.opened().empty());
    // The marker is reset even when the decision throws.
    EXPECT_THROW(track_navigation_frame(FrameMarker::SubFrame, []() -> PolicyAnswer { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(current_frame_marker(), FrameMarker::None);
}

TEST(DecideNavigation, bad_input_is_refused_and_opens_nothing) {
    Desk d;
    // Texts that do not parse as an address. In the last one the bytes ahead of mailto: keep it
    // from counting as a mail link.
    for (const std::string& url : std::vector<std::string>{"", "not a url", "https://", "http://exa mple.com/",
                                                           "https://[::1/", "\x01\x02", "\xE2\x80\xAEmailto:x"}) {
        for (const FrameMarker marker : {FrameMarker::MainFrame, FrameMarker::SubFrame, FrameMarker::None}) {
            EXPECT_EQ(d.navigate(url, marker), PolicyAnswer::Deny) << url;
        }
        EXPECT_EQ(d.open_window(url), PolicyAnswer::Deny) << url;
    }
    // One check after all rounds is enough, since the list only grows.
    EXPECT_TRUE(d.desktop.desktop.opened().empty());
}

TEST(DecideNavigation, a_failure_to_open_is_dropped_and_the_link_still_refused) {
    Desk d;
    // From here on each attempt to open a link fails.
    d.desktop.desktop.set_open_result(fail("No such file or directory (os error 2)"));
    EXPECT_EQ(d.navigate("https://example.com/", FrameMarker::MainFrame), PolicyAnswer::Deny);
    EXPECT_EQ(d.open_window("tel:112"), PolicyAnswer::Deny);
    // The desktop lists attempts, not successes: both links got there although neither was opened.
    EXPECT_EQ(d.desktop.desktop.opened().size(), 2u);
}

TEST(HandleNewWindow, always_uses_the_main_frame_rule) {
    Desk d;
    for (const auto& c : rule_cases()) {
        for (const FrameMarker marker : {FrameMarker::None, FrameMarker::SubFrame}) {
            const auto before = d.desktop.desktop.opened().size();
            const PolicyAnswer answer = track_navigation_frame(marker, [&] { return d.open_window(c.url); });
            EXPECT_EQ(answer, c.main_frame == UrlVerdict::Stay ? PolicyAnswer::Allow : PolicyAnswer::Deny) << c.url;
            EXPECT_EQ(d.desktop.desktop.opened().size(), before + (c.main_frame == UrlVerdict::External ? 1 : 0))
                << c.url;
        }
    }
}

TEST(OpenExternally, accepts_only_links_for_the_browser_mail_and_phone) {
    Desk d;
    for (const std::string url :
         {"file:///tmp/x", "data:,x", "javascript:x", "about:blank", "zelkvaskor://x", "ftp://x/"}) {
        // This check stands apart from the navigation rules: about:blank may stay in a page, yet
        // it cannot be opened outside.
        auto status = open_externally(d.app, url_of(url));
        ASSERT_FALSE(status) << url;
        EXPECT_EQ(status.error(), "unsupported external URL");
    }
    EXPECT_TRUE(d.desktop.desktop.opened().empty());
    for (const std::string url : {"https://example.com/a b", "http://x/", "mailto:a@b.se", "tel:112"}) {
        EXPECT_TRUE(open_externally(d.app, url_of(url))) << url;
    }
    // The list holds the accepted links in order, with the space in the first one encoded as %20.
    EXPECT_EQ(d.desktop.desktop.opened(),
              (std::vector<std::string>{"https://example.com/a%20b", "http://x/", "mailto:a@b.se", "tel:112"}));
    // A direct caller gets the desktop's error unchanged, whereas a navigation drops it.
    d.desktop.desktop.set_open_result(fail("Permission denied (os error 13)"));
    EXPECT_EQ(open_externally(d.app, url_of("https://x/")).error(), "Permission denied (os error 13)");
}

// ---- the Linux opener -------------------------------------------------------------------------

// Children of this process still known to the kernel (running or not yet reaped).
int child_count() {
    // Walks /proc and counts the processes whose parent is this one. A child that has ended keeps
    // its entry until it is reaped, so zombies are counted too. If /proc cannot be read the result
    // is -1, which fails the comparison with 0 at the end of the test.
    int count = 0;
    const std::string self = std::to_string(getpid());
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // Entries that are not processes have no such file, and a process may end between the
        // listing and the reading; both are skipped.
        if (!std::getline(stat, line)) continue;
        // The second field is the program name in brackets, and it may itself hold spaces and
        // brackets. The last closing bracket ends it: "42 (a b) S 7" leaves "S 7", so the state is
        // S and the parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) ++count;
    }
    closedir(dir);
    return count;
}

TEST(SpawnUrlOpener, passes_the_url_as_one_argument_without_a_shell_and_leaves_no_zombie) {
    test::TempDir dir;
    const auto opener = dir.path() / "opener";
    const auto record = dir.path() / "args";
    test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() + "'\n");
    ::chmod(opener.c_str(), 0755);
    // Holds what a shell would act on: a space, an ampersand, a semicolon, both quotes, backticks
    // and a command that would create the file "pwned".
    const std::string url = "https://example.com/?q=a b&x=$(touch " + (dir.path() / "pwned").string() + ");`id`'\"";
    UrlOpeners openers;
    ASSERT_TRUE(openers.open(opener.string(), url));
    // The opener runs on its own; wait (bounded) until it has written its record and been reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions are needed: the shell creates the record empty before it writes to it, and
    // the child still has to be reaped after writing.
    while ((child_count() > 0 || test::read_file(record).empty()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One argument, and the address in it unchanged to the last quote.
    EXPECT_EQ(test::read_file(record), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    EXPECT_EQ(child_count(), 0);

    // A program that cannot be started is reported by open itself. Error 2 is the system's "no
    // such file", so the failure in the child finds its way back to the caller.
    auto missing = openers.open((dir.path() / "no-such-opener").string(), "https://x/");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// ---- page file inputs -------------------------------------------------------------------------

TEST(FileInput, opens_a_panel_as_the_input_allows_and_hands_back_the_choice) {
    Desk d;
    struct Case {
        FileInputRequest request;
        OpenPanelOutcome outcome;
        // What the page gets; an empty optional means no files.
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<std::string> two = {"/home/u/a.png", "/home/u/b.png"};
    // The two flags of a request are several files, then directories. Cancelling and accepting
    // without a choice are different outcomes of the panel, but the page gets "no files" for both.
    const Case cases[] = {
        {{true, false}, OpenPanelOutcome(two), two},
        {{false, true},
         OpenPanelOutcome(std::vector<std::string>{"/home/u/mapp"}),
         std::vector<std::string>{"/home/u/mapp"}},
        {{false, false}, OpenPanelOutcome(std::nullopt), std::nullopt},                // cancelled
        {{false, false}, OpenPanelOutcome(std::vector<std::string>{}), std::nullopt},  // nothing chosen
    };
    for (const auto& c : cases) {
        d.desktop.dialogs.queue_open_panel_outcome(c.outcome);
        // The outer optional tells whether a reply was sent, the inner one whether it carried
        // files.
        std::optional<std::optional<std::vector<std::string>>> got;
        ASSERT_TRUE(d.desktop.navigation.file_input("main", c.request,
                                                    FileInputReply([&](auto paths) { got = paths; }, std::nullopt)));
        // The reply has arrived by the time the call returns, so there is nothing to wait for.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
        const auto panel = d.desktop.dialogs.open_panels().back();
        // Files can be chosen even when the input also allows directories.
        EXPECT_TRUE(panel.can_choose_files);
        EXPECT_EQ(panel.allows_multiple_selection, c.request.allows_multiple_selection);
        EXPECT_EQ(panel.can_choose_directories, c.request.allows_directories);
    }
    EXPECT_TRUE(d.desktop.dialogs.alerts().empty());
}

TEST(FileInput, a_refused_panel_explains_itself_and_gives_no_files) {
    Desk d;
    // The end that both explanations share. The desk sets no language, and the texts are then
    // Swedish.
    const std::string after = "\n\nAvsluta Zelk Vaskor (Ctrl+Q) och öppna den igen.";
    auto ask = [&] {
        d.desktop.dialogs.queue_open_panel_outcome(OpenPanelOutcome(tl::unexpected(std::string("no panel"))));
        std::optional<std::optional<std::vector<std::string>>> got;
        // The second argument of the reply is what goes out if nobody answers. As "/fallback" does
        // not arrive, the refusal was answered with "no files" on purpose.
        d.desktop.navigation.file_input(
            "main", {}, FileInputReply([&](auto paths) { got = paths; }, std::vector<std::string>{"/fallback"}));
        EXPECT_EQ(got, ANSWERED_NO_FILES);
    };
    // Asks in three states: no update status, a status without a version, and a version that is
    // ready. Only the last one changes the explanation.
    ask();
    auto status = std::make_shared<UpdateStatus>();
    d.app.set_update_status(status);
    ask();
    {
        // The version is guarded by this mutex. The block ends before the next question, which has
        // to read the value itself.
        std::lock_guard lock(status->ready_version_mutex);
        status->ready_version = "1.4.48";
    }
    ask();
    const auto alerts = d.desktop.dialogs.alerts();
    ASSERT_EQ(alerts.size(), 3u);
    const std::string refused =
        "Systemet vägrade att öppna filväljaren, något som bland annat händer när Zelk Vaskor har "
        "uppdaterats medan appen var öppen." +
        after;
    for (const auto& alert : alerts) EXPECT_EQ(alert.message, "Filväljaren kunde inte öppnas");
    EXPECT_EQ(alerts[0].informative, refused);
    EXPECT_EQ(alerts[1].informative, refused);
    EXPECT_EQ(alerts[2].informative,
              "Zelk Vaskor 1.4.48 är redan hämtad, men den äldre versionen körs fortfarande. Systemet öppnar inte "
              "filväljaren förrän appen har startats om." +
                  after);
}

TEST(FileInput, off_the_main_thread_gives_no_files_without_a_panel) {
    Desk d;
    // If a panel were shown, this outcome would reach the page as "/x".
    d.desktop.dialogs.queue_open_panel_outcome(OpenPanelOutcome(std::vector<std::string>{"/x"}));
    std::optional<std::optional<std::vector<std::string>>> got;
    std::thread([&] {
        // Called directly from another thread. Panels belong to the main thread, so the request is
        // answered at once without one.
        run_file_open_panel(d.app, {true, true},
                            FileInputReply([&](auto paths) { got = paths; }, std::vector<std::string>{"/fallback"}));
    }).join();
    EXPECT_EQ(got, ANSWERED_NO_FILES);
    EXPECT_TRUE(d.desktop.dialogs.open_panels().empty());
}

// ---- leaving a page ---------------------------------------------------------------------------

TEST(LeavePage, asks_natively_with_stay_as_default_and_leaves_only_on_accept) {
    Desk d;
    d.desktop.desktop.set_preferred_languages({"en-US"});
    // Puts one question as the webview would and returns the page's fate: true leaves, false
    // stays. The reply falls back to true, so a false can only come from an answer.
    auto leave = [&](const std::string& page_message) {
        std::optional<bool> got;
        EXPECT_TRUE(
            d.desktop.navigation.leave_page("main", {page_message}, LeavePageReply([&](bool v) { got = v; }, true)));
        EXPECT_TRUE(got);
        // A missing reply counts as leaving, which makes the checks for staying fail as well.
        return got.value_or(true);
    };
    d.desktop.dialogs.queue_prompt_answer(true);
    EXPECT_TRUE(leave("Page text"));
    d.desktop.dialogs.queue_prompt_answer(false);
    EXPECT_FALSE(leave("Page text"));
    // The page's own text appears nowhere in the prompt; the wording is the application's.
    const auto english = d.desktop.dialogs.prompts()[0];
    EXPECT_EQ(english.message, "You have unsaved changes.");
    EXPECT_EQ(english.informative, "If you leave this page now, what you have not saved is lost.");
    EXPECT_EQ(english.accept_title, "Leave Page");
    EXPECT_EQ(english.deny_title, "Stay");
    EXPECT_TRUE(english.deny_is_default);

    // The language is read for each question, so a change takes effect without a new application.
    d.desktop.desktop.set_preferred_languages({"sv-SE"});
    EXPECT_FALSE(leave("Sidans text"));  // no answer queued: the dialog was dismissed
    const auto swedish = d.desktop.dialogs.prompts()[2];
    EXPECT_EQ(swedish.message, "Du har osparade ändringar.");
    EXPECT_EQ(swedish.informative, "Lämnar du sidan nu försvinner det du inte har sparat.");
    EXPECT_EQ(swedish.accept_title, "Lämna sidan");
    EXPECT_EQ(swedish.deny_title, "Stanna kvar");
    EXPECT_TRUE(swedish.deny_is_default);
}

TEST(LeavePage, another_open_question_or_no_application_keeps_the_page) {
    Desk d;
    std::optional<bool> nested;
    // The responder runs while the first prompt is open, which is the moment to ask for a second
    // one.
    d.desktop.dialogs.set_prompt_responder([&](const TwoButtonPrompt&) {
        d.desktop.navigation.leave_page("main", {"x"}, LeavePageReply([&](bool v) { nested = v; }, true));
        return true;
    });
    EXPECT_EQ(show_native_prompt(d.app.prompt_host(), NativePrompt{"Stäng?", "", "Ja", "Nej", false}),
              PromptAnswer::Accept);
    // The fallback of this reply is true, so the false was sent on purpose: without a chance to
    // ask, the page stays. One prompt in the list confirms that no second dialog was stacked on
    // the first.
    EXPECT_EQ(nested, std::optional<bool>(false));
    EXPECT_EQ(d.desktop.dialogs.prompts().size(), 1u);

    std::optional<bool> without_app;
    run_leave_page_panel(nullptr, {"x"}, LeavePageReply([&](bool v) { without_app = v; }, true));
    EXPECT_EQ(without_app, std::optional<bool>(false));
}

// ---- the hooks --------------------------------------------------------------------------------

TEST(WebviewHooks, what_the_backend_cannot_deliver_is_reported_and_left_to_it) {
    HeadlessPlatform desktop;
    desktop.loop.adopt_current_thread();
    Application app(desktop.platform(), "k", *build_compiled_context());
    // All three kinds of support are off before the delegates are patched, so each missing one has
    // to be reported.
    desktop.navigation.set_support({false, false, false});
    testing::internal::CaptureStderr();
    patch_webview_delegates(app, "vaskor-1");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[file-panel] "), std::string::npos) << err;
    EXPECT_NE(err.find("[leave-guard] leaving dirty work will not ask: "), std::string::npos) << err;
    EXPECT_NE(err.find("[navigation] frame tracking not installed: "), std::string::npos) << err;
    // The policy still holds, most strictly, and the page dialogs stay with the backend.
    EXPECT_EQ(desktop.navigation.navigation("vaskor-1", {"https://example.com/", FrameMarker::None}),
              PolicyAnswer::Deny);
    EXPECT_TRUE(desktop.desktop.opened().empty());
    // False tells the backend that the request was not taken, so it shows its own panel.
    EXPECT_FALSE(desktop.navigation.file_input("vaskor-1", {}, FileInputReply(nullptr, std::nullopt)));
    EXPECT_FALSE(desktop.navigation.leave_page("vaskor-1", {}, LeavePageReply(nullptr, false)));

    // Without navigation hooks; the loop and the windows every application is built on stay.
    Platform bare;
    bare.loop = &desktop.loop;
    bare.windows = &desktop.windows;
    Application bare_app(bare, "k", *build_compiled_context());
    testing::internal::CaptureStderr();
    patch_webview_delegates(bare_app, "main");
    const std::string bare_err = testing::internal::GetCapturedStderr();
    EXPECT_NE(bare_err.find("[navigation] frame tracking not installed: "), std::string::npos) << bare_err;
}

TEST(WebviewHooks, every_request_is_answered_once_even_when_a_handler_drops_or_throws) {
    NavigationHooks hooks;
    int sent = 0;
    // The text "unset" tells a reply without files from no reply at all.
    std::optional<std::vector<std::string>> last = std::vector<std::string>{"unset"};
    auto counting = [&] {
        return FileInputReply(
            [&](auto paths) {
                ++sent;
                last = paths;
            },
            std::nullopt);
    };

    // Unknown windows get the webview's defaults.
    EXPECT_EQ(hooks.navigation("x", {"https://example.com/", FrameMarker::MainFrame}), PolicyAnswer::Allow);
    // Not taken, but the reply still had to be settled, as a webview may wait for it.
    EXPECT_FALSE(hooks.file_input("x", {}, counting()));
    EXPECT_EQ(sent, 1);  // the unused reply settled with "no files"

    WebviewHandlers handlers;
    handlers.navigation = [](const NavigationRequest&) -> PolicyAnswer { throw std::runtime_error("x"); };
    handlers.new_window = [](const NewWindowRequest&) -> PolicyAnswer { throw std::runtime_error("x"); };
    // The handler owns the reply it is given. When it throws, the reply is destroyed with it, and
    // that sends the fallback.
    handlers.file_input = [](const FileInputRequest&, FileInputReply) { throw std::runtime_error("x"); };
    hooks.set_handlers("w", handlers);
    // An exception must not reach the backend, so a failing decision becomes a refusal.
    EXPECT_EQ(hooks.navigation("w", {}), PolicyAnswer::Deny);
    EXPECT_EQ(hooks.new_window("w", {}), PolicyAnswer::Deny);
    sent = 0;
    last = std::vector<std::string>{"unset"};
    // True because a handler was there to take the request, even though it failed.
    EXPECT_TRUE(hooks.file_input("w", {}, counting()));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(last, std::nullopt);

    // A reply answered twice sends once; copies share it.
    sent = 0;
    {
        auto reply = counting();
        auto copy = reply;
        reply(std::vector<std::string>{"/a"});
        // The first answer wins: "/b" is dropped because the copy knows that "/a" was sent.
        copy(std::vector<std::string>{"/b"});
        EXPECT_TRUE(copy.answered());
    }
    // Read after the block, so it also shows that destroying both copies sent nothing more.
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(last, (std::vector<std::string>{"/a"}));

    hooks.clear_handlers("w");
    EXPECT_FALSE(hooks.has_handlers("w"));
}

TEST(ReloadFromOrigin, reloads_the_window_and_reports_a_missing_one) {
    Desk d;
    WindowOptions options;
    options.label = "main";
    options.url = VASKOR + "/";
    // The desk installs handlers for main but opens no window, so the test has to open one before
    // it can be reloaded.
    ASSERT_TRUE(d.desktop.windows.open_window(options));
    EXPECT_TRUE(reload_from_origin(d.app, "main"));
    EXPECT_EQ(d.desktop.windows.window("main")->reloads, 1);
    // A label without a window is an error for the caller, not a silent success.
    EXPECT_EQ(reload_from_origin(d.app, "vaskor-9").error(), "window not found");
}

}  // namespace
}  // namespace zelk
