/*
 * Checks what the upload client accepts from the media service: the address to send a file to, the
 * address of the stored file, the receipt, and the answers of the API. The address and receipt
 * checks need no network; they start from one fixed record and a set of destinations, and mostly
 * change one part of a valid value at a time. The API and cancel tests name the fake server as the
 * client's proxy, so a made-up host such as api.test never has to resolve. The last test uses
 * promises to order the client, the server and the thread that raises the signal.
 */
#include "upload/media_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/interrupt.h"
#include "support/test_support.h"
#include "upload/fake_media_library.h"

namespace zelk {
namespace {

// The two ids must differ: the upload address contains both, and one case puts the upload id in
// the workspace's place to see it refused.
const std::string MEDIA_WORKSPACE = "9b2c1a4e-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string UPLOAD_ID = "7d444840-9dc0-41d1-b245-5ffdce74fad2";

// The checks compare against these values: the .pdf ending with the upload address, and the size 5
// and the names with the receipt.
UploadRecord record(std::string filename = "notes.pdf") {
    return UploadRecord{"3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                        MEDIA_WORKSPACE,
                        UPLOAD_ID,
                        std::move(filename),
                        "application/pdf",
                        5,
                        std::string(64, 'a')};
}

// Holds the API's base address, the host that store addresses must end in, the accepted CDN hosts
// and the required scheme. Two CDN hosts are listed so that a check of only the first one would be
// noticed.
UploadDestinations production() {
    return UploadDestinations{"https://api.example", "store.example", {"cdn.example", "media.example"}, "https"};
}

struct UrlCase {
    std::string name;
    std::string url;
    bool accepted;
};

// The accepted path has five pieces: bucket, ingest, the workspace, library, and the upload id
// with its extension. Putting "/x" in front makes six and is refused, though the rest is right.
// The extension may differ from the file name's in case, but not otherwise.
TEST(PresignedUploadUrl, accepts_only_the_object_stores_signed_ingest_address) {
    // The first label has 32 hex digits in mixed case. The "31 digits" case drops the first with
    // substr(1).
    const std::string host = "0123456789abcdef0123456789ABCDEF.store.example";
    const std::string path = "/bucket/ingest/" + MEDIA_WORKSPACE + "/library/" + UPLOAD_ID;
    // The signature must stay last, because one case cuts the final character off the query to
    // leave 63 digits.
    const std::string query = "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" + std::string(64, 'f');
    const std::vector<UrlCase> cases = {
        {"the usual address", "https://" + host + path + ".pdf" + query, true},
        {"the EU host", "https://0123456789abcdef0123456789abcdef.eu.store.example" + path + ".pdf" + query, true},
        {"an upper-case extension", "https://" + host + path + ".PDF" + query, true},
        {"port 8443", "https://" + host + ":8443" + path + ".pdf" + query, false},
        {"a fragment", "https://" + host + path + ".pdf" + query + "#x", false},
        {"a 63-digit signature", "https://" + host + path + ".pdf" + query.substr(0, query.size() - 1), false},
        {"plain http", "http://" + host + path + ".pdf" + query, false},
        {"credentials", "https://u:p@" + host + path + ".pdf" + query, false},
        {"a label before the digits", "https://x." + host + path + ".pdf" + query, false},
        {"31 digits", "https://" + host.substr(1) + path + ".pdf" + query, false},
        {"another workspace",
         "https://" + host + "/bucket/ingest/" + UPLOAD_ID + "/library/" + UPLOAD_ID + ".pdf" + query, false},
        {"another extension", "https://" + host + path + ".png" + query, false},
        {"a sixth piece", "https://" + host + "/x" + path + ".pdf" + query, false},
        {"another algorithm",
         "https://" + host + path + ".pdf?X-Amz-Algorithm=MD5&X-Amz-Signature=" + std::string(64, 'f'), false},
    };
    for (const UrlCase& c : cases) {
        auto checked = check_presigned_upload_url(c.url, record(), production());
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (!checked) {
            // The refusals share one code, so only the case name tells which rule a failure
            // concerns.
            EXPECT_EQ(checked.error(), "invalid_upload_destination") << c.name;
        }
    }
}

// The host must equal a listed one: x.cdn.example ends in a listed name and is still refused. Port
// 443 passes because it is the default for https. A query is refused here, while the upload
// address needs one.
TEST(MediaUrl, accepts_only_the_cdn_address_of_the_stored_file) {
    const std::string path = "/library/" + MEDIA_WORKSPACE + "/stored.pdf";
    const std::vector<UrlCase> cases = {
        {"first host", "https://cdn.example" + path, true},
        {"second host, explicit port", "https://media.example:443" + path, true},
        {"a query", "https://cdn.example" + path + "?v=1", false},
        {"plain http", "http://cdn.example" + path, false},
        {"a host suffix", "https://x.cdn.example" + path, false},
        {"another name", "https://cdn.example/library/" + MEDIA_WORKSPACE + "/other.pdf", false},
    };
    for (const UrlCase& c : cases) {
        EXPECT_EQ(check_media_url(c.url, "stored.pdf", MEDIA_WORKSPACE, production()).has_value(), c.accepted)
            << c.name;
    }
    // A percent sign in the stored name is refused even when the path would match.
    EXPECT_FALSE(check_media_url("https://cdn.example/library/" + MEDIA_WORKSPACE + "/a%25b.pdf", "a%25b.pdf",
                                 MEDIA_WORKSPACE, production()));
}

TEST(UploadReceipt, reads_the_size_as_an_integer_or_plain_digits) {
    // Leaves out size_bytes, which each case adds with its own JSON type.
    const Json base{{"upload_id", UPLOAD_ID},
                    {"filename", "notes.pdf"},
                    {"content_type", "application/pdf"},
                    {"status_path", "/api/media-library/uploads/" + UPLOAD_ID}};
    struct Case {
        std::string name;
        Json size;
        bool accepted;
    };
    // The record's size is 5. "05" and 5.0 have the same numeric value and are still refused, so
    // the form is checked as well as the number.
    for (const Case& c : std::vector<Case>{{"integer", 5, true},
                                           {"digits", "5", true},
                                           {"leading zero", "05", false},
                                           {"floating point", 5.0, false},
                                           {"negative", -5, false},
                                           {"other size", 6, false}}) {
        Json answer = base;
        answer["size_bytes"] = c.size;
        // This check returns the error code, and an empty optional means accepted. That is the
        // reverse of the Result checks above, hence the negation.
        EXPECT_EQ(!check_upload_receipt(answer, record()).has_value(), c.accepted) << c.name;
    }
    Json wrong_path = base;
    // A valid size, so that the status path is the only thing left to refuse.
    wrong_path["size_bytes"] = 5;
    wrong_path["status_path"] = "/api/media-library/uploads/other";
    EXPECT_EQ(check_upload_receipt(wrong_path, record()), "upload_receipt_mismatch");
}

// An integer never equals a floating-point number here, but signed and unsigned integers of the
// same value do. The last line compares an empty object with one that has a member.
TEST(JsonEquals, tells_integers_from_floating_point_numbers) {
    EXPECT_TRUE(json_equals(Json{{"a", {1, "x"}}}, Json{{"a", {1, "x"}}}));
    EXPECT_FALSE(json_equals(Json(1), Json(1.0)));
    EXPECT_TRUE(json_equals(Json(1), Json(static_cast<std::uint64_t>(1))));
    EXPECT_FALSE(json_equals(Json::object(), Json{{"Content-Type", "x"}}));
}

// call_vaskor_api against a local server that answers every request with one scripted response.
class ApiCallTest : public ::testing::Test {
protected:
    ApiCallTest()
        : server_([this](const test::FakeRequest&) { return response_; }),
          client_(HttpClientOptions{.proxy = server_.proxy()}) {}

