#include "upload/loopback_endpoint.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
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
    // Waits, while a new connection waits for room, until a connection that has sent nothing may
    // be closed to make it.
    asio::steady_timer room_pause{io};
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
    // A connection accepted while the cap was reached and none of the held ones could go: it waits,
    // unread, for room, and no other is accepted meanwhile. Touched on the endpoint's thread only.
    std::optional<tcp::socket> waiting;
    // Whether a look for room for `waiting` is queued already.
    bool room_check_queued = false;
};

namespace {

// How long the endpoint waits after a failed accept before it tries again.
constexpr std::chrono::milliseconds UPLOAD_POLL_MS{250};

// A new connection's client writes its request as soon as it has connected, but on a busy machine
// the write may come a moment later. A connection that has sent nothing is closed to make room
// only once it has been open this long.
constexpr std::chrono::milliseconds FIRST_WRITE_GRACE{50};

// The most bytes of a request head the parser takes (Beast's default header limit); a longer head
// is refused. Also how far the cap looks into what a connection has sent for the end of a head.
constexpr std::size_t HEAD_LIMIT_BYTES = 8192;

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

namespace {

void room_may_have_come(UploadEndpoint& endpoint);

// What a connection has sent, as the cap weighs it when it has to close one to make room: the
// kinds in the order they go, each oldest first. A connection that is owed an answer is never
// closed to make room.
enum class Standing {
    // It sent part of a head and stopped, or its client ended the connection without sending a
    // whole head. The agent writes a head at once; a client that sends a part and stops is
    // holding the connection open, and closing one that its client ended loses nothing.
    Stopped,
    // It has sent nothing yet. A new connection has sent nothing until its client's write
    // arrives; a flood of connections that each send a byte must not push it out before then.
    Silent,
    // Kept alive after an answer to a request that passed the checks: only the agent, which has the
    // token, gets there.
    Idle,
    // A whole request head has arrived (read or not), or a request is under way: its client is
    // owed an answer.
    Owed,
};

}  // namespace

// One client connection. It reads one request at a time; the endpoint's single thread runs every
// handler, so requests of all connections are answered strictly one after another. Every wait for
// the client has a deadline: the head of a request, its body, and the taking of an answer.
class UploadConnection : public std::enable_shared_from_this<UploadConnection> {
public:
    UploadConnection(UploadEndpoint& endpoint, tcp::socket socket)
        : endpoint_(endpoint),
          socket_(std::move(socket)),
          timer_(endpoint.io),
          opened_at_(std::chrono::steady_clock::now()) {}

    void start() {
        // Heads are read without waiting (see take_head); a socket that cannot be made to work that
        // way is closed rather than allowed to block the endpoint's thread.
        beast::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec) return close();
        read_head(endpoint_.limits.first_head);
    }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        ++generation_;
        timer_.cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        room_may_have_come(endpoint_);
    }

    bool open() const { return phase_ != Phase::Closed; }
    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

    // What the client has sent while the connection waits for a request head: the part of a head
    // the parser holds and what waits unread in the socket, looked at without taking it.
    Standing standing() {
        if (phase_ != Phase::Head) return Standing::Owed;
        // The parser takes a request line on its own once it is whole, so what it holds back starts
        // after that line's CRLF, and a head without fields ends with the next two bytes. The end
        // of a head not found in what the parser holds can only straddle its last three bytes.
        std::string tail = head_taken_ > 0 ? "\r\n" : "";
        const auto held = buffer_.data();
        tail.append(static_cast<const char*>(held.data()), held.size());
        if (tail.size() > 3) tail.erase(0, tail.size() - 3);
        std::array<char, HEAD_LIMIT_BYTES> unread;
        const ssize_t n = ::recv(socket_.native_handle(), unread.data(), unread.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            tail.append(unread.data(), static_cast<std::size_t>(n));
            if (tail.find("\r\n\r\n") != std::string::npos) return Standing::Owed;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return Standing::Stopped;
        }
        if (proven_) return Standing::Idle;
        return n > 0 || (parser_ && parser_->got_some()) ? Standing::Stopped : Standing::Silent;
    }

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
        parser_->header_limit(HEAD_LIMIT_BYTES);
        head_taken_ = 0;
        // The size rule is judged after the headers, in its place among the others, so nothing
        // is refused for its length before it is refused for its token.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        room_may_have_come(endpoint_);
        take_head();
    }

    // Takes what has come of the head, without waiting, and waits for the socket to have more
    // only when the head is not whole. The bytes stay in the socket until they are taken here and
    // parsed at once, never read ahead of their parsing, so that at any moment the cap can tell
    // from the parser and the socket what the client has sent (see standing).
    void take_head() {
        beast::error_code ec;
        head_taken_ += http::read_header(socket_, buffer_, *parser_, ec);
        if (ec == asio::error::would_block) {
            socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                if (ec || !self->open() || self->endpoint_.stop) return self->on_head(ec);
                self->take_head();
            });
            return;
        }
        on_head(ec);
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
    // The bytes of the current head the parser has taken so far.
    std::size_t head_taken_ = 0;
    bool proven_ = false;
    // Counts the deadlines started; a timer that fires for an earlier one does nothing.
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point wait_started_{};
    std::chrono::milliseconds limit_{0};
    std::chrono::steady_clock::time_point opened_at_;
};

