/*
 * Runs the URL parser against the shared web test data and then against hand-picked cases for
 * hosts, origins, form data, percent escapes and very large or malformed input. The data file is
 * patched as text before it is read as JSON, then each object in it goes through check_case, which
 * answers a text of differences instead of asserting, so one bad case does not stop the others.
 * Every URL that parses there must also survive being written and parsed again.
 */
#include "base/url.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_support.h"

namespace zelk {
namespace {

// Cases of the shared web test data this parser does not pass, each with its reason. Empty: every
// case passes.
const std::set<std::string> kSkippedInputs = {};

bool is_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDFFF; }
// A character above U+FFFF is written in UTF-16 as a high unit followed by a low one; either
// without the other is a lone surrogate.
bool is_high_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The test data holds a few lone UTF-16 surrogates ("\uD800"), which a JSON reader rightly refuses.
// A browser turns them into U+FFFD before its URL parser sees the text, so the same happens here.
std::string replace_lone_surrogate_escapes(const std::string& text) {
    const auto escape_at = [&](std::size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
        return static_cast<int>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        const int unit = escape_at(i);
        if (unit < 0) {
            out.append(text, i, 2);  // any other escape, including "\\"
            i += 2;
            continue;
        }
        const auto u = static_cast<unsigned>(unit);
        if (is_high_surrogate(u)) {
            // A high unit directly followed by a low one is a real character; both escapes, 12
            // characters in all, are kept and skipped.
            const int next = escape_at(i + 6);
            if (next >= 0 && is_low_surrogate(static_cast<unsigned>(next))) {
                out.append(text, i, 12);
                i += 12;
                continue;
            }
        }
        out += is_surrogate(u) ? std::string("\\uFFFD") : text.substr(i, 6);
        i += 6;
    }
    return out;
}

Json load_url_test_data() {
    const std::string text = test::read_file(test::test_data("urltestdata.json"));
    auto json = parse_json(replace_lone_surrogate_escapes(text));
    EXPECT_TRUE(json.has_value()) << (json ? "" : json.error());
    // Unreadable data gives an empty array after the recorded failure, and the case count in the
    // test then fails too.
    return json ? *json : Json::array();
}

// Compares one case; answers a description of every difference (empty when the case passes).
std::string check_case(const Json& test) {
    const std::string input = test["input"].get<std::string>();
    // The presence of the member decides, not its value.
    const bool expect_failure = test.contains("failure");

    std::optional<Url> base;
    if (test["base"].is_string()) {
        auto parsed_base = parse_url(test["base"].get<std::string>());
        // A case that must fail may do so through its base already.
        if (!parsed_base) return expect_failure ? "" : "the base does not parse";
        base = *parsed_base;
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (expect_failure) return url ? "parses as " + url->href() + " but should fail" : "";
    if (!url) return "fails: " + url.error();

    std::string differences;
    const auto compare = [&](const char* name, const std::string& actual) {
        // The member must exist, since indexing a const Json by a missing name is undefined; that
        // is why "origin" and "searchParams" are looked up with contains first.
        const std::string expected = test[name].get<std::string>();
        if (actual != expected) differences += std::string(" ") + name + "=" + actual + " (want " + expected + ")";
    };
    compare("href", url->href());
    compare("protocol", url->protocol());
    compare("username", url->username());
    compare("password", url->password());
    compare("host", url->host());
    compare("hostname", url->hostname());
    compare("port", url->port());
    compare("pathname", url->pathname());
    compare("search", url->search());
    compare("hash", url->hash());
    if (test.contains("origin")) compare("origin", serialize_origin(url->origin()));
    // What the parser writes must read back as the same URL, since URLs are stored and parsed again.
    auto again = parse_url(url->href());
    if (!again || again->href() != url->href()) differences += " href does not parse back to itself";
    if (test.contains("searchParams")) {
        // The query is parsed into pairs and written again, so this compares the normalized form;
        // a URL without a query counts as an empty one.
        compare("searchParams", serialize_form_urlencoded(parse_form_urlencoded(url->query().value_or(""))));
    }
    return differences;
}

TEST(Url, passes_the_shared_web_test_cases) {
    const Json data = load_url_test_data();
    int cases = 0;
    int passed = 0;
    for (const Json& test : data) {
        if (!test.is_object()) continue;  // comments
        ++cases;
        const std::string input = test["input"].get<std::string>();
        if (kSkippedInputs.count(input) != 0) continue;
        const std::string differences = check_case(test);
        if (differences.empty()) {
            ++passed;
        } else {
            ADD_FAILURE() << "input \"" << input << "\" base " << test["base"].dump() << ": " << differences;
        }
    }
    std::printf("%d of %d URL test cases passed\n", passed, cases);
    // The exact number guards against a data file that was truncated or only partly read, and has
    // to be changed along with the data.
    EXPECT_EQ(cases, 601);
    EXPECT_EQ(passed + static_cast<int>(kSkippedInputs.size()), cases);
}

TEST(Url, keeps_a_trailing_dot_and_lowers_an_uppercase_host) {
    auto url = parse_url("https://Example.COM./Path");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostname(), "example.com.");
    EXPECT_EQ(url->href(), "https://example.com./Path");
}

TEST(Url, maps_international_domains_through_idna) {
    struct Case {
        const char* input;
        const char* hostname;  // "" when the URL must not parse
    };
    const Case cases[] = {
        {"https://Bücher.example/", "xn--bcher-kva.example"},
        // Non-transitional processing keeps the sharp s instead of mapping it to "ss".
        {"https://faß.example/", "xn--fa-hia.example"},
        // Symbols are refused by IDNA2008 but accepted by UTS #46, as browsers do.
        {"https://\xF0\x9F\x92\xA9.example/", "xn--ls8h.example"},
        // Hyphen rules for registrable names do not apply to the ASCII labels beside a non-ASCII one.
        {"https://ab--c.bücher.example/", "ab--c.xn--bcher-kva.example"},
        {"https://-x.bücher.example/", "-x.xn--bcher-kva.example"},
        // The ideographic full stop separates labels like '.'.
        {"https://bücher\u3002example/", "xn--bcher-kva.example"},
        {"https://xn--zz.example/", ""},
        {"https://a\u200Db.example/", ""},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.input);
        // An empty hostname marks an input that must be refused, here an invalid Punycode label
        // and a zero-width joiner between plain letters.
        if (*c.hostname == '\0') {
            EXPECT_FALSE(url) << c.input;
        } else {
            ASSERT_TRUE(url) << c.input;
            EXPECT_EQ(url->hostname(), c.hostname) << c.input;
        }
    }
}

