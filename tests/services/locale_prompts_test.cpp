/*
 * Checks how a language is chosen, how a two-button native prompt is asked and answered across
 * threads, and how its texts are built. The prompt tests drive show_native_prompt through a
 * PromptHost made of a loop, dialogs and a desktop. On the loop's main thread the dialog runs at
 * once, while from any other thread the question is posted and the asker blocks until the loop
 * serves or destroys the job. One shared busy flag lets a single question through at a time, so
 * the tests often end with a second prompt to show that the flag was released. The language
 * override is shared by the whole process as well, which is why the table tests pass an override
 * as an argument instead of setting it.
 */
#include "services/locale_prompts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/headless/headless.h"
#include "platform/linux/system_desktop.h"

namespace zelk {
namespace {

// Members are built in declaration order, so desktop has to stay above host, whose initializer
// reads desktop.platform(). The constructor makes the creating thread the loop's main thread, so a
// test must build its Desk on the thread that later calls run_pending().
struct Desk {
    HeadlessPlatform desktop;
    PromptHost host{desktop.platform().loop, desktop.platform().dialogs, desktop.platform().desktop};
    Desk() { desktop.loop.adopt_current_thread(); }
};

// Only the message varies, which lets tests with several askers give each question its own text.
// Deny is not the default button here, unlike in the prompts from build_action_prompt.
NativePrompt sample_prompt(std::string message = "Fråga") {
    return NativePrompt{std::move(message), "Brödtext", "Ja", "Nej", false};
}

// ---- language ---------------------------------------------------------------------------------

TEST(PrefersSwedish, follows_the_override_else_the_first_preferred_language) {
    struct Case {
        LocaleOverride override;
        std::vector<std::string> languages;
        bool swedish;
    };
    // Only the first entry decides, and only by its language part: "en-US" before "sv-SE" is not
    // Swedish, and neither is "en-SE" despite its region. An empty list differs from a list whose
    // first entry is empty or broken: the former means Swedish, the latter does not.
    const Case cases[] = {
        {LocaleOverride::Unset, {"sv-SE", "en-US"}, true},
        {LocaleOverride::Unset, {"en-US", "sv-SE"}, false},
        {LocaleOverride::Unset, {}, true},  // nothing readable: the home language
        {LocaleOverride::Unset, {""}, false},
        {LocaleOverride::Unset, {"s"}, false},
        {LocaleOverride::Unset, {"sv"}, true},
        {LocaleOverride::Unset, {"SV-FI"}, true},
        {LocaleOverride::Unset, {"en-SE"}, false},
        {LocaleOverride::Unset, {"\xff\xfe"}, false},  // not UTF-8
        {LocaleOverride::Swedish, {"en-US"}, true},
        {LocaleOverride::English, {"sv-SE"}, false},
        {LocaleOverride::English, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefers_swedish_given(c.override, c.languages), c.swedish)
            << static_cast<int>(c.override) << " " << (c.languages.empty() ? "(none)" : c.languages.front());
    }
}

TEST(PrefersSwedish, reads_the_message_languages_of_the_environment_as_gettext_does) {
    using Env = std::map<std::string, std::string>;
    // Each row gives the variables, the list they must produce and the choice that follows from
    // it, so a failure shows whether the parsing or the decision broke.
    struct Case {
        Env env;
        std::vector<std::string> languages;
        bool swedish;
    };
    // The codeset and the @modifier are cut and the underscore becomes a hyphen, so "sv_SE.UTF-8"
    // and "sv_SE@euro" both give "sv-SE". "C" and "POSIX" stand for "en". The message locale is
    // added after the LANGUAGE entries, hence "en_GB:sv" with LANG "sv_SE.UTF-8" gives en-GB, sv,
    // sv-SE.
    const Case cases[] = {
        {{}, {}, true},
        {{{"LANG", "sv_SE.UTF-8"}}, {"sv-SE"}, true},
        {{{"LANG", "en_US.UTF-8"}}, {"en-US"}, false},
        {{{"LANG", "C"}}, {"en"}, false},
        {{{"LANG", "C.UTF-8"}}, {"en"}, false},
        {{{"LANG", "POSIX"}}, {"en"}, false},
        {{{"LANG", "sv_SE@euro"}}, {"sv-SE"}, true},
        // The message locale is LC_ALL, else LC_MESSAGES, else LANG; empty ones do not count.
        {{{"LC_ALL", "C"}, {"LANG", "sv_SE.UTF-8"}}, {"en"}, false},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "sv_FI.UTF-8"}, {"LANG", "en_GB"}}, {"sv-FI"}, true},
        // LANGUAGE comes first, in its own order, empty entries skipped.
        {{{"LANGUAGE", "en_GB:sv"}, {"LANG", "sv_SE.UTF-8"}}, {"en-GB", "sv", "sv-SE"}, false},
        {{{"LANGUAGE", "::sv:"}, {"LANG", "en_US"}}, {"sv", "en-US"}, true},
        {{{"LANGUAGE", ""}, {"LANG", "en_US"}}, {"en-US"}, false},
    };
    for (const auto& c : cases) {
        const auto languages =
            preferred_languages_from_environment([&](std::string_view name) -> std::optional<std::string> {
                // The lookup keeps an unset variable (nullopt) apart from one set to an empty
                // string, so the rows with LC_ALL or LANGUAGE set to "" really test the empty
                // case.
                const auto it = c.env.find(std::string(name));
                if (it == c.env.end()) return std::nullopt;
                return it->second;
            });
        EXPECT_EQ(languages, c.languages);
        EXPECT_EQ(prefers_swedish_given(LocaleOverride::Unset, languages), c.swedish);
    }
}

