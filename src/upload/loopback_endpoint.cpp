#include "upload/loopback_endpoint.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/digest.h"
#include "base/owned_threads.h"

namespace zelk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class UploadConnection;

class UploadEndpoint {
public:
    // Declared first so that it goes last: pending handlers still own connections.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Waits after a failed accept (for example, no descriptor free) before the next one.
    asio::steady_timer accept_pause{io};
    std::string address;
    std::string token;
    UploadToolHandler handler;
    UploadEndpointLimits limits;
    std::atomic<bool> stop{false};
    // When the last request handler returned. The endpoint reads nothing while a handler runs (a
    // tool call may wait minutes for the user), so a deadline that passed meanwhile starts again
    // from here. Touched on the endpoint's thread only.
    std::chrono::steady_clock::time_point last_handler_end{};
    // The open connections in the order they were accepted, so that the cap can choose which to
    // close and the end of the endpoint can close them all. Touched on the endpoint's thread only.
    std::list<std::weak_ptr<UploadConnection>> connections;
};

namespace {

// How long the endpoint waits after a failed accept before it tries again.
constexpr std::chrono::milliseconds UPLOAD_POLL_MS{250};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The value of the first header of that name (names compared without regard to case), in the
// order the client sent them.
std::optional<beast::string_view> first_header(const Request& request, std::string_view name) {
    for (const auto& field : request) {
        if (beast::iequals(field.name_string(), beast::string_view(name.data(), name.size()))) return field.value();
    }
    return std::nullopt;
}

// Compares the whole header value with "Bearer <token>" in time that does not depend on where the
// two first differ, so the token cannot be guessed byte by byte. Only the length (always the same
// for a right guess) shows.
bool authorization_matches(beast::string_view value, const std::string& token) {
    const std::string expected = "Bearer " + token;
    return constant_time_equal(std::string_view(value.data(), value.size()), expected);
}

// The refusal of a request judged on its head alone, or none when its body may be read. The rules
// run in this order and the first that fails decides.
std::optional<http::status> judge_request_head(const Request& request, std::uint64_t declared_length,
                                               const UploadEndpoint& endpoint) {
    const auto authorization = first_header(request, "Authorization");
    if (!authorization || !authorization_matches(*authorization, endpoint.token)) return http::status::forbidden;
    // Only the literal address: a name that also leads to the loopback interface (localhost, or a
    // public name pointed at 127.0.0.1 by a rebinding site) is what a browser page would send.
    const auto host = first_header(request, "Host");
    if (!host || *host != endpoint.address) return http::status::forbidden;
    // Agent programs send no Origin; a browser always does on a cross-site POST.
    if (first_header(request, "Origin")) return http::status::forbidden;
    if (request.method() != http::verb::post || request.target() != "/mcp") return http::status::method_not_allowed;
    if (declared_length > UPLOAD_BODY_LIMIT_BYTES) return http::status::payload_too_large;
    return std::nullopt;
}

Response empty_response(http::status status, unsigned version) {
    Response response{status, version};
    response.prepare_payload();
    return response;
}

Response json_http_response(std::string text, unsigned version) {
    Response response{http::status::ok, version};
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
}

}  // namespace

void stop_when_quiet(UploadEndpoint& endpoint);

// One client connection. It reads one request at a time; the endpoint's single thread runs every
// handler, so requests of all connections are answered strictly one after another. Every wait for
// the client has a deadline: the head of a request, its body, and the taking of an answer.
class UploadConnection : public std::enable_shared_from_this<UploadConnection> {
public:
    UploadConnection(UploadEndpoint& endpoint, tcp::socket socket)
        : endpoint_(endpoint), socket_(std::move(socket)), timer_(endpoint.io) {}

    void start() { read_head(endpoint_.limits.first_head); }