    // Builds a new context for each call and counts how often the token is asked for, so a test
    // can tell a refusal before that step from one after it.
    Result<Json> call(const std::string& path) {
        ApiContext api{&client_, UploadDestinations{"http://api.test", "store.test", {"cdn.test"}, "http"}, [this] {
                           ++tokens_asked_;
                           return Result<std::string>("secret-token");
                       }};
        return call_vaskor_api(api, "GET", path);
    }

    // Members are initialised in this order: the client needs the server's proxy address, and the
    // server's handler reads response_ for each request, so a test can change the answer between
    // calls.
    test::FakeResponse response_;
    test::FakeHttpServer server_;
    HttpClient client_;
    int tokens_asked_ = 0;
};

// An empty search, "?q=", is refused while "?q=a" passes. The last path starts with two slashes,
// which in a URL reference introduces a host.
TEST_F(ApiCallTest, refuses_paths_outside_the_upload_api_before_asking_for_the_token) {
    for (const char* path : {"/api/media-library/uploads#x", "/api/media-library", "/api/media-library?q=",
                             "/api/other", "/api/media-library/uploads/\\x", "//evil.example/api/auth/me"}) {
        EXPECT_EQ(call(path).error(), "invalid_api_path") << path;
    }
    EXPECT_EQ(tokens_asked_, 0);
    response_ = {200, "{}"};
    EXPECT_TRUE(call("/api/media-library?q=a"));
    // One request in total: the six refused paths sent nothing.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].headers.at("authorization"), "Bearer secret-token");
}

TEST_F(ApiCallTest, bounds_and_checks_the_answer) {
    struct Case {
        std::string name;
        test::FakeResponse response;
        std::string code;  // empty: accepted
    };
    // Two quotes and LIMIT - 2 letters make a valid JSON string of exactly the limit. The next
    // case adds a space, which keeps it valid JSON, so only its size can be the reason to refuse
    // it.
    const std::string at_limit = "\"" + std::string(API_RESPONSE_LIMIT_BYTES - 2, 'x') + "\"";
    // 204 has a success status but fails because an empty body is not JSON; 403 carries valid JSON
    // and fails on its status.
    const std::vector<Case> cases = {
        {"at the limit", {200, at_limit}, ""},
        {"one byte over", {200, at_limit + " "}, "http_response_too_large"},
        {"created", {201, "{\"a\":1}"}, ""},
        {"no content", {204, ""}, "invalid_api_response"},
        {"not json", {200, "<html>"}, "invalid_api_response"},
        {"forbidden", {403, "{}"}, "http_request_failed"},
        {"a redirect is not followed", {302, ""}, "http_request_failed"},
    };
    for (const Case& c : cases) {
        response_ = c.response;
        auto answer = call("/api/auth/me");
        EXPECT_EQ(answer ? std::string() : answer.error(), c.code) << c.name;
    }
}

// No answer gets a code of its own, apart from http_request_failed, because the caller cannot know
// whether the request took effect. The short connect timeout keeps the test quick.
TEST(ApiCall, reports_an_unknown_result_when_no_answer_arrives) {
    HttpClient client(
        HttpClientOptions{.connect_timeout = std::chrono::milliseconds(500), .proxy = "http://127.0.0.1:9"});
    ApiContext api{&client, UploadDestinations{"http://api.test", "", {}, "http"},
                   [] { return Result<std::string>("t"); }};
    EXPECT_EQ(call_vaskor_api(api, "GET", "/api/auth/me").error(), "http_result_unknown");
    // The token callback's error comes back unchanged. Had the request been sent first, the
    // unreachable proxy would have given http_result_unknown.
    ApiContext refused{&client, api.destinations,
                       [] { return Result<std::string>(tl::unexpected<std::string>("upload_session_inactive")); }};
    EXPECT_EQ(call_vaskor_api(refused, "GET", "/api/auth/me").error(), "upload_session_inactive");
}

TEST(HttpClientCancel, a_raised_signal_ends_a_request_waiting_for_its_answer_and_starts_no_later_one) {
    std::promise<void> arrived;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    test::FakeHttpServer server([&, release](const test::FakeRequest&) {
        // A promise can be set only once, so this handler allows for a single request, which is
        // also what the test expects.
        arrived.set_value();
        (void)release.wait_for(std::chrono::seconds(30));
        return test::FakeResponse{200, "{}"};
    });
    // Shared with the client, which has to notice the signal while it is blocked in send.
    const auto signal = std::make_shared<Interrupt>();
    HttpClient client(HttpClientOptions{.proxy = server.proxy(), .cancel = signal});
    std::chrono::steady_clock::time_point raised_at;
    std::thread raiser([&] {
        arrived.get_future().wait();
        raised_at = std::chrono::steady_clock::now();
        signal->raise();
    });
    HttpRequest request;
    request.method = "GET";
    request.url = "http://api.test/api/auth/me";
    const auto waited = client.send(request, 100);
    // Taken before the join, so that waiting for the other thread does not count. raised_at is
    // read only after the join, which makes its write on that thread visible here.
    const auto ended_at = std::chrono::steady_clock::now();
    raiser.join();
    // Lets the handler finish before the server is destroyed; otherwise it could hold on for the
    // rest of its 30 seconds.
    released.set_value();

    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), HTTP_REQUEST_CANCELLED_TEXT);
    // Far below the handler's 30-second wait, so it was the signal that ended the request and not
    // a late answer.
    EXPECT_LT(ended_at - raised_at, std::chrono::seconds(1));
    // The signal stays raised, so this request fails as well, and the count of 1 shows that it
    // never reached the server.
    const auto later = client.send(request, 100);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), HTTP_REQUEST_CANCELLED_TEXT);
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace zelk