namespace {

// What a look for room for one more connection found.
struct Room {
    bool made = false;
    // When none was made because the next to go has sent nothing but is too new to judge: when
    // it may be closed.
    std::optional<std::chrono::steady_clock::time_point> next_look;
};

// Makes room for one more connection when the cap is reached by closing one that waits for a
// request head, judged by what its client has actually sent (see Standing): first one that sent
// part of a head and stopped (or whose client ended it), then one that has sent nothing yet (once
// FIRST_WRITE_GRACE has passed; until then none after it goes in its place), then one kept alive
// after an answer; the oldest of the kind goes. A connection with a whole request head waiting, or
// with a request under way, is never closed for another: its client is owed an answer.
Room make_room(UploadEndpoint& endpoint) {
    std::size_t open = 0;
    for (const auto& weak : endpoint.connections) {
        if (const auto connection = weak.lock(); connection && connection->open()) ++open;
    }
    if (open < endpoint.limits.connections) return {true, std::nullopt};
    std::shared_ptr<UploadConnection> silent;
    std::shared_ptr<UploadConnection> idle;
    // Oldest first, so the first that stopped is the one to go; the look into each socket ends
    // there.
    for (const auto& weak : endpoint.connections) {
        const auto connection = weak.lock();
        if (!connection || !connection->open()) continue;
        switch (connection->standing()) {
            case Standing::Stopped: connection->close(); return {true, std::nullopt};
            case Standing::Silent:
                if (!silent) silent = connection;
                break;
            case Standing::Idle:
                if (!idle) idle = connection;
                break;
            case Standing::Owed: break;
        }
    }
    if (silent) {
        const auto judged_at = silent->opened_at() + FIRST_WRITE_GRACE;
        if (judged_at > std::chrono::steady_clock::now()) return {false, judged_at};
    }
    const auto victim = silent ? silent : idle;
    if (!victim) return {false, std::nullopt};
    victim->close();
    return {true, std::nullopt};
}

void forget_closed(UploadEndpoint& endpoint) {
    endpoint.connections.remove_if([](const std::weak_ptr<UploadConnection>& weak) {
        const auto connection = weak.lock();
        return !connection || !connection->open();
    });
}

void accept_next(UploadEndpoint& endpoint);

void admit(UploadEndpoint& endpoint, tcp::socket socket) {
    auto connection = std::make_shared<UploadConnection>(endpoint, std::move(socket));
    endpoint.connections.push_back(connection);
    connection->start();
}

void admit_waiting(UploadEndpoint& endpoint);

// Holds the new connection unread until there is room for it. The closing of a connection and
// its return to waiting for a head look again (room_may_have_come), and so does the time a
// connection that has sent nothing may be closed.
void wait_for_room(UploadEndpoint& endpoint, tcp::socket socket, const Room& room) {
    endpoint.waiting.emplace(std::move(socket));
    if (!room.next_look) return;
    endpoint.room_pause.expires_at(*room.next_look);
    endpoint.room_pause.async_wait([&endpoint](beast::error_code ec) {
        if (!ec) admit_waiting(endpoint);
    });
}

// Admits the connection that waits for room once there is some, and goes back to accepting.
void admit_waiting(UploadEndpoint& endpoint) {
    if (endpoint.stop || !endpoint.waiting) return;
    forget_closed(endpoint);
    tcp::socket socket = std::move(*endpoint.waiting);
    endpoint.waiting.reset();
    if (const Room room = make_room(endpoint); !room.made) return wait_for_room(endpoint, std::move(socket), room);
    admit(endpoint, std::move(socket));
    accept_next(endpoint);
}

// Called whenever a connection closes or goes back to waiting for a request head, the only ways
// one that is owed an answer stops being so. The look for room is queued, not made here, because
// a connection closes in the middle of other work (make_room among it).
void room_may_have_come(UploadEndpoint& endpoint) {
    if (!endpoint.waiting || endpoint.room_check_queued) return;
    endpoint.room_check_queued = true;
    asio::post(endpoint.io, [&endpoint] {
        endpoint.room_check_queued = false;
        admit_waiting(endpoint);
    });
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
        forget_closed(endpoint);
        // When none of the held connections may go (every one is owed an answer, or the next to
        // go is too new to judge), the new one waits, unread, and nothing more is accepted until
        // there is room. Closing it instead would drop what its client may have sent already, a
        // request like theirs, and the client could not tell that from a lost answer. Waiting costs
        // little: each held connection has a deadline, and one with a whole head waiting is read
        // and answered next. Meanwhile later connections wait in the queue of the listening
        // socket, which holds no descriptor of this process.
        if (const Room room = make_room(endpoint); !room.made) return wait_for_room(endpoint, std::move(socket), room);
        admit(endpoint, std::move(socket));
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
    endpoint.room_pause.cancel();
    endpoint.waiting.reset();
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
    endpoint.room_pause.cancel();
    endpoint.waiting.reset();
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