TEST(Url, gives_blob_urls_the_origin_of_the_url_in_their_path) {
    struct Case {
        const char* input;
        const char* origin;
    };
    // The origin comes from parsing what follows "blob:", through nested blobs as well; a path
    // that is no URL, or a file URL, gives an opaque origin, written "null".
    const Case cases[] = {
        {"blob:https://app.example:8443/0c8e6a2e-5d2f-4e0b-9d3c-3f4a1b2c3d4e", "https://app.example:8443"},
        {"blob:http://app.example/x", "http://app.example"},
        {"blob:not a url at all", "null"},
        {"blob:wss://app.example/x", "wss://app.example"},
        {"blob:blob:https://app.example/x", "https://app.example"},
        {"blob:file:///tmp/x", "null"},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(serialize_origin(url->origin()), c.origin) << c.input;
    }
}

TEST(Url, compares_origins_as_tuples_and_never_matches_an_opaque_one) {
    // value() throws when the text does not parse, which fails the test at once.
    const auto origin_of = [](const char* text) { return parse_url(text).value().origin(); };
    // Host case, the default port 443, path, query and fragment make no difference.
    EXPECT_EQ(origin_of("https://a.example/x?y"), origin_of("https://A.example:443/z#w"));
    EXPECT_EQ(origin_of("blob:https://a.example/uuid"), origin_of("https://a.example/"));
    EXPECT_FALSE(origin_of("https://a.example/") == origin_of("https://a.example:8443/"));
    EXPECT_FALSE(origin_of("https://a.example/") == origin_of("http://a.example/"));
    EXPECT_FALSE(origin_of("https://127.0.0.1/") == origin_of("https://[::1]/"));
    const Origin opaque = origin_of("data:text/plain,x");
    // An opaque origin is not even equal to itself, so a comparison can never grant access between
    // two of them.
    EXPECT_FALSE(opaque == opaque);
    EXPECT_EQ(serialize_origin(opaque), "null");
}