// The override is process-wide and never unset, so its whole story is one test.
TEST(PrefersSwedish, the_page_override_wins_and_only_sv_or_en_change_it) {
    Desk d;
    d.desktop.desktop.set_preferred_languages({"en-US", "sv-SE"});
    // Holds only while nothing earlier in the process has set an override, so other tests in this
    // program must not call set_locale_override.
    ASSERT_EQ(locale_override(), LocaleOverride::Unset);
    EXPECT_FALSE(prefers_swedish(d.host.desktop));
    d.desktop.desktop.set_preferred_languages({"sv-SE"});
    EXPECT_TRUE(prefers_swedish(d.host.desktop));  // asked anew each time, never cached

    // No value, a text shorter than a language code and an unknown language must all leave the
    // state at Unset.
    set_locale_override(std::nullopt);
    set_locale_override("e");
    set_locale_override("fr");
    EXPECT_EQ(locale_override(), LocaleOverride::Unset);

    set_locale_override("sv");
    // The desktop now says English, so a Swedish answer below can only come from the override.
    d.desktop.desktop.set_preferred_languages({"en-US"});
    EXPECT_TRUE(prefers_swedish(d.host.desktop));
    EXPECT_TRUE(prefers_swedish());
    // A region may follow and case does not matter: "EN-gb" counts as English, and "Sv-x" further
    // down as Swedish.
    set_locale_override("EN-gb");
    EXPECT_FALSE(prefers_swedish(d.host.desktop));
    set_locale_override("fr");
    EXPECT_FALSE(prefers_swedish(d.host.desktop));
    set_locale_override(std::nullopt);
    EXPECT_FALSE(prefers_swedish(d.host.desktop));
    EXPECT_FALSE(prefers_swedish());
    set_locale_override("Sv-x");
    EXPECT_TRUE(prefers_swedish(d.host.desktop));
}

// ---- show_native_prompt -----------------------------------------------------------------------

