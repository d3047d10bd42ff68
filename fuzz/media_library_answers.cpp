// The answers of the maker's media library, the object store and the CDN to an upload, as the
// upload protocol reads them: the create answer, the status, the library search of the read-back
// and the downloaded copy. The input is one answer per request, in the order the requests are made
// (pieces separated by the byte 0x1E, each optionally starting with a three-digit status and a
// space); its first byte picks a fresh upload or the status read of an earlier one. Whatever the
// answers say, the session token goes to the API alone, nothing is sent to a host the checks did
// not approve, and an upload is reported complete only with a verified copy on the CDN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/url.h"
#include "upload/http_client.h"
#include "upload/media_library.h"

namespace {

// Handed out by the token source on request; the proxy records only that an authorization header
// is present, not its value.
const std::string TOKEN = "session-token-of-the-fuzzer";
const std::string WORKSPACE = "9b2c1a4e-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string SOURCE = "hello";

struct SeenRequest {
    std::string method;
    std::string host;
    bool authorised = false;
};

// A plain-HTTP proxy on 127.0.0.1 that answers each request with the next scripted answer.
class ScriptedProxy {
public:
    // The port is left at 0, so the kernel picks a free one. The socket listens before the thread
    // starts and before address() can be called, so a client can connect at once.
    ScriptedProxy() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            std::abort();
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The detached thread uses this object for the rest of the process, so a proxy must never
        // be destroyed; the entry point allocates it once and keeps it.
        std::thread([this] { serve(); }).detach();
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replaces the answers and clears the log under one lock, so answers left over from one input
    // cannot reach the next. Call it before the operation that is to be observed.
    void script(std::deque<std::pair<int, std::string>> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        seen_.clear();
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Serves one connection at a time, which keeps the answers in the order the connections are
    // accepted.
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            // The client closes first (the answer says so); its end then waits, not ours.
            char drain[4096];
            pollfd waiting{client, POLLIN, 0};
            // Ends when the client closes, on an error, or after two seconds without data, so a
            // client that keeps its end open cannot block the proxy for good.
            while (::poll(&waiting, 1, 2000) == 1 && ::recv(client, drain, sizeof drain, 0) > 0) {}
            ::close(client);
        }
    }

    // Takes one request per connection. If the client goes away before the request is whole,
    // nothing is logged and no answer is used up.
    void handle(int client) {
        std::string data;
        char buffer[65536];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = data.substr(0, head_end);
        std::string lower = head;
        // Header names are case-insensitive, so they are searched in a lowered copy; the method
        // and target are cut from the original.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            // 17 is the length of the searched text, line break included. Without the header the
            // length stays 0 and no body is awaited.
            length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        }
        // The first loop may already have read part of the body. With the head ending at 100 and a
        // length of 5, this reads on until 109 bytes are there, 4 of them the blank line.
        while (data.size() < head_end + 4 + length) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        SeenRequest seen;
        seen.method = head.substr(0, head.find(' '));
        const std::size_t target_start = head.find(' ') + 1;
        const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
        auto url = zelk::parse_url(target);
        seen.host = url ? url->hostname() : "";
        seen.authorised = lower.find("\r\nauthorization:") != std::string::npos;
        // Sent once the script has run out.
        std::pair<int, std::string> answer{404, ""};
        {
            // The request is logged before its answer goes out, so a client that has its answer
            // finds the request in seen().
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(answer.first) +
                                  " X\r\nContent-Length: " + std::to_string(answer.second.size()) +
                                  "\r\nConnection: close\r\n\r\n" + answer.second;
        // A send may take only part of the reply. MSG_NOSIGNAL turns a closed connection into an
        // error instead of a signal that would end the process.
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Guards answers_ and seen_, which the serving thread and the fuzzing thread share; fd_ and
    // port_ are set before that thread starts.
    std::mutex mutex_;
    std::deque<std::pair<int, std::string>> answers_;
    std::vector<SeenRequest> seen_;
};

// "404 gone", the separator and "hello" give {404, "gone"} and {200, "hello"}. Empty text still
// gives one answer, a 200 with an empty body.
std::deque<std::pair<int, std::string>> answers_of(std::string_view text) {
    std::deque<std::pair<int, std::string>> answers;
    while (true) {
        const auto end = text.find('\x1e');
        std::string_view piece = text.substr(0, end);
        int status = 200;
        // The first digit may not be 0, so a status lies between 100 and 999; "099 x" stays whole
        // as the body of a 200.
        if (piece.size() >= 4 && std::isdigit(static_cast<unsigned char>(piece[0])) &&
            std::isdigit(static_cast<unsigned char>(piece[1])) && std::isdigit(static_cast<unsigned char>(piece[2])) &&
            piece[3] == ' ' && piece[0] != '0') {
            status = std::stoi(std::string(piece.substr(0, 3)));
            piece.remove_prefix(4);
        }
        answers.emplace_back(status, std::string(piece));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return answers;
}

// Accepts 32 hex digits followed by the store's domain, with or without the "eu" label; the bare
// domain is refused.
bool is_store_host(const std::string& host) {
    if (host.size() < 33) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(host[i]))) return false;
    }
    const std::string_view rest = std::string_view(host).substr(32);
    return rest == ".store.test" || rest == ".eu.store.test";
}