TEST(Url, reads_and_writes_form_urlencoded_pairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // '+' becomes a space, the empty piece between && is dropped, %41 becomes A while the
    // incomplete %zz and %4 stay, and only the first '=' splits, so g gets "h=i".
    EXPECT_EQ(parse_form_urlencoded("a=b+c&&d=%41%zz%4&e&=f&g=h=i"),
              (Pairs{{"a", "b c"}, {"d", "A%zz%4"}, {"e", ""}, {"", "f"}, {"g", "h=i"}}));
    // Each invalid byte left after decoding becomes its own U+FFFD.
    EXPECT_EQ(parse_form_urlencoded("x=%FF%C3"), (Pairs{{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));

    const Pairs pairs = {{"path", "/lessons/a b?c=d&e%f"}, {"name", "Åsa *-._~!"}, {"", ""}};
    const std::string text = serialize_form_urlencoded(pairs);
    // Space is written as '+', and *, -, . and _ stay, but ~ and ! are escaped. The empty pair
    // leaves a lone "=" at the end, which reads back as a pair.
    EXPECT_EQ(text, "path=%2Flessons%2Fa+b%3Fc%3Dd%26e%25f&name=%C3%85sa+*-._%7E%21&=");
    EXPECT_EQ(parse_form_urlencoded(text), pairs);
}

TEST(Url, percent_decodes_only_complete_escapes) {
    // %41 and %2f decode; in "%4%" the second digit is missing, so the percent sign stays as text.
    EXPECT_EQ(percent_decode("%41%2f%4%zz%"), "A/%4%zz%");
    EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
}

TEST(Url, survives_hostile_input) {
    // Broken UTF-8, embedded NULs and very long runs of one character. The explicit length in the
    // second entry keeps the bytes after its first NUL.
    const std::string inputs[] = {
        std::string("http://exa\xFFmple/\xC3(\x80?\xF0\x28#\xED\xA0\x80"),
        std::string("http://\0host/\0\x01\x7F", 17),
        "http://" + std::string(100000, 'a') + "/" + std::string(100000, '/'),
        "http://[" + std::string(100000, ':') + "]/",
        "http://0x" + std::string(100000, 'f') + "/",
        "http://h:" + std::string(100000, '9') + "/",
        "file:" + std::string(200000, '.') + std::string(100000, '/'),
        std::string(100000, '@') + "http://h",
        "http://" + std::string(100000, '@') + "h",
        "http://xn--" + std::string(10000, '\xC3') + ".example/",
    };
    for (const std::string& input : inputs) {
        auto url = parse_url(input);
        // Either outcome is accepted, as long as the parser returns: a parsed URL must have text,
        // and a refusal must carry the one fixed message.
        if (url) {
            EXPECT_FALSE(url->href().empty());
            (void)url->origin();
        } else {
            EXPECT_EQ(url.error(), "invalid URL");
        }
    }
    auto replaced = parse_url("http://host/\xFF");
    ASSERT_TRUE(replaced);
    // The invalid byte is replaced by U+FFFD and then percent-encoded as its three UTF-8 bytes.
    EXPECT_EQ(replaced->pathname(), "/%EF%BF%BD");
}

}  // namespace
}  // namespace zelk