TEST(ShowNativePrompt, on_the_main_thread_runs_the_dialog_directly) {
    Desk d;
    // The answer has to be queued before the call, because on the main thread the call does not
    // return until the dialog has been answered.
    d.desktop.dialogs.queue_prompt_answer(true);
    EXPECT_EQ(show_native_prompt(d.host, NativePrompt{"M", "I", "Ja", "Nej", true}), PromptAnswer::Accept);
    ASSERT_EQ(d.desktop.dialogs.prompts().size(), 1u);
    const auto shown = d.desktop.dialogs.prompts()[0];
    EXPECT_EQ(shown.message, "M");
    EXPECT_EQ(shown.informative, "I");
    EXPECT_EQ(shown.accept_title, "Ja");
    EXPECT_EQ(shown.deny_title, "Nej");
    EXPECT_TRUE(shown.deny_is_default);
    // The deny button, or no answer at all, is a refusal.
    d.desktop.dialogs.queue_prompt_answer(false);
    EXPECT_EQ(show_native_prompt(d.host, sample_prompt()), PromptAnswer::Deny);
    // The call above used up the only queued answer, so this one meets an empty queue and must
    // still come back as Deny.
    EXPECT_EQ(show_native_prompt(d.host, sample_prompt()), PromptAnswer::Deny);
}

TEST(ShowNativePrompt, from_a_worker_waits_for_the_main_thread_to_answer) {
    Desk d;
    d.desktop.dialogs.queue_prompt_answer(true);
    // Starts as a value the test does not expect, so an answer that was never written cannot pass.
    PromptAnswer answer = PromptAnswer::Busy;
    // The worker blocks inside this call until the main thread runs the posted job, so the main
    // thread has to keep pumping the loop rather than go straight to join().
    std::thread worker([&] { answer = show_native_prompt(d.host, sample_prompt()); });
    while (d.desktop.dialogs.prompts().empty()) d.desktop.loop.run_pending();
    // The pumping stops as soon as a prompt is recorded, when the worker may still be storing its
    // answer. Reading answer is sound only after the join.
    worker.join();
    EXPECT_EQ(answer, PromptAnswer::Accept);
}

TEST(ShowNativePrompt, two_threads_at_once_show_one_dialog_and_the_other_is_busy) {
    Desk d;
    // Deny is neither of the two expected results, so a slot that was not written would show up in
    // the counts below.
    PromptAnswer answers[2] = {PromptAnswer::Deny, PromptAnswer::Deny};
    // Counts askers that have returned. The responder holds the dialog open until it reaches 1,
    // and that first one must be the refused asker, since the other is waiting for this very
    // dialog. If the second question were queued instead of refused, the test would hang here.
    std::atomic<int> finished{0};
    // The dialog stays open until the other asker has come back, so the two questions overlap
    // whichever thread comes first.
    d.desktop.dialogs.set_prompt_responder([&](const TwoButtonPrompt&) {
        while (finished.load() < 1) std::this_thread::yield();
        return true;
    });
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes i while the threads run. Each
        // thread writes only its own element of answers, so the array needs no lock.
        threads[i] = std::thread([&, i] {
            answers[i] = show_native_prompt(d.host, sample_prompt("Fråga " + std::to_string(i)));
            // Raised only after the answer is stored, so the count never runs ahead of the
            // results.
            ++finished;
        });
    }
    // The main thread serves the one posted dialog; the busy caller returns without it.
    while (finished.load() < 2) d.desktop.loop.run_pending();
    for (auto& t : threads) t.join();
    EXPECT_EQ(d.desktop.dialogs.prompts().size(), 1u);
    // Either thread may win, so the test counts outcomes instead of naming a thread: {Busy,
    // Accept} and {Accept, Busy} both give busy = 1 and accepted = 1.
    const int busy = (answers[0] == PromptAnswer::Busy) + (answers[1] == PromptAnswer::Busy);
    const int accepted = (answers[0] == PromptAnswer::Accept) + (answers[1] == PromptAnswer::Accept);
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(accepted, 1);
    // The flag is free again afterwards.
    d.desktop.dialogs.set_prompt_responder(nullptr);
    d.desktop.dialogs.queue_prompt_answer(true);
    EXPECT_EQ(show_native_prompt(d.host, sample_prompt()), PromptAnswer::Accept);
}

