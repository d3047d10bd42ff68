// URLs as web browsers read them: the WHATWG URL parser and serialiser, origins, and the
// application/x-www-form-urlencoded format.
//
// Every function here takes arbitrary bytes. Invalid UTF-8 reads as U+FFFD, nothing throws, and a
// text that is not a URL answers the error "invalid URL".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelk {

// The origin of a URL: a (scheme, host, port) tuple, or an opaque origin. Each opaque origin is
// fresh, so an opaque origin equals no origin, not even itself.
struct Origin {
    bool opaque = true;
    std::string scheme;                 // lower case, without ':'
    std::string host;                   // serialised host (a domain, "1.2.3.4" or "[::1]")
    std::optional<std::uint16_t> port;  // none when the URL gives none or gives the default port

    static Origin make_opaque() { return Origin{}; }
};

// Tuple origins are equal when scheme, host and port are. Hosts compare by their serialised form,
// which is canonical: an address has exactly one text, and no domain text looks like an address.
bool operator==(const Origin& a, const Origin& b);

// "https://host:port" (the port only when there is one), or "null" for an opaque origin.
std::string serialize_origin(const Origin& origin);

// A parsed URL. Fields keep the percent-encoded forms the parser produced.
class Url {
public:
    // The whole URL, serialised.
    std::string href() const;
    // The URL API's views of the parts: "https:", "user", "pass", "host:8080", "host", "8080",
    // "/path", "?query", "#fragment". Absent parts (and an empty query or fragment) give "".
    std::string protocol() const;
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    // The scheme in lower case, without ':'.
    const std::string& scheme() const { return scheme_; }
    // The port, absent when none is given or when it is the scheme's default port.
    std::optional<std::uint16_t> port_number() const { return port_; }
    // True for URLs like "mailto:x" or "data:..." whose path is one text rather than segments.
    bool has_opaque_path() const { return opaque_path_; }
    // The raw query and fragment (without '?' and '#'); absent when the URL has none.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // True when the URL has a host (possibly empty, as in "file:///x").
    bool has_host() const { return host_.has_value(); }
    // True for ftp, file, http, https, ws and wss.
    bool is_special() const;

    Origin origin() const;

private:
    friend class UrlParser;

    std::string serialize_path() const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_path_text_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses `input` against an optional base URL. Fails with "invalid URL".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Name/value pairs of an application/x-www-form-urlencoded text: '&' separates pairs, the first '='
// separates name from value, '+' is a space, and percent escapes are decoded. Bytes that do not form
// valid UTF-8 after decoding become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// The application/x-www-form-urlencoded text of the pairs: ASCII letters, digits and "*-._" stay,
// a space becomes '+', every other byte becomes "%XX" (upper-case hex).
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// Replaces every "%XX" (two hex digits) with its byte; other '%' signs stay as they are. The result
// may be any bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zelk
