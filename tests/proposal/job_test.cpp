/*
 * Checks how proposal jobs are stored, read back and judged. A record, made of a request, a status
 * and an optional preview, goes from the path resolver, which turns three ids into a location, to
 * the writer, which puts it there as one JSON file, and back through the reader, which answers a
 * record or an error code. Form and content are judged apart: the reader takes input of any shape,
 * and only the input check applies the rules for brief, sources and locale. The small builders
 * below make a valid request for the tests to alter, and each test that touches files works in
 * temporary folders of its own, so no order between tests is needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

#include "proposal/job.h"
#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The ids differ in letter case on purpose: two are upper case and one is lower, so the path test
// sees lower-casing while the file test sees the stored ids keep the case they came with.
constexpr const char* WORKSPACE = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* ACTOR = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* ID = "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11";

// The text comes before the file name in the parameters, so a call that varies only the file name
// must still pass a text. The members are given as id, filename, text, but come out sorted as
// filename, id, text when written.
Json source(const std::string& id, const std::string& text = "Källtext", const std::string& filename = "a.txt") {
    return Json{{"id", id}, {"filename", filename}, {"text", text}};
}

// Fills every field but input and locale with a fixed value, so two requests built here differ
// only where the caller made them differ.
ProposalRequest request_with(Json input, std::string locale = "sv") {
    ProposalRequest request;
    request.id = ID;
    request.provider = Provider::Claude;
    request.workspace_id = WORKSPACE;
    request.actor_id = ACTOR;
    request.locale = std::move(locale);
    request.input = std::move(input);
    return request;
}

// Passes the input check as it stands; the rows of refused input further down each break a rule
// that this one keeps.
ProposalRequest valid_request() {
    return request_with(Json{{"brief", "En kurs om bin"}, {"sources", Json::array({source("s-1")})}});
}

// Gives the nine permission bits in octal, so a folder with mode 0700 gives "700". The structure
// starts zeroed, so a path that cannot be examined gives "0" and fails the comparison instead of
// reading stray memory.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    char text[8];
    std::snprintf(text, sizeof text, "%o", st.st_mode & 0777);
    return text;
}

// Dereferences the result without a check, which holds because the three ids are well formed and
// the folder is given. It only computes the path; tests that write the file by hand must create
// the parent folder first.
fs::path job_path(const TempDir& dir) { return *resolve_proposal_job_path(dir.path(), WORKSPACE, ACTOR, ID); }

// A record whose text is `bytes` long exactly, padded with white space after the object.
std::string record_of_size(std::size_t bytes) {
    // The size asked for must be at least that of the unpadded record, since the unsigned
    // subtraction below would otherwise wrap round to a huge count. White space after the object
    // is legal JSON, so the padding changes the size and nothing else.
    auto text = serialize_proposal_job(ProposalRecord{valid_request(), "running", std::nullopt});
    std::string out = *text;
    out.append(bytes - out.size(), ' ');
    return out;
}

TEST(ProposalJobFile, is_one_compact_object_with_request_members_in_order_and_inner_objects_sorted) {
    TempDir dir;
    const fs::path path = job_path(dir);
    ProposalRecord record{valid_request(), "running", std::nullopt};
    // None of the folders exists yet, so this also shows that the writer creates the whole chain
    // above the file.
    ASSERT_TRUE(write_proposal_job(path, record));
    // The expected text is spelled out by hand rather than built with the serializer, so a change
    // in member order or spacing shows up here.
    const std::string request_text =
        std::string(R"({"id":")") + ID + R"(","provider":"claude","workspaceId":")" + WORKSPACE + R"(","actorId":")" +
        ACTOR +
        R"(","locale":"sv","input":{"brief":"En kurs om bin","sources":[{"filename":"a.txt","id":"s-1","text":"Källtext"}]}})";
    EXPECT_EQ(read_file(path), R"({"request":)" + request_text + R"(,"status":"running","preview":null})");

    record.status = "completed";
    // The preview is given with sourcesByLesson first, yet draft comes first in the file, because
    // inner objects are sorted by key. Only the outer record and the request keep a fixed order of
    // their own.
    record.preview = Json{{"sourcesByLesson", Json::array()}, {"draft", Json{{"title", "Bin"}}}};
    ASSERT_TRUE(write_proposal_job(path, record));
    EXPECT_EQ(read_file(path),
              R"({"request":)" + request_text +
                  R"(,"status":"completed","preview":{"draft":{"title":"Bin"},"sourcesByLesson":[]}})");

    auto back = read_proposal_job(path);
    ASSERT_TRUE(back) << back.error();
    // The comparison answers true when the requests differ, so false here means that the request
    // came back unchanged.
    EXPECT_FALSE(compare_proposal_requests(back->request, record.request));
    EXPECT_EQ(back->status, "completed");
    EXPECT_EQ(back->preview, record.preview);

    // The job folder is private; the folders above it keep the default mode; no temporary file stays.
    EXPECT_EQ(mode_of(path.parent_path()), "700");
    EXPECT_EQ(mode_of(path), "600");
    EXPECT_NE(mode_of(path.parent_path().parent_path()), "700");
    std::vector<std::string> names;
    // Listing the whole folder catches leftovers under any name, not just those of a known
    // pattern.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"job.json"});
}

TEST(ProposalJobPath, lower_cases_the_ids_and_refuses_anything_not_uuid_shaped) {
    TempDir dir;
    auto path = resolve_proposal_job_path(dir.path(), WORKSPACE, ACTOR, ID);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.path() / "course-proposals" / "0f8fad5b-d9cb-469f-a165-70867728950e" /
                         "7c9e6679-7425-40de-944b-e07fc1f90ae7" / "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11" / "job.json");
    // Resolving must not create folders, so asking about a proposal that was never written leaves
    // no trace on disk.
    EXPECT_FALSE(fs::exists(dir.path() / "course-proposals"));

    const std::string bad_ids[] = {
        "",
        "0F8FAD5B-D9CB-469F-A165-70867728950",    // 35 characters
        "0F8FAD5B-D9CB-469F-A165-70867728950EE",  // 37
        "0F8FAD5BD-9CB-469F-A165-70867728950E",   // hyphen moved
        "0F8FAD5G-D9CB-469F-A165-70867728950E",   // not hexadecimal
        "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
        "../../../../../../../../../../../../x",  // 36 characters of a path
    };
    // Each bad id is tried in all three positions, so a check that skips one of them is caught.
    // The last entry has the right length, and accepting it would let the path climb out of the
    // data folder.
    for (const auto& bad : bad_ids) {
        EXPECT_EQ(resolve_proposal_job_path(dir.path(), bad, ACTOR, ID).error(), "invalid_proposal_identity") << bad;
        EXPECT_EQ(resolve_proposal_job_path(dir.path(), WORKSPACE, bad, ID).error(), "invalid_proposal_identity");
        EXPECT_EQ(resolve_proposal_job_path(dir.path(), WORKSPACE, ACTOR, bad).error(), "invalid_proposal_identity");
    }
    const Result<fs::path> no_folder = fail("no home folder");
    EXPECT_EQ(resolve_proposal_job_path(no_folder, WORKSPACE, ACTOR, ID).error(), "proposal_storage_unavailable");
    // With both a bad id and no folder, the identity error wins: the ids are checked before the
    // folder is looked at.
    EXPECT_EQ(resolve_proposal_job_path(no_folder, "x", ACTOR, ID).error(), "invalid_proposal_identity");
}

TEST(ProposalJobFile, reads_up_to_its_size_limit_and_answers_the_code_of_a_bad_file_without_touching_it) {
    TempDir dir;
    const fs::path path = job_path(dir);
    // An absent file has a code of its own, so a caller can tell "never written" from "present but
    // damaged".
    EXPECT_EQ(read_proposal_job(path).error(), "proposal_not_found");
    fs::create_directories(path.parent_path());

    // The limit is inclusive: a file of exactly this many bytes is read, and the first entry of
    // the list below, one byte longer, is refused.
    write_file(path, record_of_size(MAX_PROPOSAL_JOB_BYTES));
    EXPECT_TRUE(read_proposal_job(path));

    // Ends in "preview":null}, so cutting five characters removes null} and leaves room for
    // another preview value. The nested arrays put there are balanced, which makes that text
    // well-formed JSON that is refused for its depth or size rather than its syntax.
    const std::string good = *serialize_proposal_job(ProposalRecord{valid_request(), "running", std::nullopt});
    // Nesting that would exhaust the stack of a recursive walk.
    const std::string deep_preview =
        good.substr(0, good.size() - 5) + std::string(400000, '[') + std::string(400000, ']') + "}";
    // The two entries with a NUL byte give their length, 1 and 8, because a string built from the
    // bare literal would stop at the NUL and lose what the case is about. Joining a status member
    // to good.substr(1), which drops the opening brace, gives one object with status twice.
    const std::string bad_files[] = {
        record_of_size(MAX_PROPOSAL_JOB_BYTES + 1),
        good.substr(0, good.size() / 2),  // truncated
        "",
        "{}",
        "[]",
        R"("job")",
        R"({"status":"running","preview":null})",
        good + "x",
        good + good,
        // A NUL byte ends the text for the JSON library's reader: what follows it must still count.
        good + std::string("\0", 1),
        good + std::string("\0garbage", 8),
        // A member given twice at the record's or the request's level.
        R"({"status":"failed",)" + good.substr(1),
        std::string(
            R"({"request":{"id":"a","id":"a","provider":"codex","workspaceId":"w","actorId":"a","locale":"sv","input":1},"status":"x"})"),
        // An unknown member inside the request, a provider outside the two, an id that is no string.
        std::string(
            R"({"request":{"id":"a","provider":"codex","workspaceId":"w","actorId":"a","locale":"sv","input":1,"x":0},"status":"x"})"),
        std::string(
            R"({"request":{"id":"a","provider":"gemini","workspaceId":"w","actorId":"a","locale":"sv","input":1},"status":"x"})"),
        std::string(
            R"({"request":{"id":5,"provider":"codex","workspaceId":"w","actorId":"a","locale":"sv","input":1},"status":"x"})"),
        std::string(
            R"({"request":{"id":"a","provider":"codex","workspaceId":"w","actorId":"a","locale":"sv","input":1},"status":3})"),
        deep_preview,
        "\xff\xfe{",
    };
    for (const auto& content : bad_files) {
        write_file(path, content);
        EXPECT_EQ(read_proposal_job(path).error(), "proposal_unreadable") << content.substr(0, 200);
        // Reading the bytes back shows that a refused file is neither removed nor repaired, so its
        // content stays available.
        EXPECT_EQ(read_file(path), content);
    }

    // The file must go first, as a folder cannot be created over it. A folder at the job path
    // counts as unreadable, not as not found, because something is there.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(read_proposal_job(path).error(), "proposal_unreadable");
}

TEST(ProposalJobFile, accepts_the_tolerant_forms_of_a_record) {
    TempDir dir;
    const fs::path path = job_path(dir);
    fs::create_directories(path.parent_path());
    // The ids here are not UUID-shaped and the locale is not an accepted one, yet the record is
    // read: those rules belong to the path resolver and the input check.
    const std::string request =
        R"({"id":"A","provider":"codex","workspaceId":"w","actorId":"a","locale":"xx","input":{"k":1,"k":2}})";
    // The rows cover an unknown member beside the request, a missing preview with the members in
    // another order, white space around the object, and a record written as an array. An unknown
    // member is tolerated at this level only; inside the request it makes the file unreadable. The
    // status "odd" passes because the reader asks for a string, not for a known word.
    struct Case {
        std::string text;
        std::string status;
        bool has_preview;
    } cases[] = {
        {R"({"request":)" + request + R"(,"status":"running","preview":null,"later":true})", "running", false},
        {R"({"status":"odd","request":)" + request + "}", "odd", false},
        {R"( {"request":)" + request +
             R"(,"status":"completed","preview":{"a":1}} )"
             "\n",
         "completed", true},
        {R"([["A","codex","w","a","xx",{"k":2}],"failed",null])", "failed", false},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        auto record = read_proposal_job(path);
        ASSERT_TRUE(record) << c.text;
        EXPECT_EQ(record->status, c.status);
        EXPECT_EQ(record->preview.has_value(), c.has_preview);
        EXPECT_EQ(record->request.id, "A");
        EXPECT_EQ(record->request.provider, Provider::Codex);
        // A member repeated inside the free input is not the record's concern: the last one counts.
        EXPECT_EQ(record->request.input, (Json{{"k", 2}}));
    }
}

TEST(ProposalJobFile, a_failed_write_leaves_the_old_file_and_no_temporary_file) {
    TempDir dir;
    const fs::path path = job_path(dir);
    ASSERT_TRUE(write_proposal_job(path, ProposalRecord{valid_request(), "running", std::nullopt}));
    // Kept as bytes, so the check after the failed writes would notice a file rewritten with equal
    // meaning but other text.
    const std::string before = read_file(path);

    // Text that is not UTF-8, or a number that is not finite, has no faithful JSON form.
    ProposalRecord bad_text{request_with(Json{{"brief", "\xff"}}), "failed", std::nullopt};
    EXPECT_EQ(write_proposal_job(path, bad_text).error(), "invalid_proposal");
    // The request is valid here and only the preview is bad, so the writer has to refuse on either
    // part of the record.
    ProposalRecord bad_number{valid_request(), "completed", Json{{"score", std::nan("")}}};
    EXPECT_EQ(write_proposal_job(path, bad_number).error(), "invalid_proposal");
    EXPECT_EQ(read_file(path), before);

    // Nothing is created for a record that cannot be written.
    TempDir other;
    // A separate empty folder is used because the first one already holds the job's folders, which
    // would hide any that a failed write creates.
    EXPECT_EQ(write_proposal_job(job_path(other), bad_text).error(), "invalid_proposal");
    EXPECT_FALSE(fs::exists(other.path() / "course-proposals"));

    // A job path whose folder cannot be made.
    write_file(other.path() / "course-proposals", "a file");
    // The record is good this time, so the error comes from storage: a regular file stands where
    // the first folder should be.
    EXPECT_EQ(write_proposal_job(job_path(other), ProposalRecord{valid_request(), "running", std::nullopt}).error(),
              "proposal_storage_unavailable");
    // A bare file name has an empty parent path, so there is no job folder to make or to put a
    // temporary file in.
    EXPECT_EQ(write_proposal_job("job.json", ProposalRecord{valid_request(), "running", std::nullopt}).error(),
              "proposal_storage_unavailable");

    // The rename cannot replace a folder: the folder stays and no temporary file is left.
    const fs::path blocked = path.parent_path() / "blocked.json";
    // Renaming a file onto a folder fails, so this write gets as far as its last step before it
    // fails. That is the point where a temporary file already exists and has to be cleaned up.
    fs::create_directories(blocked / "inside");
    EXPECT_EQ(write_proposal_job(blocked, ProposalRecord{valid_request(), "running", std::nullopt}).error(),
              "proposal_storage_unavailable");
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 2u);  // job.json and the folder
}

// A write cut short by a kill leaves its temporary file in the job folder; the start of the next
// run of the program removes it from every job folder, and nothing else.
TEST(ProposalJobFile, the_start_removes_temporary_files_of_job_files_left_in_every_job_folder) {
    TempDir dir;
    const fs::path path = job_path(dir);
    ASSERT_TRUE(write_proposal_job(path, ProposalRecord{valid_request(), "running", std::nullopt}));
    // The short names show that the cleanup goes by depth below course-proposals and does not ask
    // for UUID-shaped folders.
    const fs::path other_job = dir.path() / "course-proposals" / "w" / "a" / "p";
    fs::create_directories(other_job);
    const fs::path stale[] = {path.parent_path() / ".job.json.0123456789abcdef.tmp",
                              other_job / ".job.json.fedcba9876543210.tmp"};
    // A job file, a temporary file of another name, and one that is not inside a job folder.
    const fs::path kept[] = {path, other_job / ".notes.json.0123456789abcdef.tmp",
                             dir.path() / "course-proposals" / "w" / ".job.json.0123456789abcdef.tmp"};
    for (const auto& file : stale) write_file(file, "{");
    for (const auto& file : kept) {
        // The real job file is already there and must not be overwritten with "{", since it is
        // read back as a valid record after the cleanup.
        if (!fs::exists(file)) write_file(file, "{");
    }
    // A link to a folder elsewhere is not followed.
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / ".job.json.0123456789abcdef.tmp";
    write_file(outside, "{");
    // The link sits where a job folder would, and the file behind it has a name that the cleanup
    // removes. Following the link would therefore delete a file outside the data folder.
    fs::create_directory_symlink(elsewhere.path(), dir.path() / "course-proposals" / "w" / "a" / "linked");

    remove_stale_proposal_temp_files(dir.path());

    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(read_proposal_job(path));
    remove_stale_proposal_temp_files(dir.path() / "missing");  // no data yet is no error
}

// Two threads replace the same file while a third reads it, and each read must find a whole
// record. The drafts differ in letter and length, 20000 against 30000, so mixed bytes or the tail
// of a longer record would show.
TEST(ProposalJobFile, concurrent_writers_never_mix_their_bytes) {
    TempDir dir;
    const fs::path path = job_path(dir);
    ProposalRecord first{valid_request(), "completed", Json{{"draft", std::string(20000, 'a')}}};
    ProposalRecord second{valid_request(), "failed", Json{{"draft", std::string(30000, 'b')}}};
    // The file must exist before the reader starts; otherwise an early read would find nothing and
    // be counted as torn.
    ASSERT_TRUE(write_proposal_job(path, first));
    std::atomic<int> failures{0};
    auto writer = [&](const ProposalRecord& record) {
        for (int i = 0; i < 20; ++i) {
            if (!write_proposal_job(path, record)) ++failures;
        }
    };
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            if (!read_proposal_job(path)) ++torn;
        }
    });
    // The records are passed by reference, not copied into the threads, so they must stay alive
    // and unchanged until both joins are done.
    std::thread a(writer, std::cref(first));
    std::thread b(writer, std::cref(second));
    a.join();
    b.join();
    // Set only after both writers have ended, so the reader covers the whole time of writing.
    // Without it the reader would loop for ever and its join would hang.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    const std::string final_text = read_file(path);
    // Either writer may finish last, so both records are right answers, but the file must equal
    // one of them byte for byte.
    EXPECT_TRUE(final_text == *serialize_proposal_job(first) || final_text == *serialize_proposal_job(second));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ProposalInput, follows_the_rules_of_brief_sources_and_locale) {
    const std::string emoji = "\xF0\x9F\x90\x9D";  // one character, two UTF-16 units
    auto brief = [](std::string text) {
        return Json{{"brief", std::move(text)}, {"sources", Json::array({source("s")})}};
    };
    auto sources = [](Json list) { return Json{{"brief", "Kurs"}, {"sources", std::move(list)}}; };
    // Numbers the ids s0, s1 and so on, so a refusal of these lists cannot come from a repeated
    // id.
    auto many = [](std::size_t count, std::size_t text_units) {
        Json list = Json::array();
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(source("s" + std::to_string(i), std::string(text_units, 'x')));
        return list;
    };
    // Twelve texts of 7500 units make 90000 together and pass. One more unit in the last text
    // makes 90001 and is refused, although 7501 is far below the 30001 units that the table
    // refuses for a single text.
    Json twelve_full = many(12, 7500);
    Json one_over = twelve_full;
    one_over[11]["text"] = std::string(7501, 'x');

    // The emoji counts as two units, so 3998 plus it is 4000 and passes, while 3999 plus it is
    // 4001 and fails. Spaces count towards the maximum: 2 + 3997 + 2 is 4001, refused although the
    // trimmed text would fit. The row without a filename has another member in its place, so the
    // number of members alone cannot explain the refusal.
    struct Case {
        const char* name;
        Json input;
        const char* locale;
        bool passes;
    } cases[] = {
        {"the valid request", valid_request().input, "sv", true},
        {"english", valid_request().input, "en", true},
        {"4000 units", brief(std::string(3998, 'x') + emoji), "sv", true},
        {"4001 units", brief(std::string(3999, 'x') + emoji), "sv", false},
        {"blank brief", brief(" \n \n"), "sv", false},
        {"spaces count", brief("  " + std::string(3997, 'x') + "  "), "sv", false},
        {"brief no string", Json{{"brief", 5}, {"sources", Json::array({source("s")})}}, "sv", false},
        {"a third member", Json{{"brief", "b"}, {"sources", Json::array({source("s")})}, {"x", 1}}, "sv", false},
        {"no sources", sources(Json::array()), "sv", false},
        {"sources no array", sources(source("s")), "sv", false},
        {"thirteen sources", sources(many(13, 10)), "sv", false},
        {"twelve sources of 7500", sources(twelve_full), "sv", true},
        {"one unit more", sources(one_over), "sv", false},
        {"ids differing in case", sources(Json::array({source("abc"), source("ABC")})), "sv", true},
        {"the same id twice", sources(Json::array({source("abc"), source("abc")})), "sv", false},
        {"an underscore", sources(Json::array({source("a_b")})), "sv", false},
        {"a space", sources(Json::array({source("a b")})), "sv", false},
        {"a non-ASCII letter", sources(Json::array({source("\xC3\xA5")})), "sv", false},
        {"an empty id", sources(Json::array({source("")})), "sv", false},
        {"an 80-byte id", sources(Json::array({source(std::string(80, 'a'))})), "sv", true},
        {"an 81-byte id", sources(Json::array({source(std::string(81, 'a'))})), "sv", false},
        {"a numeric id", sources(Json::array({Json{{"id", 1}, {"filename", "f"}, {"text", "t"}}})), "sv", false},
        {"a fourth member", sources(Json::array({Json{{"id", "a"}, {"filename", "f"}, {"text", "t"}, {"x", 1}}})), "sv",
         false},
        {"no filename", sources(Json::array({Json{{"id", "a"}, {"text", "t"}, {"x", "f"}}})), "sv", false},
        {"blank filename", sources(Json::array({source("a", "t", " ")})), "sv", false},
        {"251-unit filename", sources(Json::array({source("a", "t", std::string(251, 'f'))})), "sv", false},
        {"blank text", sources(Json::array({source("a", "\t")})), "sv", false},
        {"30001-unit text", sources(Json::array({source("a", std::string(30001, 't'))})), "sv", false},
        {"a source no object", sources(Json::array({"a"})), "sv", false},
        {"input no object", Json::array({"brief", "sources"}), "sv", false},
        {"upper-case locale", valid_request().input, "SV", false},
        {"locale with a region", valid_request().input, "sv-SE", false},
    };
    for (const auto& c : cases) {
        const auto result = check_proposal_input(request_with(c.input, c.locale));
        EXPECT_EQ(result.has_value(), c.passes) << c.name;
        if (!result) {
            // All refused rows share one code, so the name of the row is what tells a failing case
            // apart.
            EXPECT_EQ(result.error(), "invalid_proposal_input") << c.name;
        }
    }
}

// The two limits measure different things. The minimum looks at the trimmed text, so two white
// space characters count as zero and fail a minimum of 1. The maximum counts UTF-16 units, so the
// four-byte emoji needs a maximum of 2 and fails with 1.
TEST(ProposalInput, text_limits_count_utf16_units_and_trim_unicode_white_space_for_the_minimum) {
    EXPECT_TRUE(check_text_limits(Json(""), 0, 10));
    EXPECT_FALSE(check_text_limits(Json(""), 1, 10));
    EXPECT_FALSE(check_text_limits(Json("\xE3\x80\x80\xC2\xA0"), 1, 10));  // U+3000 and U+00A0 only
    EXPECT_TRUE(check_text_limits(Json("\xF0\x9F\x90\x9D"), 1, 2));
    EXPECT_FALSE(check_text_limits(Json("\xF0\x9F\x90\x9D"), 1, 1));
    // A value that is not a string is refused even with a minimum of 0, so null does not pass as
    // empty text.
    EXPECT_FALSE(check_text_limits(Json(nullptr), 0, 10));
    EXPECT_TRUE(check_text_limits(OrderedJson("abc"), 1, 3));
}

TEST(ProposalRequestReader, reads_exactly_the_six_members_or_their_array) {
    // Parses into the ordered form, the type that the reader takes, whereas the input inside the
    // request it answers is compared as plain Json.
    auto read = [](const char* text) { return read_proposal_request(OrderedJson::parse(text)); };
    // The members stand in reverse order, so the reader must go by name in an object; only the
    // array form goes by position.
    auto ok = read(R"({"input":{"a":1},"locale":"sv","actorId":"a","workspaceId":"w","provider":"claude","id":"i"})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->provider, Provider::Claude);
    EXPECT_EQ(ok->workspace_id, "w");
    EXPECT_EQ(ok->actor_id, "a");
    EXPECT_EQ(ok->input, (Json{{"a", 1}}));
    // A null input counts as present. Leaving the member out is the error, as the first row below
    // shows.
    EXPECT_TRUE(read(R"(["i","codex","w","a","sv",null])"));
    // The input is not checked by the reader.
    EXPECT_TRUE(read(R"({"id":"i","provider":"codex","workspaceId":"w","actorId":"a","locale":"fr","input":[]})"));

    // Where error is nullptr, only the refusal is fixed and the wording of the message is left
    // open.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"id":"i","provider":"codex","workspaceId":"w","actorId":"a","locale":"sv"})", "missing field `input`"},
        {R"({"id":"i","provider":"codex","workspaceId":"w","actorId":"a","locale":"sv","input":1,"extra":2})",
         "unknown field `extra`, expected one of `id`, `provider`, `workspaceId`, `actorId`, `locale`, `input`"},
        {R"({"id":"i","provider":"Codex","workspaceId":"w","actorId":"a","locale":"sv","input":1})", nullptr},
        {R"({"id":"i","provider":"codex","workspaceId":"w","actorId":null,"locale":"sv","input":1})", nullptr},
        {R"(["i","codex","w","a","sv"])", "invalid length 5, expected struct ProposalRequest with 6 elements"},
        {R"("request")", nullptr},
    };
    for (const auto& c : cases) {
        auto result = read(c.text);
        // Must stop the test on a value, because the lines after it read the error, which exists
        // only when the reader refused.
        ASSERT_FALSE(result) << c.text;
        if (c.error) {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// The comparison answers true for a difference. The order of members does not matter, but the kind
// of a number does: 1 and 1.0 differ, and so do -2 and -2.0, although the JSON library's own
// equality would call them the same.
TEST(ProposalRequests, compare_ids_byte_for_byte_and_inputs_as_json_values) {
    const ProposalRequest base =
        request_with(Json::parse(R"({"brief":"b","sources":[{"id":"a","n":1,"m":-2,"f":0.5}]})"));
    auto differs = [&](const ProposalRequest& other) { return compare_proposal_requests(base, other); };

    EXPECT_FALSE(differs(request_with(Json::parse(R"({"sources":[{"f":0.5,"m":-2,"n":1,"id":"a"}],"brief":"b"})"))));
    EXPECT_TRUE(differs(request_with(Json::parse(R"({"brief":"b","sources":[{"id":"a","n":1.0,"m":-2,"f":0.5}]})"))));
    EXPECT_TRUE(differs(request_with(Json::parse(R"({"brief":"b","sources":[{"id":"a","n":1,"m":-2.0,"f":0.5}]})"))));
    EXPECT_TRUE(differs(request_with(Json::parse(R"({"brief":"B","sources":[{"id":"a","n":1,"m":-2,"f":0.5}]})"))));
    EXPECT_TRUE(differs(request_with(Json::parse(R"({"brief":"b","sources":[]})"))));
    // An integer built in code is the same kind as the one read from text.
    Json built = base.input;
    // The parser stores 1 as an unsigned number, while an int assigned in code is stored as
    // signed. The two must still compare equal, so only integer against floating point may count
    // as a difference.
    built["sources"][0]["n"] = 1;
    EXPECT_FALSE(differs(request_with(built)));

    ProposalRequest other = base;
    // Only the first letter changes, from A to a. Both spellings resolve to the same job path, so
    // this comparison is what tells such requests apart.
    other.id = std::string(ID).replace(0, 1, "a");
    EXPECT_TRUE(differs(other));
    // Starting again from the base each time leaves one changed field per check, so no field can
    // hide behind another.
    other = base;
    other.provider = Provider::Codex;
    EXPECT_TRUE(differs(other));
    other = base;
    other.locale = "en";
    EXPECT_TRUE(differs(other));
    other = base;
    other.actor_id = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    EXPECT_TRUE(differs(other));
}

// The answer holds the id in its stored case, the status and the preview, in that order, and
// leaves out the rest of the request. A preview that is not there is written as null rather than
// left out.
TEST(ProposalStatus, carries_the_stored_id_status_and_preview) {
    ProposalRecord record{valid_request(), "running", std::nullopt};
    EXPECT_EQ(dump_compact(build_proposal_status(record)),
              std::string(R"({"id":")") + ID + R"(","status":"running","preview":null})");
    record.status = "completed";
    // Given as b, then a, and expected as a, then b: the preview is sorted inside, while the three
    // outer members keep their fixed order.
    record.preview = Json{{"draft", Json{{"b", 1}, {"a", 2}}}};
    EXPECT_EQ(dump_compact(build_proposal_status(record)),
              std::string(R"({"id":")") + ID + R"(","status":"completed","preview":{"draft":{"a":2,"b":1}}})");
}

}  // namespace
}  // namespace zelk