TEST(ShowNativePrompt, a_question_raised_while_a_dialog_is_open_is_busy_without_a_second_dialog) {
    Desk d;
    PromptAnswer from_main = PromptAnswer::Deny;
    PromptAnswer from_worker = PromptAnswer::Deny;
    int responder_calls = 0;
    // The responder runs on the main thread while the outer prompt is still open, so the first
    // inner call re-enters show_native_prompt on the same thread. It must be refused at once,
    // because waiting for the flag would deadlock.
    d.desktop.dialogs.set_prompt_responder([&](const TwoButtonPrompt&) {
        ++responder_calls;
        from_main = show_native_prompt(d.host, sample_prompt("inre"));
        // The main thread is inside the dialog and cannot pump the loop, so a worker that posted
        // its question and waited would never let this join finish.
        std::thread([&] { from_worker = show_native_prompt(d.host, sample_prompt("arbetare")); }).join();
        return true;
    });
    EXPECT_EQ(show_native_prompt(d.host, sample_prompt()), PromptAnswer::Accept);
    EXPECT_EQ(from_main, PromptAnswer::Busy);
    EXPECT_EQ(from_worker, PromptAnswer::Busy);
    EXPECT_EQ(responder_calls, 1);
    EXPECT_EQ(native_prompt_busy_text(Language::English),
              "Another approval is already waiting in a dialog window. Answer it first.");
    EXPECT_EQ(native_prompt_busy_text(Language::Swedish),
              "Ett annat godkännande väntar redan i ett dialogfönster. Svara på det först.");
}

TEST(ShowNativePrompt, a_dialog_that_throws_is_a_refusal_and_frees_the_flag) {
    Desk d;
    // The exception must not leave show_native_prompt, and the flag has to be released on this
    // path too, or the second prompt below would answer Busy.
    d.desktop.dialogs.set_prompt_responder([](const TwoButtonPrompt&) -> bool { throw std::runtime_error("gone"); });
    EXPECT_EQ(show_native_prompt(d.host, sample_prompt()), PromptAnswer::Deny);
    d.desktop.dialogs.set_prompt_responder(nullptr);
    d.desktop.dialogs.queue_prompt_answer(true);
    EXPECT_EQ(show_native_prompt(d.host, sample_prompt()), PromptAnswer::Accept);
}

// A loop that is never the calling thread's and keeps or refuses what is posted, as a loop that
// has ended would.
class EndedLoop final : public EventLoop {
public:
    // With false, post() refuses the task. With true, it keeps the task but never runs it.
    explicit EndedLoop(bool accept_posts) : accept_posts_(accept_posts) {}
    bool post(Task task) override {
        if (!accept_posts_) return false;
        // post() runs on the asking thread while drop_when_posted() runs on the test's thread, so
        // both take the mutex to reach kept_.
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(task));
        posted_.notify_all();
        return true;
    }
    // Sends every caller down the posting path, whichever thread it is on.
    bool is_main_thread() const override { return false; }
    int run(std::function<Status()>, std::function<void(const RunEvent&)>) override { return 0; }
    void request_exit(int) override {}
    // Waits for a posted task and destroys it unrun.
    void drop_when_posted() {
        // Declared outside the locked block so that the tasks are destroyed after the mutex is
        // released. Destroying one may wake its asker, and that should not happen under the lock.
        std::vector<Task> dropped;
        {
            std::unique_lock lock(mutex_);
            // The predicate also covers a post that came before this wait began, when the
            // notification has already passed.
            posted_.wait(lock, [&] { return !kept_.empty(); });
            dropped.swap(kept_);
        }
    }

private:
    bool accept_posts_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<Task> kept_;
};

TEST(ShowNativePrompt, a_loop_that_refuses_or_drops_the_job_answers_deny_and_frees_the_flag) {
    for (const bool accept_posts : {false, true}) {
        // A fresh loop for each variant, so no kept task carries over. It is declared before the
        // threads and both are joined within the round, so the pointers in host stay valid.
        EndedLoop loop(accept_posts);
        HeadlessDialogs dialogs;
        Platform platform;
        platform.loop = &loop;
        platform.dialogs = &dialogs;
        PromptHost host{platform.loop, platform.dialogs, platform.desktop};
        // Starts as Accept, so the Deny below must have been written by the call.
        PromptAnswer answer = PromptAnswer::Accept;
        std::thread asker([&] { answer = show_native_prompt(host, sample_prompt()); });
        // A refusing loop never fills kept_, so waiting on it would block forever.
        if (accept_posts) loop.drop_when_posted();
        asker.join();
        EXPECT_EQ(answer, PromptAnswer::Deny);
        EXPECT_TRUE(dialogs.prompts().empty());
        // Not Busy: the flag was given back.
        std::thread second([&] { answer = show_native_prompt(host, sample_prompt()); });
        if (accept_posts) loop.drop_when_posted();
        second.join();
        // answer still holds Deny from the first round, but a flag left set would overwrite it
        // with Busy.
        EXPECT_EQ(answer, PromptAnswer::Deny);
    }
}

