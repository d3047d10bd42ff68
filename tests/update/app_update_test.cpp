/*
 * Runs the application's update check against a local HTTPS server that offers a signed archive,
 * and tests the feed reader, the error texts and the event format on their own. The fixture
 * publishes a feed and an archive, runs the check, and looks at its outcome from three sides: the
 * page events in order, the requests the server saw, and a snapshot of the installed folder.
 * Failure cases start from a valid publication and spoil one thing, so the expected text belongs
 * to that one cause. The status and the event recorder are shared between the fixture and copies
 * of its context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "config/app_context.h"
#include "support/recording_page_events.h"
#include "update/app_update.h"
#include "update/update_feed.h"
#include "update_fixture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The page shows one of these three texts for a failed check. The cases compare them word for word
// with the event's error and with update_error_text.
constexpr const char* VERIFY_TEXT = "Uppdateringen kunde inte verifieras och installerades inte.";
constexpr const char* NETWORK_TEXT = "Uppdateringen kunde inte hämtas. Kontrollera internetanslutningen.";
constexpr const char* OTHER_TEXT = "Uppdateringen kunde inte slutföras.";

// Builds the whole expected event, since the tests compare complete objects: members left out are
// null, not absent. event("checking") has null for version, notes and error and false for
// requested, which is true in the events of a check started from the menu.
Json event(const char* status, Json version = nullptr, Json notes = nullptr, Json error = nullptr,
           bool requested = false) {
    return Json{{"status", status}, {"version", version}, {"notes", notes}, {"error", error}, {"requested", requested}};
}

// The feed and its archive over local TLS, an installed application folder, and the page events.
struct UpdateCheck : testing::Test {
    // Members are built in this order and destroyed in reverse, and the later ones depend on it:
    // the server needs both folders, and it goes away before `dir` removes them.
    test::TempDir dir;
    fs::path www = dir.path() / "www";
    test::LocalHttpsServer server{dir.path(), www};
    fs::path prefix = dir.path() / "prefix";
    fs::path installed = test::make_installed_folder(prefix);
    // Taken after the line above has created the installed folder, as the state that a failed or
    // stopped check must leave unchanged.
    std::map<std::string, std::string> before = test::snapshot(prefix);
    test::SigningKey key = test::make_signing_key(dir.path(), "update");
    std::shared_ptr<test::RecordingPageEvents> events = std::make_shared<test::RecordingPageEvents>();
    UpdateContext context;

    // Each test gets a new status and settings that point at its own server. Both early exits
    // below keep the test body from running without a server.
    void SetUp() override {
        if (!server.why_not().empty()) {
            // CI runs as root; there a missing server is a failure, not a reason to skip.
            if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
                FAIL() << server.why_not();
            }
            GTEST_SKIP() << server.why_not();
        }
        context.status = std::make_shared<UpdateStatus>();
        context.events = events;
        // The placeholders are filled in by the code under test. With the version set below, the
        // address must come out as feed_path(), or the server has no feed there.
        context.settings.endpoint =
            server.base() + "/api/app/updates/vaskor-mac/{{target}}/{{arch}}/{{current_version}}";
        context.settings.public_key = key.public_key_base64();
        context.settings.current_version = *parse_semver("1.4.47");
        context.settings.install_dir = installed;
        // Bounds in real time, so that a connection that hangs ends as a failed check and does not
        // hold up the test run. The deadline case lowers the last one to a second.
        context.settings.limits.connect_timeout = std::chrono::seconds(5);
        context.settings.limits.feed_timeout = std::chrono::seconds(20);
        context.settings.limits.stall_timeout = std::chrono::seconds(20);
        context.settings.limits.download_timeout = std::chrono::seconds(20);
    }

    // The endpoint from SetUp with its placeholders filled: linux, this machine's architecture and
    // the running version 1.4.47. A change to either text must be made in the other too.
    std::string feed_path() const {
        return "/api/app/updates/vaskor-mac/linux/" + std::string(update_arch()) + "/1.4.47";
    }
    // Paths are given as in a request, with a leading slash. It is cut off because joining an
    // absolute path to www would replace www altogether.
    void write_www(const std::string& path, const std::string& content) {
        fs::create_directories((www / path.substr(1)).parent_path());
        test::write_file(www / path.substr(1), content);
    }
    // The tests steer the server with files named after the requested path: ".status" here,
    // ".redirect" and ".slow" elsewhere. Such a file stays in force until www is cleared.
    void answer_status(const std::string& path, int status) { write_www(path + ".status", std::to_string(status)); }

    // Publishes an archive of `entries` with its signature and a feed that offers `version`.
    void publish(const std::string& version, const Json& entries, Json notes = nullptr,
                 const test::SigningKey* signer = nullptr) {
        fs::create_directories(www);
        // The archive has to be complete before it is signed below, as the signature covers its
        // bytes. Without a `signer` the key that the settings hold is used, so the result
        // verifies.
        test::make_tar(www / "update.tar.gz", entries);
        Json feed{{"version", version},
                  {"notes", notes},
                  {"pub_date", "2026-12-01T10:00:00Z"},
                  {"url", server.base() + "/update.tar.gz"},
                  {"signature", test::encode_base64(test::sign_file(signer ? *signer : key, www / "update.tar.gz"))}};
        write_www(feed_path(), feed.dump());
    }
    // Changes one member of the feed already published and leaves the archive and its signature
    // alone. publish must have run before, because parsing the empty text of a missing feed
    // throws. A null value makes the member null and does not remove it.
    void set_feed_member(const std::string& name, Json value) {
        Json feed = Json::parse(test::read_file(www / feed_path().substr(1)));
        feed[name] = std::move(value);
        write_www(feed_path(), feed.dump());
    }

    bool archive_requested() const {
        const auto requests = server.requests();
        return std::find(requests.begin(), requests.end(), "GET /update.tar.gz") != requests.end();
    }
    // Waits until the server has seen `request`; false after 20 s without it.
    bool wait_for_request(const std::string& request) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The check under test runs on another thread, so the server's log is polled with a short
        // sleep between looks.
        while (std::chrono::steady_clock::now() < deadline) {
            const auto requests = server.requests();
            if (std::find(requests.begin(), requests.end(), request) != requests.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Runs one check to its end on the calling thread, so its events are complete on return.
    // Clearing first keeps an earlier run's events out of the answer, and the flag must be down
    // again whether the check succeeded or failed. The empty label is what the recorder stores for
    // an event sent to every window.
    std::vector<Json> run(UpdateCheckOrigin origin = UpdateCheckOrigin::Launch) {
        events->clear();
        run_update_check(context, origin);
        EXPECT_FALSE(context.status->checking.load());
        for (const auto& recorded : events->events()) EXPECT_EQ(recorded.label, "") << "sent to one window only";
        return events->details(APP_UPDATE_EVENT);
    }
};

// The second check differs from the first in its events: it goes straight to "ready", without
// "checking" and without the notes, because only the version that waits is repeated.
TEST_F(UpdateCheck, a_newer_version_is_downloaded_verified_installed_and_announced_then_only_repeated) {
    publish("1.5.0", test::app_entries("1.5.0"), "Snabbare uppladdningar");
    EXPECT_EQ(run(), (std::vector<Json>{event("checking"), event("downloading", "1.5.0", "Snabbare uppladdningar"),
                                        event("ready", "1.5.0", "Snabbare uppladdningar")}));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET " + feed_path(), "GET /update.tar.gz"}));
    EXPECT_EQ(test::read_file(installed / "version"), "1.5.0\n");
    EXPECT_EQ(test::read_file(prefix / "bin" / "zelk-vaskor"), "#!/bin/sh\necho new\n");
    // The waiting version is kept in the shared status, which is where the next check finds it.
    EXPECT_EQ(ready_update_version(*context.status), "1.5.0");

    // The menu's check afterwards only repeats the waiting version, without a request.
    EXPECT_EQ(run(UpdateCheckOrigin::Menu), std::vector<Json>{event("ready", "1.5.0", nullptr, nullptr, true)});
    // Still the feed and the archive of the first check.
    EXPECT_EQ(server.requests().size(), 2u);
}

// A feed can say "nothing new" in two ways: by offering the running version or by answering 204
// with no offer. Both must report 1.4.47 as the current version.
TEST_F(UpdateCheck, no_newer_version_is_up_to_date_with_the_running_version) {
    publish("1.4.47", test::app_entries("1.4.47"));
    EXPECT_EQ(run(UpdateCheckOrigin::Menu), (std::vector<Json>{event("checking", nullptr, nullptr, nullptr, true),
                                                               event("up_to_date", "1.4.47", nullptr, nullptr, true)}));
    // The published feed is still there, but the status file makes the server answer 204 in its
    // place.
    answer_status(feed_path(), 204);
    EXPECT_EQ(run(), (std::vector<Json>{event("checking"), event("up_to_date", "1.4.47")}));
    // Neither check fetched the archive.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET " + feed_path(), "GET " + feed_path()}));
    EXPECT_EQ(test::snapshot(prefix), before);
}

TEST_F(UpdateCheck, a_check_under_way_absorbs_another_without_a_word) {
    publish("1.5.0", test::app_entries("1.5.0"));
    // Raised by hand to stand for a check that is running. The call must leave it up, since it
    // belongs to that other check. run() cannot be used here, as it expects the flag to be down
    // afterwards.
    context.status->checking = true;
    events->clear();
    run_update_check(context, UpdateCheckOrigin::Menu);
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(context.status->checking.load());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheck, every_failure_is_announced_with_its_page_text_and_leaves_the_application_as_it_was) {
    // A valid key pair that the settings do not hold: its signature is well formed but must be
    // refused.
    const test::SigningKey stranger = test::make_signing_key(dir.path(), "stranger");
    const std::string plain_http = "http://127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1);
    struct Case {
        const char* name;
        // Called after a fresh publication of 1.5.0, so it only has to change what its case is
        // about. It may edit the files under www, the settings or the installed folder, which the
        // loop puts back.
        std::function<void()> arrange;
        bool downloads;  // a "downloading" event and the archive's request come before the failure
        const char* text;
    } cases[] = {
        {"feed answers 500", [&] { answer_status(feed_path(), 500); }, false, OTHER_TEXT},
        {"feed answers 504", [&] { answer_status(feed_path(), 504); }, false, NETWORK_TEXT},
        {"feed is not json", [&] { write_www(feed_path(), "{\"version\": "); }, false, OTHER_TEXT},
        {"feed is not an object", [&] { write_www(feed_path(), "[]"); }, false, OTHER_TEXT},
        {"feed without url", [&] { set_feed_member("url", nullptr); }, false, OTHER_TEXT},
        {"feed version not semantic", [&] { set_feed_member("version", "1.5"); }, false, OTHER_TEXT},
        {"feed redirected to http", [&] { write_www(feed_path() + ".redirect", plain_http + feed_path()); }, false,
         OTHER_TEXT},
        {"signature not base64", [&] { set_feed_member("signature", "not base64!"); }, false, VERIFY_TEXT},
        {"no server", [&] { context.settings.endpoint = "https://127.0.0.1:1/{{target}}"; }, false, NETWORK_TEXT},
        // What the feed says is enough to know these before the download.
        {"signed with another key", [&] { publish("1.5.0", test::app_entries("1.5.0"), "Notes", &stranger); }, false,
         VERIFY_TEXT},
        {"unwritable folder", [&] { ASSERT_TRUE(test::make_read_only(prefix / "lib")); }, false, OTHER_TEXT},
        {"not an installed application",
         [&] {
             // install_dir holds either a folder or the reason why there is none; here it is given
             // the reason.
             context.settings.install_dir = fail("this copy of Zelk Vaskor is not an installed application folder");
         },
         false, OTHER_TEXT},
        {"signature of other bytes",
         [&] { test::make_tar(www / "update.tar.gz", test::app_entries("1.5.0", "tampered")); }, true, VERIFY_TEXT},
        {"trusted comment edited",
         [&] {
             // Signs the right archive with the right key and then alters only the comment. The 11
             // is the length of "timestamp:1", so a single digit differs and the refusal can come
             // only from the comment.
             const std::string file = test::sign_file(key, www / "update.tar.gz", "timestamp:1\tfile:update.tar.gz");
             std::string edited = file;
             edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
             set_feed_member("signature", test::encode_base64(edited));
         },
         true, VERIFY_TEXT},
        {"archive answers 404", [&] { answer_status("/update.tar.gz", 404); }, true, OTHER_TEXT},
        {"archive answers 504", [&] { answer_status("/update.tar.gz", 504); }, true, NETWORK_TEXT},
        {"archive redirected to http", [&] { write_www("/update.tar.gz.redirect", plain_http + "/update.tar.gz"); },
         true, OTHER_TEXT},
        {"archive address is http", [&] { set_feed_member("url", plain_http + "/update.tar.gz"); }, false, OTHER_TEXT},
        {"archive over the size cap", [&] { context.settings.max_archive_bytes = 64; }, true, OTHER_TEXT},
        {"archive past the unpack limit", [&] { context.settings.unpack_limits.max_entries = 2; }, true, OTHER_TEXT},
        {"download past its deadline",
         [&] {
             // The slow marker is an empty file; its presence is what counts. With the limit cut
             // from 20 seconds to 1, the download runs into its deadline.
             write_www("/update.tar.gz.slow", "");
             context.settings.limits.download_timeout = std::chrono::seconds(1);
         },
         true, NETWORK_TEXT},
        {"archive version not newer", [&] { publish("1.5.0", test::app_entries("1.4.47"), "Notes"); }, true,
         OTHER_TEXT},
        // A feed that names a version its archive does not hold installs nothing, and so does not
        // announce that version as ready at every later check.
        {"archive not the offered version", [&] { publish("9.9.9", test::app_entries("1.4.48"), "Notes"); }, true,
         OTHER_TEXT},
        // Without its supervisor the new program could start none of its children.
        {"archive without the supervisor",
         [&] { publish("1.5.0", test::with_entry(test::app_entries("1.5.0"), "./zelk-vaskor-supervisor"), "Notes"); },
         true, OTHER_TEXT},
    };
    // Cases overwrite the endpoint, limits and install folder, so each one starts again from this
    // copy.
    const UpdateSettings settings = context.settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the status, redirect and slow files of the case before, which would
        // otherwise still steer the server.
        fs::remove_all(www);
        context.settings = settings;
        publish("1.5.0", test::app_entries("1.5.0"), "Notes");
        c.arrange();
        // The server's log grows over the whole table, so only the requests after this mark belong
        // to the case.
        const std::size_t requests_before = server.requests().size();
        std::vector<Json> expected{event("checking")};
        if (c.downloads) {
            // The offered version is read back from the feed because a case may have published
            // another one, such as 9.9.9. Cases that fail before the download may have no readable
            // feed, so they do not get here.
            const Json feed = Json::parse(test::read_file(www / feed_path().substr(1)));
            expected.push_back(event("downloading", feed["version"], "Notes"));
        }
        expected.push_back(event("failed", nullptr, nullptr, c.text));
        EXPECT_EQ(run(), expected);
        const auto requests = server.requests();
        EXPECT_EQ(std::find(requests.begin() + requests_before, requests.end(), "GET /update.tar.gz") != requests.end(),
                  c.downloads);
        // Done before the snapshot and the next case, so that the folder is writable again. It
        // runs for each case, though only one makes the folder read-only.
        test::undo_read_only(prefix / "lib");
        EXPECT_EQ(test::snapshot(prefix), before);
        // The status is shared by the whole table. A version left behind as ready would make the
        // next check repeat it and never reach its own failure.
        EXPECT_FALSE(ready_update_version(*context.status));
    }
}

// Redirects both steps, the feed and the archive, to other paths on the same HTTPS server. The
// request log shows each address followed by the one it led to, four requests for one update.
TEST_F(UpdateCheck, a_redirect_within_https_is_followed) {
    publish("1.5.0", test::app_entries("1.5.0"));
    // Set before the feed is copied to its new place, so that the copy also names the moved
    // archive.
    set_feed_member("url", server.base() + "/moved.tar.gz");
    write_www("/moved/feed.json", test::read_file(www / feed_path().substr(1)));
    write_www(feed_path() + ".redirect", server.base() + "/moved/feed.json");
    write_www("/moved.tar.gz.redirect", server.base() + "/update.tar.gz");
    EXPECT_EQ(run(), (std::vector<Json>{event("checking"), event("downloading", "1.5.0"), event("ready", "1.5.0")}));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET " + feed_path(), "GET /moved/feed.json",
                                                           "GET /moved.tar.gz", "GET /update.tar.gz"}));
    EXPECT_EQ(test::read_file(installed / "version"), "1.5.0\n");
}

// Stops a check at two points, in the delay before it begins and in the middle of the archive's
// download. In both cases the events end where the check was, with no "failed" added.
TEST_F(UpdateCheck, quitting_stops_and_joins_a_check_that_waits_or_downloads_and_it_tells_nobody) {
    publish("1.5.0", test::app_entries("1.5.0"));
    // Keeps the download going long enough for the menu case to be stopped inside it.
    write_www("/update.tar.gz.slow", "");
    struct Case {
        const char* name;
        UpdateCheckOrigin origin;
        std::chrono::milliseconds launch_delay;
        const char* reached;  // the request the check is stopped after; none when it waits
        std::vector<Json> events;
    } cases[] = {
        {"launch check in its delay", UpdateCheckOrigin::Launch, std::chrono::hours(1), nullptr, {}},
        {"menu check in its download",
         UpdateCheckOrigin::Menu,
         std::chrono::milliseconds(0),
         "GET /update.tar.gz",
         {event("checking", nullptr, nullptr, nullptr, true), event("downloading", "1.5.0", nullptr, nullptr, true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events->clear();
        // A copy of its own, so that its use count tells whether the check has let go. The copy
        // still shares the status and the events with the fixture, which is where the results are
        // read.
        auto check = std::make_shared<UpdateContext>(context);
        check->settings.launch_delay = c.launch_delay;
        {
            // No call stops the check here: leaving this inner scope destroys the owner while the
            // check is waiting or downloading. With a delay of an hour, a stop that did not
            // interrupt the wait would hang the test.
            UpdateChecks checks;
            ASSERT_TRUE(checks.start(check, [origin = c.origin](UpdateContext& started) {
                if (origin == UpdateCheckOrigin::Launch) {
                    update_on_launch(started);
                } else {
                    run_update_check(started, origin);
                }
            }));
            if (c.reached) {
                // Makes sure the download has begun, as a check stopped earlier would lack the
                // "downloading" event.
                ASSERT_TRUE(wait_for_request(c.reached));
            }
        }
        // The owner is gone only once its check has ended: nothing else holds the check's context.
        EXPECT_EQ(check.use_count(), 1);
        // Read through the fixture's context, which shares its status with the copy: a stopped
        // check must lower the flag too.
        EXPECT_FALSE(context.status->checking.load());
        EXPECT_EQ(events->details(APP_UPDATE_EVENT), c.events);
        EXPECT_EQ(test::snapshot(prefix), before);
    }
    // A stopped owner starts nothing more.
    UpdateChecks stopped;
    // Stopped before anything was started, which must return at once and still make the start
    // below answer false.
    stopped.stop_and_join();
    EXPECT_FALSE(stopped.start(std::make_shared<UpdateContext>(context), [](UpdateContext&) {}));
}

// The rows fix the order of the rules as well as the words. Case does not matter, and a text that
// speaks of both a signature and the network counts as a verification failure. Status 504 is a
// network matter while 404 is not, and an empty error falls to the general text.
TEST(UpdateErrorText, sorts_errors_into_three_page_texts_by_their_words) {
    const struct {
        const char* error;
        const char* text;
    } cases[] = {
        {"the update SIGNATURE does not match", VERIFY_TEXT},
        {"could not Verify the key", VERIFY_TEXT},
        {"network error: Couldn't connect to server", NETWORK_TEXT},
        {"Download request failed with status: 504 Gateway Timeout", NETWORK_TEXT},
        {"operation timed out", NETWORK_TEXT},
        {"DNS lookup failed", NETWORK_TEXT},
        {"signature check after a network error", VERIFY_TEXT},
        {"Download request failed with status: 404 Not Found", OTHER_TEXT},
        {"", OTHER_TEXT},
    };
    for (const auto& c : cases) EXPECT_EQ(update_error_text(c.error), c.text) << c.error;
}

TEST(UpdateFeed, offers_only_a_newer_version_with_everything_it_needs) {
    const SemVer running = *parse_semver("1.4.47");
    // The feed carries the signature in base64; the offer must hold it decoded, which the last
    // check in the loop compares.
    const std::string signature = test::encode_base64("untrusted comment: x\n");
    // Takes Json values and not strings, so that a row can give a null url or a number as the
    // version. Notes and date are null throughout and must not prevent an offer.
    auto feed = [&](Json version, Json url = "https://h/a.tar.gz") {
        return Json{
            {"version", version}, {"notes", nullptr}, {"pub_date", nullptr}, {"url", url}, {"signature", signature}}
            .dump();
    };
    // A row has three outcomes: an offered version, nothing offered and no error for "up to date",
    // or an error. The older version without a url is up to date, which shows that the url is
    // needed only once the version is newer.
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::optional<std::string> offered;  // the version offered; none for "up to date"
        std::string error;                   // the start of the error, when there is one
    } cases[] = {
        {"no content", 204, "", std::nullopt, ""},
        {"newer", 200, feed("1.5.0"), "1.5.0", ""},
        {"newer patch", 200, feed("1.4.48"), "1.4.48", ""},
        {"same", 200, feed("1.4.47"), std::nullopt, ""},
        {"older without a url", 200, feed("1.4.0", nullptr), std::nullopt, ""},
        {"newer without a url", 200, feed("1.5.0", nullptr), std::nullopt,
         "the update feed's answer has no text \"url\""},
        {"newer over plain http", 200, feed("1.5.0", "http://h/a.tar.gz"), std::nullopt,
         "the update feed's url is not https: http://h/a.tar.gz"},
        {"version a number", 200, feed(15), std::nullopt, "the update feed's answer has no text \"version\""},
        {"not found", 404, "", std::nullopt, "the update feed answered with status 404 Not Found"},
        {"not json", 200, "<html>", std::nullopt, "the update feed's answer is not JSON"},
    };
    for (const auto& c : cases) {
        auto offer = read_update_feed(c.status, c.body, running);
        // A row with an error text expects no result at all. Only the start is compared, so the
        // message may go on with details.
        if (!c.error.empty()) {
            ASSERT_FALSE(offer) << c.name;
            EXPECT_TRUE(offer.error().starts_with(c.error)) << c.name << ": " << offer.error();
            continue;
        }
        ASSERT_TRUE(offer) << c.name << ": " << offer.error();
        // There are two layers: `offer` holds a result or an error, and the result is itself empty
        // when the application is up to date. That empty result is compared as nullopt.
        EXPECT_EQ(*offer ? std::optional((*offer)->version) : std::nullopt, c.offered) << c.name;
        if (*offer) EXPECT_EQ((*offer)->signature, "untrusted comment: x\n") << c.name;
    }
}

TEST(AppVersion, the_installed_version_file_and_the_version_the_updater_compares_are_one) {
    // The build writes the version file that `cmake --install` puts beside the program; the update
    // feed's address and the "newer" check use the configuration's version.
    auto context = build_app_context(compiled_assets());
    ASSERT_TRUE(context) << context.error();
    // The file holds the version and a line end, so the newline is added to the version that the
    // configuration gives.
    EXPECT_EQ(test::read_file(fs::path(ZELK_TEST_BINARY_DIR) / "install-files" / "version"),
              (*context)->package.version.to_string() + "\n");
    EXPECT_EQ((*context)->package.version.to_string(), APP_VERSION);
}

TEST(AppUpdateEvent, is_compact_json_with_its_members_in_order) {
    // The error is not set and must appear as null, not be left out. Comparing the text and not a
    // parsed object is what checks the order of the members and the missing spaces.
    AppUpdateEvent ready{.state = AppUpdateState::Ready, .version = "1.5.0", .notes = "Nytt", .requested = true};
    EXPECT_EQ(dump_compact(app_update_event_json(ready)),
              R"({"status":"ready","version":"1.5.0","notes":"Nytt","error":null,"requested":true})");
    // Checks the filling of the address by itself, with one value for each of the three
    // placeholders.
    EXPECT_EQ(fill_update_endpoint("https://h/u/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "1.4.47"),
              "https://h/u/linux/x86_64/1.4.47");
}

}  // namespace
}  // namespace zelk
