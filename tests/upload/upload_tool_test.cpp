/*
 * Runs the whole tool, from the arguments to the verified copy, and checks both its answer and
 * what it left behind: the journal, the requests the library saw and the panels that were opened.
 * The journal ties a key to one upload id and is written before the library is asked to create the
 * upload, so many tests call twice with one key and expect the second call to read back. Failures
 * are provoked through hooks on the fake library and the dialogs, set before the call. The last
 * tests take the reading of the source file by itself, then the page command that wraps the tool.
 */
#include "upload/upload_tool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/digest.h"
#include "base/interrupt.h"
#include "platform/headless/headless.h"
#include "platform/headless/headless_dialogs.h"
#include "platform/headless/headless_storage.h"
#include "support/test_support.h"
#include "upload/upload_desktop.h"
#include "upload/page_upload.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

using test::ACTOR;
using test::good_claims;
using test::NOW;
using test::session_token;
using test::WORKSPACE;

// The tool against the local fake of the maker's services, with a scripted picker and a main loop
// driven by the test thread.
class UploadToolTest : public ::testing::Test, protected test::UploadDesktop {
protected:
    // Makes a new context for each call, so two calls with the same key share nothing in the
    // context itself; what the second knows comes from the journal, the keychain and the library.
    // The shared pointer is copied into the work, which keeps the context alive on the worker. A
    // given active function replaces the run that is always current.
    Json call(const Arguments& arguments, std::function<std::optional<std::string>()> active = nullptr) {
        auto context = this->context();
        if (active) context->active_run_id = active;
        return on_worker([context, arguments] { return call_upload_tool(*context, arguments); });
    }

    // Must name the same data folder as services() does, or the tests would look for the journal
    // where the tool does not write it.
    fs::path journal(const std::string& key) {
        return upload_journal_path(dir_.path() / "data", ACTOR, WORKSPACE, key);
    }
};