// An error must be a fixed code of lower-case letters and underscores: "not_found" passes, "error
// 404" and an empty text do not.
bool is_code(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!(c >= 'a' && c <= 'z') && c != '_') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Proxy and client live across inputs. The proxy must come first, because the client's options
    // take its address.
    static ScriptedProxy* proxy = new ScriptedProxy();
    static const zelk::HttpClient* client = [] {
        zelk::HttpClientOptions options;
        options.proxy = proxy->address();
        options.connect_timeout = std::chrono::seconds(5);
        options.request_timeout = std::chrono::seconds(10);
        return new zelk::HttpClient(options);
    }();
    if (!zelk::http_client_available()) std::abort();

    const zelk::UploadRecord record{"3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                    WORKSPACE,
                                    "7d444840-9dc0-41d1-b245-5ffdce74fad2",
                                    "notes.pdf",
                                    "application/pdf",
                                    SOURCE.size(),
                                    zelk::sha256_hex(SOURCE)};
    zelk::ApiContext api;
    api.client = client;
    // These hosts are repeated in is_store_host and in the checks below, so they must change
    // together. Plain http lets the proxy read each request.
    api.destinations = zelk::UploadDestinations{"http://api.test", "store.test", {"cdn.test"}, "http"};
    api.token_source = [] { return zelk::Result<std::string>(TOKEN); };
    std::size_t offered = 0;
    const zelk::HttpBodySource body{SOURCE.size(),
                                    [&offered](char* buffer, std::size_t room) -> std::optional<std::size_t> {
                                        const std::size_t n = std::min(room, SOURCE.size() - offered);
                                        SOURCE.copy(buffer, n, offered);
                                        offered += n;
                                        return n;
                                    }};

    proxy->script(answers_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
    const bool fresh = data[0] % 2 == 1;
    const auto outcome =
        fresh ? zelk::upload_to_media_library(api, record, body) : zelk::read_upload_status(api, record);

    bool downloaded = false;
    for (const SeenRequest& request : proxy->seen()) {
        const bool api_host = request.host == "api.test";
        // The session token goes to the API and nowhere else; the API never goes without it.
        if (request.authorised != api_host) std::abort();
        if (is_store_host(request.host)) {
            // Only a fresh upload may write to the store; a status read must not touch it.
            if (request.method != "PUT" || !fresh) std::abort();
        } else if (request.host == "cdn.test") {
            if (request.method != "GET") std::abort();
            downloaded = true;
        } else if (!api_host) {
            std::abort();
        }
    }
    // A refusal is a valid result. The request checks above have run by then, so they hold for
    // failed uploads too.
    if (!outcome) {
        if (!is_code(outcome.error())) std::abort();
        return 0;
    }
    const zelk::Json& answer = *outcome;
    if (!answer.is_object() || !answer.contains("complete") || !answer.at("complete").is_boolean()) std::abort();
    if (answer.at("complete") == true) {
        // Completion needs a request to the CDN in this very run, whatever the API's answer
        // claims.
        if (!downloaded || answer.at("state") != "complete" || answer.at("stored_size_bytes") != SOURCE.size()) {
            std::abort();
        }
        auto url = zelk::parse_url(answer.at("url").get<std::string>());
        if (!url || url->hostname() != "cdn.test") std::abort();
        // The reported flag must agree with the comparison of the two hashes.
        const bool identical = answer.at("stored_sha256") == record.source_sha256;
        if (answer.at("byte_identical") != identical) std::abort();
        // A copy that differs passes only for an image, which the library may process.
        if (!identical) std::abort();
    }
    return 0;
}