    void close() {
        phase_ = Phase::Closed;
        ++generation_;
        timer_.cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    bool open() const { return phase_ != Phase::Closed; }
    // Waiting for the head of a request: nothing of the client's is under way.
    bool waiting_for_head() const { return phase_ == Phase::Head; }
    // Whether a request of this connection has passed the checks: only the agent, which has the
    // token, gets there.
    bool proven() const { return proven_; }
    // Whether a part of a request head has come and the rest is still awaited. The agent writes a
    // head at once; a client that sends a part and stops is holding the connection open.
    bool head_begun() const { return phase_ == Phase::Head && parser_ && parser_->got_some(); }
    // Whether an answer is on its way out; the end of the endpoint lets it finish.
    bool writing() const { return phase_ == Phase::Answer; }

private:
    enum class Phase { Head, Body, Answer, Closed };

    // Starts the deadline of the phase that begins now.
    void arm(std::chrono::milliseconds limit) {
        ++generation_;
        wait_started_ = std::chrono::steady_clock::now();
        limit_ = limit;
        wait_until(wait_started_ + limit);
    }

    void wait_until(std::chrono::steady_clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this(), generation = generation_](beast::error_code ec) {
            self->on_deadline(ec, generation);
        });
    }

    void on_deadline(beast::error_code ec, std::uint64_t generation) {
        if (ec == asio::error::operation_aborted || generation != generation_ || !open()) return;
        // The time of a handler that ran meanwhile was no time to read in: the wait counts from
        // its end, so a client is never cut off because another client's tool call was slow.
        if (endpoint_.last_handler_end > wait_started_) {
            wait_started_ = endpoint_.last_handler_end;
            if (wait_started_ + limit_ > std::chrono::steady_clock::now()) return wait_until(wait_started_ + limit_);
        }
        if (phase_ == Phase::Body) {
            // The pending read ends with an error, which is answered 400 like any failed read.
            beast::error_code ignored;
            socket_.cancel(ignored);
            return;
        }
        close();
    }

    void read_head(std::chrono::milliseconds limit) {
        phase_ = Phase::Head;
        arm(limit);
        parser_.emplace();
        // The size rule is judged after the headers, in its place among the others, so nothing
        // is refused for its length before it is refused for its token.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (endpoint_.stop || !open()) return close();
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
            return close();
        }
        if (ec) return refuse(http::status::bad_request, 11);
        const Request& request = parser_->get();
        // A chunked body declares no length; its size is held to the limit while it is read.
        const std::uint64_t declared_length = parser_->content_length().value_or(0);
        if (const auto refusal = judge_request_head(request, declared_length, endpoint_)) {
            return refuse(*refusal, request.version());
        }
        proven_ = true;
        parser_->body_limit(UPLOAD_BODY_LIMIT_BYTES);
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            phase_ = Phase::Answer;
            arm(endpoint_.limits.answer);
            continue_ = http::response<http::empty_body>{http::status::continue_, request.version()};
            http::async_write(socket_, continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (self->endpoint_.stop) {
                    self->close();
                    return stop_when_quiet(self->endpoint_);
                }
                if (ec || !self->open()) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        phase_ = Phase::Body;
        arm(endpoint_.limits.body);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (endpoint_.stop || !open()) return close();
        const Request& request = parser_->get();
        // Too long a chunked body, a body cut short or not complete in time, or one that is not JSON.
        if (ec) return refuse(http::status::bad_request, request.version());
        auto message = parse_json(request.body());
        if (!message) return refuse(http::status::bad_request, request.version());

        std::optional<Json> reply;
        bool failed = false;
        try {
            reply = handle_upload_mcp_request(*message, endpoint_.handler);
        } catch (...) {
            failed = true;
        }
        endpoint_.last_handler_end = std::chrono::steady_clock::now();
        if (failed) return refuse(http::status::internal_server_error, request.version());
        response_ = reply ? json_http_response(dump_compact(*reply), request.version())
                          : empty_response(http::status::accepted, request.version());
        const bool keep_alive = request.keep_alive();
        response_.keep_alive(keep_alive);
        write_response(keep_alive);
    }

    void write_response(bool keep_alive) {
        phase_ = Phase::Answer;
        arm(endpoint_.limits.answer);
        http::async_write(socket_, response_,
                          [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                              if (self->endpoint_.stop) {
                                  self->close();
                                  return stop_when_quiet(self->endpoint_);
                              }
                              if (ec || !keep_alive || !self->open()) return self->close();
                              self->read_head(self->endpoint_.limits.idle);
                          });
    }

    // Answers the status with an empty body and closes the connection: whatever the client sent
    // after the refused head (its body, more requests) is never read as a request of its own.
    void refuse(http::status status, unsigned version) {
        response_ = empty_response(status, version);
        response_.keep_alive(false);
        write_response(false);
    }

    UploadEndpoint& endpoint_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    http::response<http::empty_body> continue_;
    Phase phase_ = Phase::Head;
    bool proven_ = false;
    // Counts the deadlines started; a timer that fires for an earlier one does nothing.
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point wait_started_{};
    std::chrono::milliseconds limit_{0};
};