TEST_F(UploadToolTest, uploads_a_picked_file_and_verifies_the_stored_copy) {
    const std::string content = "%PDF-1.4 course notes";
    const fs::path source = file("notes.pdf", content);
    pick(source);

    const Json result = call({"key-1", source.string()});

    EXPECT_EQ(result["state"], "complete") << result.dump();
    EXPECT_EQ(result["complete"], true);
    EXPECT_EQ(result["byte_identical"], true);
    EXPECT_EQ(result["image_processing"], "unchanged");
    EXPECT_EQ(result["source_sha256"], sha256_hex(content));
    EXPECT_EQ(result["stored_size_bytes"], content.size());
    EXPECT_EQ(result["workspace_id"], WORKSPACE);
    EXPECT_EQ(result["actor_id"], ACTOR);
    // The public address is built from the workspace, the media id and the extension of the picked
    // file.
    EXPECT_EQ(result["url"],
              "http://cdn.test/library/" + WORKSPACE + "/" + result["media_id"].get<std::string>() + ".pdf");

    // The picker started in the hinted file's folder, with the Swedish texts.
    ASSERT_EQ(dialogs_.open_panels().size(), 1u);
    // The hint only chooses the folder; the file itself still comes from the picker.
    EXPECT_EQ(dialogs_.open_panels()[0].initial_folder, source.parent_path().string());
    EXPECT_EQ(dialogs_.open_panels()[0].accept_title, "Ladda upp");

    // The journal was written before the upload, private to the user, and names the upload.
    struct stat status {};
    ASSERT_EQ(::stat(journal("key-1").c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const Json entry = *parse_json(test::read_file(journal("key-1")));
    EXPECT_EQ(entry["record"]["upload_id"], result["upload_id"]);
    // The hash covers the path hint as well as the key, which is how a later call with another
    // hint is recognised.
    EXPECT_EQ(entry["arguments_sha256"], hash_upload_arguments({"key-1", source.string()}));

    // The session token went to the API and nowhere else.
    for (const auto& request : library_.requests()) {
        // Both sides are true or false together: a request to the API without the token fails
        // here, and so does one to the store or the CDN that carries it.
        EXPECT_EQ(request.headers.count("authorization") == 1, request.host == "api.test") << request.host;
        EXPECT_EQ(request.headers.at("user-agent"), "ZelkMirtVaskor/LocalUpload");
    }
}

TEST_F(UploadToolTest, a_repeated_key_reads_back_the_upload_without_a_picker_or_a_second_create) {
    const fs::path source = file("notes.txt", "hello");
    pick(source);
    const Json first = call({"key-1", std::nullopt});
    const std::string journal_before = test::read_file(journal("key-1"));

    const Json again = call({"key-1", std::nullopt});

    // The second answer is assembled from the journal and the library, and still equals the first
    // in each member.
    EXPECT_EQ(again, first);
    EXPECT_EQ(dialogs_.open_panels().size(), 1u);
    // Paths are counted by their beginning, so this prefix takes in the finalize request, whose
    // path continues after the upload id. With a trailing slash, as in later tests, the create is
    // left out.
    EXPECT_EQ(library_.count("POST", "/api/media-library/uploads"), 2);  // one create, one finalize
    EXPECT_EQ(test::read_file(journal("key-1")), journal_before);
}

TEST_F(UploadToolTest, the_same_key_with_another_path_hint_is_a_conflict) {
    struct Case {
        std::optional<std::string> first;
        std::optional<std::string> second;
    };
    int n = 0;
    // The hint is changed, dropped and added in turn: a missing hint is a value of its own and not
    // a wildcard.
    for (const Case& c : {Case{"/home/a/x.pdf", "/home/a/y.pdf"}, Case{"/home/a/x.pdf", std::nullopt},
                          Case{std::nullopt, "/home/a/x.pdf"}}) {
        // A key of its own lets the first call of each round start a new upload.
        const std::string key = "conflict-" + std::to_string(n++);
        pick(file("x.pdf", "pdf"));
        ASSERT_EQ(call({key, c.first})["state"], "complete");
        const Json second = call({key, c.second});
        EXPECT_EQ(second["code"], "idempotency_conflict");
        // The advice is the one for calls that uploaded nothing, and the upload id of the earlier
        // call is not revealed, although that upload is complete.
        EXPECT_EQ(second["next"], std::string(NEXT_BEFORE_UPLOAD));
        EXPECT_FALSE(second.contains("upload_id"));
    }
}

TEST_F(UploadToolTest, a_finalize_failure_is_judged_by_the_status_read_after_it) {
    // The finalize request is answered with a failure, yet the upload is complete, because the
    // tool goes on to read the status and trusts that.
    library_.finalize_fails = true;
    pick(file("notes.csv", "a,b\n1,2\n"));
    EXPECT_EQ(call({"key-1", std::nullopt})["state"], "complete");
}

TEST_F(UploadToolTest, an_unfinished_upload_reports_its_state_and_can_be_read_again) {
    // The upload stays in processing, so the tool gives up waiting and answers with the last state
    // it read. The upload id and the advice let the same key be used to look again.
    library_.never_completes = true;
    pick(file("notes.csv", "a,b\n"));
    const Json result = call({"key-1", std::nullopt});
    EXPECT_EQ(result["complete"], false);
    EXPECT_EQ(result["state"], "processing");
    EXPECT_EQ(result["next"], "Retry this same tool key to read status. Do not create another upload automatically.");
    EXPECT_TRUE(result["upload_id"].is_string());
}

// The application's end while the maker's services hold back an answer: the call answers at once,
// never as complete; from the create on, its journal names the upload, and the same key later
// reads back what the library really holds.
TEST_F(UploadToolTest, an_upload_cut_short_by_the_application_end_answers_at_once_and_its_key_reads_back_the_truth) {
    struct Case {
        std::string name;
        std::string method;
        std::string target;  // the start of the held request's path
        std::string code;
        bool journal;             // the key is committed to an upload id
        std::string later_state;  // of a later call with the same key
    };
    // Each row holds back the request of one step, in the order the tool takes them. Before the
    // create there is no journal, so the later call starts afresh and completes. Cut at the create
    // or the transfer, the key is already bound to an upload whose bytes never got finalized, and
    // the later read finds it in processing. At the status read the finalize has been sent, so the
    // later call finds it complete.
    const std::vector<Case> cases = {
        {"identity", "GET", "/api/auth/me", "http_result_unknown", false, "complete"},
        {"create", "POST", "/api/media-library/uploads", "http_result_unknown", true, "processing"},
        {"transfer", "PUT", "/bucket/ingest/", "transfer_result_unknown", true, "processing"},
        {"status", "GET", "/api/media-library/uploads/", "http_result_unknown", true, "complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "cut-" + c.name;
        const fs::path source = file("cut-" + c.name + ".pdf", "%PDF-1.4 " + c.name);
        pick(source);
        // One promise reports that the request has arrived, the other lets its answer go.
        std::promise<void> held;
        std::promise<void> released;
        std::shared_future<void> release = released.get_future().share();
        // Holds the first matching request only; a second set_value on the same promise would
        // throw.
        bool holding = true;
        // The hook refers to variables of this round, so it has to be taken out again before the
        // round ends. The future is copied into it.
        library_.hold_answers([&, release](const test::FakeRequest& request) {
            if (!holding || request.method != c.method || !request.target.starts_with(c.target)) return;
            holding = false;
            held.set_value();
            // Bounded, so that an end that failed to come fails the test instead of hanging it.
            (void)release.wait_for(std::chrono::seconds(30));
        });
        const auto ending = std::make_shared<Interrupt>();
        auto context = this->context();
        // Both the HTTP requests and the session store watch the same interrupt, as one end of the
        // application has to reach either of them.
        context->services.http.cancel = ending;
        context->services.session.cancel = ending;
        std::chrono::steady_clock::time_point raised_at;
        // The library counts across all rounds, so the finalizes of this one are found by
        // subtraction.
        const int finalizes = library_.count("POST", "/api/media-library/uploads/");
        // Raises the interrupt from a third thread, because the test thread is busy with the main
        // loop and the worker is waiting for the held answer. The time is taken just before the
        // raise.
        std::thread quit([&] {
            held.get_future().wait();
            raised_at = std::chrono::steady_clock::now();
            ending->raise();
        });
        const Json result = on_worker([&] { return call_upload_tool(*context, {key, std::nullopt}); });
        // Taken before the held request is released, so an answer within the second cannot have
        // come from the library. The join then makes raised_at readable here.
        const auto answered_at = std::chrono::steady_clock::now();
        quit.join();
        released.set_value();

        EXPECT_LT(answered_at - raised_at, std::chrono::seconds(1));
        EXPECT_EQ(result["code"], c.code) << result.dump();
        EXPECT_EQ(result["complete"], false);
        EXPECT_EQ(result["state"], "unverified");
        // Finalize comes after the transfer and before the status read, so the last row alone has
        // sent one.
        EXPECT_EQ(library_.count("POST", "/api/media-library/uploads/") - finalizes, c.name == "status" ? 1 : 0);
        EXPECT_EQ(fs::exists(journal(key)), c.journal);
        if (c.journal) {
            EXPECT_EQ(result["next"], std::string(NEXT_AFTER_UPLOAD));
            EXPECT_EQ(result["upload_id"], (*parse_json(test::read_file(journal(key))))["record"]["upload_id"]);
        } else {
            // The picker never opened: its answer waits for the later call.
            EXPECT_FALSE(result.contains("upload_id"));
        }

        // The later call gets a context of its own without the raised interrupt, and no request is
        // held any more.
        library_.hold_answers(nullptr);
        const Json later = call({key, std::nullopt});
        EXPECT_EQ(later["state"], c.later_state) << later.dump();
        if (c.journal) {
            EXPECT_EQ(later["upload_id"], result["upload_id"]);
        }
    }
    // A picker for each new upload, none for the reads of a committed key.
    EXPECT_EQ(dialogs_.open_panels().size(), cases.size());
}

TEST_F(UploadToolTest, stored_bytes_that_differ_fail_for_documents_and_are_reported_for_images) {
    // Flips the lowest bit of the first byte, so % (0x25) becomes $ (0x24). The size stays the
    // same, and the difference shows only in the contents.
    library_.stored_bytes_transform = [](std::string bytes) {
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        return bytes;
    };
    pick(file("notes.pdf", "%PDF-1.4"));
    const Json document = call({"doc", std::nullopt});
    EXPECT_EQ(document["code"], "stored_bytes_mismatch");
    EXPECT_EQ(document["state"], "unverified");
    EXPECT_EQ(document["next"], std::string(NEXT_AFTER_UPLOAD));
    EXPECT_TRUE(document["upload_id"].is_string());

    // The upper-case extension still counts as an image. For images a changed copy is a result to
    // report and not a failure, so the state is complete while byte_identical is false.
    pick(file("photo.PNG", "\x89PNG...."));
    const Json image = call({"img", std::nullopt});
    EXPECT_EQ(image["state"], "complete") << image.dump();
    EXPECT_EQ(image["byte_identical"], false);
    EXPECT_EQ(image["image_processing"], "stored_image_differs_from_source");
}

TEST_F(UploadToolTest, a_stored_copy_that_reads_back_otherwise_is_not_verified) {
    struct Case {
        std::string name;
        // Changes the library's search item, while served changes the bytes of the download;
        // nullptr leaves that side as it is.
        std::function<void(Json&)> item;
        std::function<std::string(std::string)> served;
        std::string code;
    };
    // The file has 14 bytes, so a size of 14 becomes the text 014, which is refused although it
    // has the same number in it. In the last row the item is right and the download has 13 bytes,
    // hence the other code.
    const std::vector<Case> cases = {
        {"the item has no type", [](Json& item) { item.erase("mime_type"); }, nullptr, "media_readback_mismatch"},
        {"the item names another size", [](Json& item) { item["size_bytes"] = 1; }, nullptr, "media_readback_mismatch"},
        {"the item's size is text with a leading zero",
         [](Json& item) { item["size_bytes"] = "0" + item["size_bytes"].dump(); }, nullptr, "media_readback_mismatch"},
        {"the item names another address", [](Json& item) { item["url"] = "http://cdn.test/library/other.pdf"; },
         nullptr, "media_readback_mismatch"},
        {"the download is a byte short", nullptr, [](std::string bytes) { return bytes.substr(1); },
         "stored_size_mismatch"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Both hooks are set in each round, also to nullptr, so that nothing of the round before
        // stays in force.
        library_.search_item_transform = c.item;
        library_.served_bytes_transform = c.served;
        pick(file("notes.pdf", "%PDF-1.4 notes"));
        const Json result = call({"readback-" + std::to_string(n++), std::nullopt});
        EXPECT_EQ(result["code"], c.code) << c.name << ": " << result.dump();
        EXPECT_EQ(result["next"], std::string(NEXT_AFTER_UPLOAD)) << c.name;
    }
}

TEST_F(UploadToolTest, a_file_rewritten_after_its_check_is_never_stored_under_its_record) {
    // Both versions are 8 bytes long, so comparing sizes would not reveal the change; the contents
    // have to be compared with what the record says.
    const std::string checked = "a,b\n1,2\n";
    const fs::path source = file("grades.csv", checked);
    // Between the journal and the transfer, the file gets other bytes of the same size.
    library_.on_create = [&] { test::write_file(source, "a,b\n9,9\n"); };
    pick(source);
    const Json result = call({"key-1", std::nullopt});
    EXPECT_EQ(result["code"], "file_changed_during_read") << result.dump();
    EXPECT_EQ(result["next"], std::string(NEXT_AFTER_UPLOAD));
    EXPECT_TRUE(result["upload_id"].is_string());
    // The transfer was abandoned before its body was complete: nothing reached the store.
    EXPECT_EQ(library_.count("PUT", "/bucket/ingest/"), 0);
    EXPECT_EQ(library_.count("POST", "/api/media-library/uploads/"), 0);  // no finalize
}

TEST_F(UploadToolTest, an_upload_missing_from_the_library_search_is_not_verified) {
    // The upload itself completes, but the search does not list it. Without an item to compare,
    // the tool does not call the upload verified.
    library_.search_misses = true;
    pick(file("notes.txt", "x"));
    EXPECT_EQ(call({"key-1", std::nullopt})["code"], "media_readback_missing");
}

TEST_F(UploadToolTest, a_cancelled_picker_leaves_nothing_behind_and_the_key_stays_usable) {
    // No answer was queued, and the scripted dialogs then act as if the user had cancelled.
    const Json cancelled = call({"key-1", std::nullopt});
    // The whole object is compared, so an upload id or any other extra member would fail the test.
    EXPECT_EQ(cancelled, (Json{{"code", "file_selection_cancelled"},
                               {"complete", false},
                               {"next", std::string(NEXT_BEFORE_UPLOAD)},
                               {"state", "unverified"}}));
    EXPECT_FALSE(fs::exists(journal("key-1")));
    pick(file("notes.txt", "x"));
    EXPECT_EQ(call({"key-1", std::nullopt})["state"], "complete");
}

TEST_F(UploadToolTest, a_run_that_ends_while_the_picker_is_open_gets_no_file) {
    // Atomic because the run is asked for on the worker as well, while the panel's responder
    // changes it.
    std::atomic<bool> live{true};
    const fs::path source = file("notes.txt", "x");
    dialogs_.set_open_panel_responder([&](const OpenPanelOptions& options) -> OpenPanelOutcome {
        live = false;
        // The panel's poll notices the ended run.
        EXPECT_FALSE(options.keep_open());
        // A file is returned all the same, to show that the run is checked again after the picker
        // and the choice is dropped.
        return std::optional(std::vector{source.string()});
    });
    const Json result = call({"key-1", std::nullopt}, [&] {
        return live ? std::optional<std::string>("run-1") : std::optional<std::string>("run-2");
    });
    EXPECT_EQ(result["code"], "upload_session_inactive");
    EXPECT_FALSE(fs::exists(journal("key-1")));
}

TEST_F(UploadToolTest, a_desktop_that_gives_no_chooser_is_explained_to_the_user) {
    // An error from the panel differs from a cancelled choice: it gets a code of its own, and the
    // user is told once by the alert that the picker host counts.
    dialogs_.set_open_panel_responder([](const OpenPanelOptions&) -> OpenPanelOutcome { return fail("no panel"); });
    EXPECT_EQ(call({"key-1", std::nullopt})["code"], "picker_unavailable");
    EXPECT_EQ(refused_alerts_, 1);
    EXPECT_FALSE(fs::exists(journal("key-1")));
}

// The steps build on each other: the token is first good, then removed, then replaced by one of
// another actor. That one is still in place for the empty key, so the last code shows that the
// arguments are checked before the session.
TEST_F(UploadToolTest, failures_before_the_picker_answer_their_codes) {
    EXPECT_EQ(call({"key-1", std::nullopt}, [] { return std::nullopt; })["code"], "upload_session_inactive");
    (void)keychain_.remove("mirt.zelk.vaskor.mac", "zelk_token");
    EXPECT_EQ(call({"key-1", std::nullopt})["code"], "session_required");
    (void)keychain_.set(
        "mirt.zelk.vaskor.mac", "zelk_token",
        session_token(Json{{"sub", "7d444840-9dc0-11d1-b245-5ffdce74fad2"}, {"wid", WORKSPACE}, {"exp", NOW + 10}}));
    EXPECT_EQ(call({"key-1", std::nullopt})["code"], "session_actor_workspace_changed");
    EXPECT_EQ(call({"", std::nullopt})["code"], "invalid_upload_arguments");
    EXPECT_TRUE(dialogs_.open_panels().empty());
}

TEST_F(UploadToolTest, a_second_call_of_a_busy_context_is_refused) {
    // Actor and workspace are left empty and the call is made without a worker: a busy context is
    // refused before either would matter.
    UploadToolContext context;
    context.services = services();
    context.active_run_id = [] { return std::optional<std::string>("run-1"); };
    std::lock_guard held(context.busy);
    EXPECT_EQ(call_upload_tool(context, {"key-1", std::nullopt})["code"], "upload_in_progress");
}

TEST_F(UploadToolTest, an_unusable_journal_is_reported_and_never_overwritten) {
    const fs::path folder = dir_.path() / "data" / std::string(UPLOAD_JOURNAL_FOLDER);
    fs::create_directories(folder);
    // The hash matches the call made below, so a refusal must come from the record and not from an
    // idempotency conflict.
    auto entry = [](Json record) {
        return dump_compact(Json{{"arguments_sha256", hash_upload_arguments({"k", std::nullopt})}, {"record", record}});
    };
    // A record with valid members; the variants below each spoil one of them, so a refusal can be
    // traced to that member.
    Json record{{"actor", ACTOR},
                {"workspace", WORKSPACE},
                {"upload_id", "7d444840-9dc0-41d1-b245-5ffdce74fad2"},
                {"filename", "a.txt"},
                {"content_type", "text/plain"},
                {"size_bytes", 1},
                {"source_sha256", std::string(64, 'a')}};
    Json other_workspace = record;
    other_workspace["workspace"] = ACTOR;
    Json steering_id = record;
    // Placed after /api/media-library/uploads/, this would lead to /api/auth/me. The id is read
    // from a file and becomes part of a request path, so it has to have the form of an id first.
    steering_id["upload_id"] = "../../auth/me";
    Json upper_id = record;
    // The same id in upper case: the tool takes only the spelling that it writes itself.
    upper_id["upload_id"] = "7D444840-9DC0-41D1-B245-5FFDCE74FAD2";
    struct Case {
        std::string name;
        std::string content;
        std::string code;
    };
    // The large file is 8 KiB and one byte. A missing hash counts as one that does not match, and
    // therefore gives the conflict code even though the record is valid.
    const std::vector<Case> cases = {
        {"empty", "", "invalid_upload_journal"},
        {"too large", std::string(8193, ' '), "invalid_upload_journal"},
        {"not json", "{", "invalid_upload_journal"},
        {"no hash", dump_compact(Json{{"record", record}}), "idempotency_conflict"},
        {"other workspace", entry(other_workspace), "invalid_upload_journal"},
        {"path in upload id", entry(steering_id), "invalid_upload_journal"},
        {"upper-case upload id", entry(upper_id), "invalid_upload_journal"},
    };
    for (const Case& c : cases) {
        test::write_file(journal("k"), c.content);
        EXPECT_EQ(call({"k", std::nullopt})["code"], c.code) << c.name;
        // The file must stay as it was: it may be the only trace of an upload, and replacing it
        // would free the key for a second one.
        EXPECT_EQ(test::read_file(journal("k")), c.content) << c.name;
    }
    // A journal replaced by a link is not followed.
    fs::remove(journal("k"));
    // The content behind the link is a valid entry, so the refusal is due to the link alone.
    test::write_file(dir_.path() / "elsewhere.json", entry(record));
    fs::create_symlink(dir_.path() / "elsewhere.json", journal("k"));
    EXPECT_EQ(call({"k", std::nullopt})["code"], "journal_unavailable");
    // None of the ids reached the library, and no unusable journal was taken as leave to pick a
    // new file.
    EXPECT_EQ(library_.count("GET", "/api/media-library/uploads/"), 0);
    EXPECT_TRUE(dialogs_.open_panels().empty());
}

TEST_F(UploadToolTest, a_dangling_link_at_the_journal_path_blocks_a_new_upload) {
    fs::create_directories(journal("k").parent_path());
    // The link points to nothing, yet its name is taken. The journal has to be created as a new
    // file, so the tool reports a conflict and does not write through the link to its target.
    fs::create_symlink(dir_.path() / "missing.json", journal("k"));
    pick(file("a.txt", "x"));
    EXPECT_EQ(call({"k", std::nullopt})["code"], "journal_conflict");
    EXPECT_FALSE(fs::exists(dir_.path() / "missing.json"));
    // Without a journal there is no create, since an upload that no key remembers could not be
    // read back.
    EXPECT_EQ(library_.count("POST", "/api/media-library/uploads"), 0);
}

TEST(ReadUploadSource, checks_the_name_type_and_size_of_the_picked_file) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::string filename;
        std::size_t size;
        std::string expected;  // a content type, or a code
    };
    // A name without a dot is looked up as an extension itself, so "png" passes and "report" does
    // not. The name limit includes the extension: 197 + 4 = 201 characters are too many, 196 + 4 =
    // 200 fit. Images have a lower size limit than documents, as the same size shows for big.png
    // and big.pdf.
    const std::vector<Case> cases = {
        {"upper-case extension", "report.JPG", 10, "image/jpeg"},
        {"a name that is its own extension", "png", 10, "image/png"},
        {"office document", "plan.docx", 10, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"no extension", "report", 10, "unsupported_file_type"},
        {"empty extension", "report.", 10, "unsupported_file_type"},
        {"unknown extension", "tool.exe", 10, "unsupported_file_type"},
        {"empty file", "empty.txt", 0, "invalid_file_size_or_type"},
        {"image past its limit", "big.png", IMAGE_UPLOAD_LIMIT_BYTES + 1, "invalid_file_size_or_type"},
        {"document of the same size", "big.pdf", IMAGE_UPLOAD_LIMIT_BYTES + 1, "application/pdf"},
        {"apostrophe", "it's.txt", 10, "invalid_filename"},
        {"201 characters", std::string(197, 'a') + ".txt", 10, "invalid_filename"},
        {"200 characters", std::string(196, 'a') + ".txt", 10, "text/plain"},
        {"not UTF-8", "\xff.txt", 10, "invalid_filename"},
        {"line feed", "a\nb.txt", 10, "invalid_filename"},
    };
    for (Case c : cases) {
        const fs::path path = dir.path() / c.filename;
        {
            std::ofstream out(path, std::ios::binary);
            if (c.size > 0) {
                // Seeks to the last position and writes one byte: for size 10, a byte at offset 9.
                // The big files get their length without their contents being written out. The
                // block closes the stream, so the full size is on disk before the file is read.
                out.seekp(static_cast<std::streamoff>(c.size - 1));
                out.put('x');
            }
        }
        auto source = read_upload_source(path, ACTOR, WORKSPACE);
        // Content types contain a slash and the codes do not, which tells the two kinds of
        // expectation apart.
        if (c.expected.find('/') != std::string::npos) {
            ASSERT_TRUE(source) << c.name << ": " << source.error();
            EXPECT_EQ(source->record.content_type, c.expected) << c.name;
            EXPECT_EQ(source->record.size_bytes, c.size) << c.name;
            EXPECT_EQ(source->record.filename, c.filename) << c.name;
            // In the 8-4-4-4-12 form of a UUID, index 14 is the first digit of the third group,
            // which holds the version; 4 means a random one.
            EXPECT_EQ(source->record.upload_id[14], '4') << c.name;
        } else {
            ASSERT_FALSE(source) << c.name;
            EXPECT_EQ(source.error(), c.expected) << c.name;
        }
        fs::remove(path);
    }
}

TEST(ReadUploadSource, refuses_links_and_other_kinds_of_file) {
    test::TempDir dir;
    test::write_file(dir.path() / "real.txt", "x");
    fs::create_symlink(dir.path() / "real.txt", dir.path() / "link.txt");
    // A link is refused even though its target is a good file. A folder can be opened, so it fails
    // later and with another code.
    EXPECT_EQ(read_upload_source(dir.path() / "link.txt", ACTOR, WORKSPACE).error(), "file_unavailable");
    fs::create_directory(dir.path() / "folder.txt");
    EXPECT_EQ(read_upload_source(dir.path() / "folder.txt", ACTOR, WORKSPACE).error(), "invalid_file_size_or_type");
    // The text "ACTOR" and not the constant: it is not an id, so it is refused although the file
    // is fine.
    EXPECT_EQ(read_upload_source(dir.path() / "real.txt", "ACTOR", WORKSPACE).error(), "invalid_actor_workspace");
}

TEST(ReadUploadSource, notices_a_file_that_changes_while_it_is_read) {
    test::TempDir dir;
    const fs::path path = dir.path() / "growing.txt";
    // 16 MiB make the read last long enough for a change to fall into it.
    test::write_file(path, std::string(16 * 1024 * 1024, 'x'));
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
        std::int64_t n = 0;
        while (!stop) {
            // Leaves the access time alone and sets a new modification time in each round.
            // Contents and size never change, so the time alone has to give the change away.
            const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + n, static_cast<long>(n % 1000)}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
            ++n;
        }
    });
    bool noticed = false;
    // Whether a change falls into the read is a matter of timing, so there are up to 50 attempts,
    // and one that is noticed suffices.
    for (int attempt = 0; attempt < 50 && !noticed; ++attempt) {
        auto source = read_upload_source(path, ACTOR, WORKSPACE);
        noticed = !source && source.error() == "file_changed_during_read";
    }
    // The thread has to be joined before it goes out of scope; destroying a joinable std::thread
    // ends the process.
    stop = true;
    toucher.join();
    EXPECT_TRUE(noticed);
}