TEST(RunNativeAlert, off_the_main_thread_shows_nothing_and_denies) {
    Desk d;
    // An accepting answer is ready, so a Deny cannot come from an empty queue.
    d.desktop.dialogs.queue_prompt_answer(true);
    PromptAnswer answer = PromptAnswer::Accept;
    // Nothing pumps the loop during the join, so run_native_alert has to return by itself instead
    // of posting the job and waiting.
    std::thread([&] { answer = run_native_alert(d.host, sample_prompt()); }).join();
    EXPECT_EQ(answer, PromptAnswer::Deny);
    EXPECT_TRUE(d.desktop.dialogs.prompts().empty());
}

// ---- texts ------------------------------------------------------------------------------------

TEST(ShortenPromptText, keeps_the_limit_and_notes_the_full_count) {
    // Exactly at the limit the text is returned unchanged; one character more brings the cut and
    // the note. The limit covers the kept text only, so the result with ellipsis and note is
    // longer than 160.
    const std::string a160(160, 'a');
    EXPECT_EQ(shorten_prompt_text(a160, 160, Language::English), a160);
    EXPECT_EQ(shorten_prompt_text(a160 + "b", 160, Language::English),
              a160 + "…\n\n(Shortened. The full text is 161 characters.)");
    EXPECT_EQ(shorten_prompt_text(a160 + "b", 160, Language::Swedish),
              a160 + "…\n\n(Förkortat. Hela texten är 161 tecken.)");
    // Characters, not bytes: "å" is one character of two bytes.
    EXPECT_EQ(shorten_prompt_text("åäö", 2, Language::English), "åä…\n\n(Shortened. The full text is 3 characters.)");
    EXPECT_EQ(shorten_prompt_text("åäö", 3, Language::English), "åäö");
    EXPECT_EQ(shorten_prompt_text("", 0, Language::English), "");
    EXPECT_EQ(shorten_prompt_text("x", 0, Language::Swedish), "…\n\n(Förkortat. Hela texten är 1 tecken.)");
}

