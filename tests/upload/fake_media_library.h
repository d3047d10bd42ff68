// A local stand-in for the maker's API, the object store and the media CDN, all on one plain-HTTP
// port of 127.0.0.1. The client reaches it as its proxy, so requests name their real host
// ("api.test", "<32 hex>.store.test", "cdn.test") and the fake routes on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/url.h"

namespace zelk::test {

struct FakeRequest {
    std::string method;
    std::string host;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct FakeResponse {
    int status = 200;
    std::string body;
};

// One thread accepts connections one at a time and gives each a single exchange, so a handler that
// blocks holds up the clients after it. Requests are parsed, recorded and handed to the handler on
// that thread, while tests read the record from their own.
class FakeHttpServer {
public:
    explicit FakeHttpServer(std::function<FakeResponse(const FakeRequest&)> handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        // No port was set before the bind, so the system picks a free one. Reading the address
        // back is how the server learns which, and it must happen before proxy() is of use.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the constructor's body, after every member is initialised, because serve()
        // uses the stop flag, the mutex and the request list at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttpServer() {
        // The flag goes up before the join, since the loop ends only on it, and the socket is
        // closed after the join so that the thread never polls a closed descriptor. A handler that
        // is still blocked keeps the destructor waiting.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Gives a copy taken under the lock, so a test can walk it while more requests arrive.
    std::vector<FakeRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at the stop flag when no client comes. A timeout
            // and a failed poll both just go round again.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }
    void handle(int client) {
        std::string data;
        char buffer[65536];
        std::size_t header_end = std::string::npos;
        while (header_end == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // A client that leaves before its head is whole gets no answer and leaves no record.
            if (n <= 0) return;
            data.append(buffer, static_cast<std::size_t>(n));
            // Searches everything received so far, so a blank line split between two reads is
            // still found.
            header_end = data.find("\r\n\r\n");
        }
        FakeRequest request;
        const std::string head = data.substr(0, header_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto space1 = request_line.find(' ');
        const auto space2 = request_line.find(' ', space1 + 1);
        request.method = request_line.substr(0, space1);
        std::string target = request_line.substr(space1 + 1, space2 - space1 - 1);
        // line_end stands on the line break before the next header. For "GET / HTTP/1.1" it is 14,
        // so the first header starts at 16. The head was cut before its closing blank line, so the
        // last header has no break after it and runs to the end.
        while (line_end != std::string::npos && line_end < head.size()) {
            const auto next = head.find("\r\n", line_end + 2);
            const std::string line =
                head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // The cast to unsigned char matters: tolower is undefined for negative char
                // values.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // A repeated header replaces the earlier one.
                request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            line_end = next;
        }
        // The body is measured by Content-Length alone. Without it the length is 0 and the body is
        // whatever arrived together with the head.
        const std::size_t length =
            request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        request.body = data.substr(header_end + 4);
        while (request.body.size() < length) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        // A client that uses a proxy sends the whole address in the request line. It is split here
        // so that the handler can route on the host and compare plain paths.
        if (auto url = parse_url(target)) {
            request.host = url->hostname();
            request.target = url->pathname() + url->search();
        } else {
            // Otherwise the host comes from the Host header as written, including a port if it has
            // one.
            request.host = request.headers["host"];
            request.target = target;
        }
        {
            // Recorded before the handler runs, so a test can see a request whose answer is still
            // held back. The lock is dropped first, or requests() would block for as long as the
            // handler does.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const FakeResponse response = handler_(request);
        // The announced close matches serve(), which closes the socket after one answer.
        const std::string reply = "HTTP/1.1 " + std::to_string(response.status) +
                                  " X\r\nContent-Length: " + std::to_string(response.body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + response.body;
        for (std::size_t sent = 0; sent < reply.size();) {
            // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error return instead of a signal that would end the test process.
            const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::function<FakeResponse(const FakeRequest&)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
};

// The maker's media library as the upload sees it. Knobs change one behaviour each.
class FakeMediaLibrary {
public:
    static constexpr const char* STORE_HOST = "0123456789abcdef0123456789ABCDEF.store.test";

    explicit FakeMediaLibrary(std::string actor)
        : actor_(std::move(actor)), server_([this](const FakeRequest& r) {
              FakeResponse response;
              // The hold function is copied under the lock and called outside it, so a test can
              // still call set_workspace or hold_answers while an answer is blocked. The response
              // is already settled by then.
              std::function<void(const FakeRequest&)> hold;
              {
                  std::lock_guard lock(mutex_);
                  response = route(r);
                  hold = hold_answer_;
              }
              if (hold) hold(r);
              return response;
          }) {}

    std::string proxy() const { return server_.proxy(); }
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    // Counts by prefix, so the uploads path also counts the status and finalize requests below it.
    int count(const std::string& method, const std::string& target_prefix) const {
        int n = 0;
        for (const auto& r : requests()) n += r.method == method && r.target.rfind(target_prefix, 0) == 0;
        return n;
    }

    // Knobs, set before the upload.
    bool finalize_fails = false;
    // Finalize can succeed, but the status stays at "processing".
    bool never_completes = false;
    // The search answers with an empty list, while status and CDN requests still find the upload.
    bool search_misses = false;
    // Applied when the PUT arrives, so the reported size and the served bytes both follow the
    // changed content.
    std::function<std::string(std::string)> stored_bytes_transform;
    // Changes each item the library search answers with.
    std::function<void(Json&)> search_item_transform;
    // Changes the bytes the CDN serves.
    std::function<std::string(std::string)> served_bytes_transform;
    // Runs when an upload is created, before its answer goes out.
    std::function<void()> on_create;

private:
    struct Upload {
        // The create request's whole body, kept because later answers repeat its fields.
        Json create;
        std::string media_id;
        std::string bytes;
        bool complete = false;
    };

    // "a.tar.gz" gives "gz"; a name without a dot is returned whole.
    std::string ext(const Upload& u) const {
        const std::string name = u.create["filename"];
        const auto dot = name.rfind('.');
        return dot == std::string::npos ? name : name.substr(dot + 1);
    }
    std::string stored_name(const Upload& u) const { return u.media_id + "." + ext(u); }
    Json item(const Upload& u) const {
        return Json{{"id", u.media_id},
                    {"workspace_id", workspace_},
                    {"filename", stored_name(u)},
                    {"original_name", u.create["filename"]},
                    {"url", "http://cdn.test/library/" + workspace_ + "/" + stored_name(u)},
                    {"mime_type", u.create["content_type"]},
                    {"size_bytes", u.bytes.size()}};
    }
    Json echo(const Upload& u, const std::string& state) const {
        Json answer = u.create;
        answer["status_path"] = "/api/media-library/uploads/" + u.create["upload_id"].get<std::string>();
        answer["state"] = state;
        return answer;
    }
    static FakeResponse json(const Json& value) { return {200, dump_compact(value)}; }

    // Runs with mutex_ held by the caller, which is why it touches the uploads and workspaces
    // without locking. The on_create and transform knobs run under that lock too, so they must not
    // call set_workspace or hold_answers.
    FakeResponse route(const FakeRequest& r) {
        const std::string uploads = "/api/media-library/uploads";
        if (r.host == "api.test") {
            if (r.target == "/api/auth/me") return json({{"id", actor_}});
            if (r.method == "POST" && r.target == uploads) {
                auto body = parse_json(r.body);
                // Needs a JSON body whose upload_id is a string.
                const std::string id = (*body)["upload_id"];
                // The library names the stored item after the upload here; any UUID would do.
                Upload u{*body, id, "", false};
                // Creating the same id again replaces the earlier upload, with its bytes and its
                // completion.
                uploads_[id] = u;
                Json answer = echo(u, "prepared");
                answer["upload_method"] = "PUT";
                answer["finalize_path"] = uploads + "/" + id + "/finalize";
                answer["finalize_body"] = Json::object();
                answer["upload_headers"] = {{"Content-Type", u.create["content_type"]}};
                // A workspace set by the test takes effect here, at the next create, and then
                // applies to the addresses of all uploads.
                workspace_ = last_workspace_;
                if (on_create) on_create();
                // The PUT branch recognises the upload by the stored name inside this address, so
                // the name has to stay in it.
                answer["upload_url"] = "http://" + std::string(STORE_HOST) + "/bucket/ingest/" + workspace_ +
                                       "/library/" + stored_name(u) +
                                       "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" + std::string(64, 'a');
                return json(answer);
            }
            if (r.target.rfind(uploads + "/", 0) == 0) {
                std::string id = r.target.substr(uploads.size() + 1);
                // "/finalize" has 9 characters, and the size test demands an id before it.
                // "ab/finalize" has 11, so the resize below leaves "ab".
                const bool finalize = id.size() > 9 && id.ends_with("/finalize");
                if (finalize) id.resize(id.size() - 9);
                auto it = uploads_.find(id);
                if (it == uploads_.end()) return {404, ""};
                Upload& u = it->second;
                if (finalize) {
                    // Completion does not depend on a PUT having come: without one, the item
                    // reports a size of 0.
                    u.complete = !never_completes;
                    return finalize_fails ? FakeResponse{500, "{}"} : json({{"ok", true}});
                }
                if (!u.complete) return json(echo(u, "processing"));
                Json answer = echo(u, "complete");
                answer["result"] = {{"status", 201}, {"body", item(u)}};
                return json(answer);
            }
            // The search text is not looked at; every upload is a hit.
            if (r.target.rfind("/api/media-library?q=", 0) == 0) {
                Json items = Json::array();
                for (const auto& [id, u] : uploads_) {
                    if (search_misses) continue;
                    items.push_back(item(u));
                    if (search_item_transform) search_item_transform(items.back());
                }
                return json({{"items", items}});
            }
            return {404, ""};
        }
        // The constant holds capital letters, so it is lowered to match a host that arrives in
        // lower case.
        if (r.host == Url_lower(STORE_HOST) && r.method == "PUT") {
            for (auto& [id, u] : uploads_) {
                if (r.target.find(stored_name(u)) != std::string::npos) {
                    u.bytes = stored_bytes_transform ? stored_bytes_transform(r.body) : r.body;
                    return {200, ""};
                }
            }
            return {403, ""};
        }
        if (r.host == "cdn.test") {
            for (auto& [id, u] : uploads_) {
                // The match is exact and uses the current workspace. An upload without stored
                // bytes is served as an empty 200.
                if (r.target == "/library/" + workspace_ + "/" + stored_name(u)) {
                    return {200, served_bytes_transform ? served_bytes_transform(u.bytes) : u.bytes};
                }
            }
            return {404, ""};
        }
        return {404, ""};
    }
    static std::string Url_lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

public:
    // The workspace the presigned and public addresses name.
    void set_workspace(std::string workspace) {
        std::lock_guard lock(mutex_);
        last_workspace_ = std::move(workspace);
    }
    // Runs `hold` with every later request once the library has taken it, before its answer goes
    // out (and no other request is served meanwhile): the library stops answering while it blocks.
    // None: every answer goes out at once.
    void hold_answers(std::function<void(const FakeRequest&)> hold) {
        // A request that has already copied the earlier function still runs that one.
        std::lock_guard lock(mutex_);
        hold_answer_ = std::move(hold);
    }

private:
    std::string actor_;
    std::string workspace_;
    std::string last_workspace_;
    std::map<std::string, Upload> uploads_;
    std::function<void(const FakeRequest&)> hold_answer_;
    std::mutex mutex_;
    // Declared last so that it is built after everything its handler uses and destroyed first,
    // which joins the serving thread while the other members still exist.
    FakeHttpServer server_;
};

}  // namespace zelk::test