TEST_F(UploadToolTest, the_page_command_runs_the_same_tool_and_refuses_bad_requests_itself) {
    const fs::path source = file("notes.txt", "page upload");
    pick(source);
    PageUploadRequest request{ACTOR, WORKSPACE, "Kursrummet", "en", Json{{"idempotency_key", "page-1"}}};
    auto answer = on_worker([&] { return local_agent_upload_file(services(), request); });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["isError"], false);
    EXPECT_EQ((*answer)["structuredContent"]["state"], "complete");
    // The locale of the request reaches the picker: "en" gives the English button, where the other
    // tests use Swedish.
    EXPECT_EQ(dialogs_.open_panels()[0].accept_title, "Upload");
    // Again with the same key: read back, no picker.
    answer = on_worker([&] { return local_agent_upload_file(services(), request); });
    EXPECT_EQ((*answer)["structuredContent"]["state"], "complete");
    EXPECT_EQ(dialogs_.open_panels().size(), 1u);

    // The shape is right and the relative path is not, so the request gets as far as the tool and
    // comes back as an answer marked as an error.
    request.arguments = Json{{"idempotency_key", "page-2"}, {"path_hint", "relative/x.txt"}};
    answer = on_worker([&] { return local_agent_upload_file(services(), request); });
    EXPECT_EQ((*answer)["structuredContent"]["state"], "refused");
    EXPECT_EQ((*answer)["isError"], true);

    // An unknown member or a malformed actor id makes the command itself fail, with a text and no
    // answer object. No worker is needed, because these calls end before the main loop has
    // anything to do.
    request.arguments = Json{{"idempotency_key", "page-2"}, {"extra", 1}};
    EXPECT_EQ(local_agent_upload_file(services(), request).error(), "Invalid upload arguments");
    request.arguments = Json{{"idempotency_key", "page-2"}};
    // An id in upper case is not accepted here either.
    request.actor_id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    EXPECT_EQ(local_agent_upload_file(services(), request).error(), "Invalid actor/workspace");
    EXPECT_EQ(dialogs_.open_panels().size(), 1u);
}

}  // namespace
}  // namespace zelk