namespace {

// Makes room for one more connection when the cap is reached: closes a connection that waits for
// a request head, choosing first among those that never passed the checks (only a client without
// the token leaves such a connection idle) and, among them, one that sent a part of a head and
// stopped before one that has sent nothing yet. A new connection has sent nothing until its
// client's write arrives; a flood of connections that each send a byte must not push it out
// before then. The oldest of the kind goes. Answers false when every connection is in the middle
// of a request.
bool make_room(UploadEndpoint& endpoint) {
    std::size_t open = 0;
    std::shared_ptr<UploadConnection> stalled;
    std::shared_ptr<UploadConnection> silent;
    std::shared_ptr<UploadConnection> idle;
    for (const auto& weak : endpoint.connections) {
        const auto connection = weak.lock();
        if (!connection || !connection->open()) continue;
        ++open;
        if (!connection->waiting_for_head()) continue;
        auto& kind = connection->proven() ? idle : connection->head_begun() ? stalled : silent;
        if (!kind) kind = connection;
    }
    if (open < endpoint.limits.connections) return true;
    const auto victim = stalled ? stalled : silent ? silent : idle;
    if (!victim) return false;
    victim->close();
    return true;
}

void accept_next(UploadEndpoint& endpoint) {
    endpoint.acceptor.async_accept([&endpoint](beast::error_code ec, tcp::socket socket) {
        if (endpoint.stop || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or a connection that died in the queue: try again a little later
            // instead of spinning.
            endpoint.accept_pause.expires_after(UPLOAD_POLL_MS);
            endpoint.accept_pause.async_wait([&endpoint](beast::error_code) {
                if (!endpoint.stop) accept_next(endpoint);
            });
            return;
        }
        endpoint.connections.remove_if([](const std::weak_ptr<UploadConnection>& weak) {
            const auto connection = weak.lock();
            return !connection || !connection->open();
        });
        // The accept goes on either way: a connection refused over the cap is closed at once, so
        // that neither the queue of the listening socket nor this process's descriptors fill up.
        if (!make_room(endpoint)) {
            beast::error_code ignored;
            socket.close(ignored);
            return accept_next(endpoint);
        }
        auto connection = std::make_shared<UploadConnection>(endpoint, std::move(socket));
        endpoint.connections.push_back(connection);
        connection->start();
        accept_next(endpoint);
    });
}

// Runs on the endpoint's thread once it is asked to end: no new connection, no new request, but an
// answer already on its way out is finished, so a tool call that has run is never lost. A client
// that does not take its answer holds the end back at most UPLOAD_POLL_MS.
void begin_shutdown(UploadEndpoint& endpoint) {
    beast::error_code ignored;
    endpoint.acceptor.close(ignored);
    endpoint.accept_pause.cancel();
    for (const auto& weak : endpoint.connections) {
        if (auto connection = weak.lock(); connection && !connection->writing()) connection->close();
    }
    endpoint.accept_pause.expires_after(UPLOAD_POLL_MS);
    endpoint.accept_pause.async_wait([&endpoint](beast::error_code ec) {
        if (!ec) endpoint.io.stop();
    });
    stop_when_quiet(endpoint);
}

void run_endpoint(UploadEndpoint& endpoint) {
    accept_next(endpoint);
    // A failure while answering one request never ends the endpoint.
    for (;;) {
        try {
            endpoint.io.run();
            break;
        } catch (...) {
            if (endpoint.stop) break;
        }
    }
    beast::error_code ignored;
    endpoint.acceptor.close(ignored);
    endpoint.accept_pause.cancel();
    for (const auto& weak : endpoint.connections) {
        if (auto connection = weak.lock()) connection->close();
    }
    endpoint.connections.clear();
}

}  // namespace

Result<OpenedUploadEndpoint> open_upload_endpoint(const UploadEndpointLimits& limits) {
    auto endpoint = std::make_shared<UploadEndpoint>();
    endpoint->limits = limits;
    beast::error_code ec;
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    endpoint->acceptor.open(loopback.protocol(), ec);
    if (!ec) endpoint->acceptor.bind(loopback, ec);
    if (!ec) endpoint->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(std::string(UPLOAD_SERVER_START_TEXT));
    const tcp::endpoint bound = endpoint->acceptor.local_endpoint(ec);
    if (ec || !bound.address().is_v4() || bound.port() == 0) return fail(std::string(UPLOAD_ADDRESS_TEXT));
    endpoint->address = bound.address().to_string() + ":" + std::to_string(bound.port());
    std::string address = endpoint->address;
    return OpenedUploadEndpoint{std::move(endpoint), std::move(address)};
}

Result<std::shared_future<void>> serve_upload_mcp(const std::shared_ptr<UploadEndpoint>& endpoint, std::string token,
                                                  UploadToolHandler handler, OwnedThreads& threads) {
    endpoint->token = std::move(token);
    endpoint->handler = std::move(handler);
    // A failure outside the endpoint's own catch ends the program, not just this thread: the
    // endpoint would otherwise stay open with nothing serving it.
    auto finished = threads.start([endpoint = std::shared_ptr<UploadEndpoint>(endpoint)]() mutable noexcept {
        run_endpoint(*endpoint);
        // Whoever lets the endpoint go last frees it; the socket and connections are closed
        // already, so waiting for the end of the thread means the endpoint is fully gone from the
        // network.
        endpoint.reset();
    });
    if (!finished) return fail(std::string(UPLOAD_SERVER_START_TEXT));
    return *finished;
}

void stop_when_quiet(UploadEndpoint& endpoint) {
    if (!endpoint.stop) return;
    for (const auto& weak : endpoint.connections) {
        if (auto connection = weak.lock(); connection && connection->writing()) return;
    }
    endpoint.io.stop();
}

void stop_upload_endpoint(UploadEndpoint& endpoint) {
    endpoint.stop = true;
    asio::post(endpoint.io, [&endpoint] { begin_shutdown(endpoint); });
}

}  // namespace zelk