TEST(ShortenPromptText, replaces_controls_and_bidi_marks_but_keeps_tab_and_line_feed) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string output;
    };
    // The NUL row passes its length because a plain literal would end at the zero byte. In the
    // escape sequence only the ESC character is replaced, and "[31m" stays as ordinary text.
    const Case cases[] = {
        {"a\tb\nc", "a\tb\nc"},
        {"a\rb", "a" + fffd + "b"},
        {std::string("a\0b", 3), "a" + fffd + "b"},
        {"a\x1b[31mb", "a" + fffd + "[31mb"},
        {"\x7f", fffd},
        {"\xC2\x85\xC2\x9F\xC2\xA0", fffd + fffd + "\xC2\xA0"},                         // U+0085, U+009F; U+00A0 stays
        {"\xE2\x80\x8E\xE2\x80\x8F", fffd + fffd},                                      // U+200E, U+200F
        {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", fffd + fffd + "\xE2\x80\xAF"},         // U+202A, U+202E; U+202F stays
        {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x81\xAA", fffd + "x" + fffd + "\xE2\x81\xAA"},  // U+2066..2069; U+206A stays
        {"\xE2\x80\x8D", "\xE2\x80\x8D"},                                               // U+200D stays
        {"a\xffz", "a" + fffd + "z"},  // a broken byte is one character
    };
    // The limit of 100 is above the length of every row, so no note is mixed into the results.
    for (const auto& c : cases) EXPECT_EQ(shorten_prompt_text(c.input, 100, Language::English), c.output) << c.input;
    // A replacement counts as one character towards the limit.
    EXPECT_EQ(shorten_prompt_text("\r\r\r", 2, Language::English),
              fffd + fffd + "…\n\n(Shortened. The full text is 3 characters.)");
}

TEST(BuildActionPrompt, titles_by_kind_in_both_languages_with_deny_as_default) {
    struct Case {
        PromptActionKind kind;
        std::string tool;
        Language language;
        std::string title;
    };
    // The tool name appears only in titles of the Tool kind; the other kinds have fixed wording
    // after the program's name.
    const Case cases[] = {
        {PromptActionKind::Command, "", Language::Swedish, "Codex vill köra ett kommando på den här datorn"},
        {PromptActionKind::Command, "", Language::English, "Codex wants to run a command on this computer"},
        {PromptActionKind::FileChange, "", Language::Swedish, "Codex vill ändra filer på den här datorn"},
        {PromptActionKind::FileChange, "", Language::English, "Codex wants to change files on this computer"},
        {PromptActionKind::BroaderAccess, "", Language::Swedish, "Codex vill ha utökad behörighet på den här datorn"},
        {PromptActionKind::BroaderAccess, "", Language::English, "Codex wants broader access on this computer"},
        {PromptActionKind::Tool, "WebFetch", Language::Swedish, "Codex vill använda WebFetch"},
        {PromptActionKind::Tool, "WebFetch", Language::English, "Codex wants to use WebFetch"},
        {PromptActionKind::Tool, "", Language::English, "Codex wants to use "},
        // Braces in a name are text, never a placeholder.
        {PromptActionKind::Tool, "{}", Language::English, "Codex wants to use {}"},
    };
    for (const auto& c : cases) {
        const auto prompt = build_action_prompt("Codex", PromptAction{c.kind, c.tool, "ls -la"}, c.language);
        EXPECT_EQ(prompt.message, c.title);
        EXPECT_EQ(prompt.informative, "ls -la");
        EXPECT_EQ(prompt.accept_title, c.language == Language::Swedish ? "Tillåt" : "Allow");
        EXPECT_EQ(prompt.deny_title, c.language == Language::Swedish ? "Neka" : "Deny");
        EXPECT_TRUE(prompt.deny_is_default);
    }
    // Braces in the program's name must survive as well: filling placeholders one after another
    // could put "B" inside "A{}".
    const auto braces = build_action_prompt("A{}", PromptAction{PromptActionKind::Tool, "B", ""}, Language::English);
    EXPECT_EQ(braces.message, "A{} wants to use B");
}

TEST(BuildActionPrompt, shortens_and_cleans_the_title_and_the_detail) {
    const std::string tool(200, 't');
    const auto prompt = build_action_prompt(
        "Claude Code", PromptAction{PromptActionKind::Tool, tool, std::string(2401, 'd') + "\r"}, Language::English);
    // "Claude Code wants to use " is 25 characters, and with 200 of tool name the title is 225,
    // cut at 160. The detail is 2401 letters plus one carriage return, 2402 in all, cut at 2400.
    // All of it is ASCII, so substr by bytes matches the count by characters.
    const std::string title = "Claude Code wants to use " + tool;
    EXPECT_EQ(prompt.message, title.substr(0, 160) + "…\n\n(Shortened. The full text is 225 characters.)");
    EXPECT_EQ(prompt.informative, std::string(2400, 'd') + "…\n\n(Shortened. The full text is 2402 characters.)");
    // The literal is split after \xAE because the "f" and "d" that follow are hex digits and would
    // be read as part of the escape. The expected text is split for the same reason.
    const auto bidi = build_action_prompt("Codex",
                                          PromptAction{PromptActionKind::Command, "",
                                                       "rm \xE2\x80\xAE"
                                                       "fdp.exe"},
                                          Language::Swedish);
    EXPECT_EQ(bidi.informative,
              "rm \xEF\xBF\xBD"
              "fdp.exe");
}

}  // namespace
}  // namespace zelk
