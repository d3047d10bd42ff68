// The loopback upload endpoint as any local process meets it: whatever bytes arrive on a
// connection (one request, several kept-alive ones, a cut-off head, a smuggled second request),
// the endpoint answers only with well-formed responses of the statuses it knows, refuses with an
// empty body and then closes, answers nothing but a refusal without the exact token and host, and
// never hangs. In the input, {TOKEN} and {HOST} stand for this endpoint's token and address, so
// that the fuzzer also reaches what lies past the checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/json.h"
#include "base/owned_threads.h"
#include "upload/local_upload_mcp.h"
#include "upload/loopback_endpoint.h"

namespace {

namespace http = boost::beast::http;

const std::string TOKEN(64, 'a');

struct Harness {
    std::shared_ptr<zelk::UploadEndpoint> endpoint;
    std::string address;
    std::uint16_t port = 0;
    std::atomic<int> calls{0};
    // The endpoint's thread; the harness lives for the whole process, so it is never joined.
    zelk::OwnedThreads threads;

    Harness() {
        // Short deadlines: an input that leaves the endpoint waiting costs little time.
        zelk::UploadEndpointLimits limits;
        limits.first_head = std::chrono::milliseconds(500);
        limits.idle = std::chrono::milliseconds(500);
        limits.body = std::chrono::milliseconds(500);
        limits.answer = std::chrono::milliseconds(500);
        auto opened = zelk::open_upload_endpoint(limits);
        if (!opened) std::abort();
        endpoint = opened->endpoint;
        address = opened->address;
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
        auto served = zelk::serve_upload_mcp(
            endpoint, TOKEN,
            [this](const zelk::Arguments&) {
                ++calls;
                return zelk::Json{{"complete", true}, {"state", "uploaded"}};
            },
            threads);
        if (!served) std::abort();
    }
};

std::string substitute(std::string text, std::string_view mark, const std::string& value) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Sends the request bytes, ends the sending side and reads everything until the endpoint closes.
std::string send_and_receive(std::uint16_t port, const std::string& bytes) {
    static unsigned next_source = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    // Each run leaves its client port waiting out TIME_WAIT; spread over many loopback addresses
    // (the port is chosen at connect, where waiting ports may be reused), thousands of runs a
    // second do not use up the ports of one address.
    const int late_port = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late_port, sizeof late_port);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (next_source++ % 250));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer interrupts blocking calls now and then; an interrupted connect goes on by
    // itself and is waited for.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (error == EINTR) {
            pollfd writable{fd, POLLOUT, 0};
            while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {}
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        // The endpoint must always take a connection.
        if (error != 0) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(error));
            std::abort();
        }
    }
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the endpoint refused and closed before taking everything
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string received;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) == 0) {
            // The deadlines end every wait of the endpoint well before this.
            if (std::chrono::steady_clock::now() > give_up) std::abort();
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // Closed with a reset, so that no connection lingers in TIME_WAIT between runs.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    bytes = substitute(std::move(bytes), "{TOKEN}", TOKEN);
    bytes = substitute(std::move(bytes), "{HOST}", harness->address);
    const int calls_before = harness->calls.load();
    const std::string received = send_and_receive(harness->port, bytes);
    const int calls = harness->calls.load() - calls_before;

    const std::size_t authorised = count(bytes, "Bearer " + TOKEN);
    std::size_t answered = 0;  // 200 and 202
    std::string_view rest(received);
    bool refused = false;
    while (!rest.empty()) {
        // Nothing follows a refusal: the connection closes after it.
        if (refused) std::abort();
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec || !parser.is_done()) std::abort();
        rest.remove_prefix(used);
        const auto& response = parser.get();
        const int status = static_cast<int>(response.result_int());
        switch (status) {
            case 100: break;
            case 200: {
                ++answered;
                auto body = zelk::parse_json(response.body());
                if (response[http::field::content_type] != "application/json" || !body || !body->is_object() ||
                    body->value("jsonrpc", "") != "2.0" || !body->contains("id")) {
                    std::abort();
                }
                break;
            }
            case 202:
                ++answered;
                if (!response.body().empty()) std::abort();
                break;
            case 400:
            case 403:
            case 405:
            case 413:
            case 500:
                if (!response.body().empty()) std::abort();
                refused = true;
                break;
            default: std::abort();
        }
    }
    // Each answered request carried the token itself, and the tool ran only for answered ones.
    if (answered > authorised || calls > static_cast<int>(answered)) std::abort();
    if (authorised == 0 && (calls != 0 || received.find("HTTP/1.1 100") != std::string::npos)) std::abort();
    return 0;
}
