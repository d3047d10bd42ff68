#include "upload/loopback_endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <limits>
#include <tuple>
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

// A connection accepted while there was no room for it: it waits, unread, and no other is accepted
// meanwhile.
struct Newcomer {
    tcp::socket socket;
    // When it was made, as far as the system can tell (see when_made).
    std::chrono::steady_clock::time_point made;
};

class UploadEndpoint {
public:
    // Declared first so that it goes last: pending handlers still own connections.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Waits after a failed accept (for example, no descriptor free) before the next one.
    asio::steady_timer accept_pause{io};
    // Waits, while a new connection waits for room, until the grace of a connection ends.
    asio::steady_timer room_pause{io};
    std::string address;
    std::string token;
    UploadToolHandler handler;
    UploadEndpointLimits limits;
    // How long the system holds back a connection that has sent nothing (TCP_DEFER_ACCEPT, as the
    // system rounded it); zero when it does not.
    std::chrono::seconds deferral{0};
    std::atomic<bool> stop{false};
    // When the last request handler returned. The endpoint reads nothing while a handler runs (a
    // tool call may wait minutes for the user), so a deadline that passed meanwhile starts again
    // from here. Touched on the endpoint's thread only.
    std::chrono::steady_clock::time_point last_handler_end{};
    // The open connections in the order they were accepted, so that the cap can choose which to
    // close and the end of the endpoint can close them all. Touched on the endpoint's thread only.
    std::list<std::weak_ptr<UploadConnection>> connections;
    // Touched on the endpoint's thread only.
    std::optional<Newcomer> waiting;
    // Whether a look for room for `waiting` is queued already.
    bool room_check_queued = false;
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

namespace {

void room_may_have_come(UploadEndpoint& endpoint);

// What a connection's client has sent while it waits for a request head, as the cap weighs it when
// it has to close one to make room: the kinds in the order they go, each oldest first. A
// connection that is owed an answer is never closed to make room, nor, until its write grace has
// passed, one that has not sent a whole head.
enum class Standing {
    // Its client ended the connection (or it failed) before a whole head: nothing more can come,
    // and closing it loses nothing. A held one closes itself as soon as its read finds that; a
    // new one is closed at once.
    Gone,
    // It sent part of a head and stopped. A client writes its head at once; one that sends a part
    // and stops is holding the connection open.
    Stopped,
    // It has sent nothing yet. Only a connection the system hands over without data gets here
    // (see when_made): those held back too long, which are closed at once, and those it hands over
    // at once when its queue of connections that have sent nothing overflows.
    Silent,
    // Kept alive after an answer to a request that passed the checks: only the agent, which has the
    // token, gets there. It makes room only for a connection with a whole request head.
    Idle,
    // A whole request head has arrived (read or not), or a request is under way: its client is
    // owed an answer.
    Owed,
};

// The most bytes of a request head the parser takes (Beast's default header limit); a longer head
// is refused. Also how far the cap looks into what a connection has sent for the end of a head.
constexpr std::size_t HEAD_LIMIT_BYTES = 8192;

// What waits unread in the socket, looked at without taking it, after `held` (the last bytes of the
// head taken so far, if any): Owed once the end of a head is there (or more than a head may
// hold, which is refused as soon as it is read), Gone when the client ended the connection or it
// failed, Stopped when it sent a part, Silent when it sent nothing.
Standing look_into(int socket, std::string held, bool sent_before) {
    std::array<char, HEAD_LIMIT_BYTES> unread;
    const ssize_t n = ::recv(socket, unread.data(), unread.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        held.append(unread.data(), static_cast<std::size_t>(n));
        if (held.find("\r\n\r\n") != std::string::npos || static_cast<std::size_t>(n) == unread.size()) {
            return Standing::Owed;
        }
        return Standing::Stopped;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Standing::Gone;
    return sent_before ? Standing::Stopped : Standing::Silent;
}

// When the connection was made, as far as the system can tell, and no earlier than it was: a new
// connection is handed to the listening socket's queue when it is made, or, held back by
// TCP_DEFER_ACCEPT, when its first byte arrives; tcpi_last_data_sent counts from then, since
// nothing has been sent on it yet, and unlike the time of the last byte received its client cannot
// put it off. A connection that the system handed over only after sending its SYN-ACK again had
// been made at least the whole deferral earlier (at least a second: the first resend's wait). So
// the time a connection waited in the queue counts towards its grace and its deadline, and one
// that waited there past them is judged as soon as it is accepted. Where the system says nothing,
// the connection is taken as made now.
std::chrono::steady_clock::time_point when_made(tcp::socket& socket, std::chrono::seconds deferral) {
    const auto now = std::chrono::steady_clock::now();
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans) {
        return now;
    }
    // The system counts in ticks of its clock (1 to 10 ms), from the start of the tick it was
    // handed over in: one tick less is never too long.
    constexpr std::chrono::milliseconds TICK{10};
    const std::chrono::milliseconds queued(info.tcpi_last_data_sent);
    auto made = now - std::max(queued - TICK, std::chrono::milliseconds(0));
    if (info.tcpi_total_retrans > 0) made -= std::max<std::chrono::seconds>(deferral, std::chrono::seconds(1));
    return made;
}

}  // namespace

// One client connection. It reads one request at a time; the endpoint's single thread runs every
// handler, so requests of all connections are answered strictly one after another. Every wait for
// the client has a deadline: the head of a request, its body, and the taking of an answer.
class UploadConnection : public std::enable_shared_from_this<UploadConnection> {
public:
    // `made`: when the connection was made (see when_made); its first head's deadline and its
    // write grace count from then.
    UploadConnection(UploadEndpoint& endpoint, tcp::socket socket, std::chrono::steady_clock::time_point made)
        : endpoint_(endpoint), socket_(std::move(socket)), timer_(endpoint.io), made_(made) {}

    void start() {
        // Heads are read without waiting (see take_head); a socket that cannot be made to work that
        // way is closed rather than allowed to block the endpoint's thread.
        beast::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec) return close();
        read_head(endpoint_.limits.first_head, made_);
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
    // Whether a request on it passed the checks: it is kept alive after an answer.
    bool proven() const { return proven_; }
    std::chrono::steady_clock::time_point made() const { return made_; }
    // Until when its client may still be writing its first request head: it is not closed for
    // another before then, whatever it has sent.
    std::chrono::steady_clock::time_point grace_end() const { return made_ + endpoint_.limits.write_grace; }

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
        const Standing sent = look_into(socket_.native_handle(), std::move(tail), parser_ && parser_->got_some());
        if (proven_ && (sent == Standing::Stopped || sent == Standing::Silent)) return Standing::Idle;
        return sent;
    }

    // Whether the connection waits for a request head: only a look into its socket (standing) tells
    // whether it is owed an answer all the same.
    bool standing_needs_a_look() const { return phase_ == Phase::Head; }

    // Whether an answer is on its way out; the end of the endpoint lets it finish.
    bool writing() const { return phase_ == Phase::Answer; }

private:
    enum class Phase { Head, Body, Answer, Closed };

    // Starts the deadline of the phase that begins at `from`.
    void arm(std::chrono::milliseconds limit,
             std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
        ++generation_;
        wait_started_ = from;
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

    void read_head(std::chrono::milliseconds limit,
                   std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
        phase_ = Phase::Head;
        arm(limit, from);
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
    std::chrono::steady_clock::time_point made_;
};

namespace {

using Clock = std::chrono::steady_clock;

// What becomes of a new connection.
enum class Verdict {
    // It is held: there was room, or a connection was closed to make it.
    Admit,
    // It is closed: its own grace has passed and there is no room.
    CloseIt,
    // It waits, unread, and nothing more is accepted until there is room.
    Wait,
};

struct Room {
    Verdict verdict = Verdict::Admit;
    // With Wait: when the next grace ends, when the look is made again. None when only an answer
    // to a request can make room.
    std::optional<Clock::time_point> next_look;
};

// Whether a new connection is looked at as it comes out of the queue, or again after waiting for
// room.
enum class Look { First, Again };

// Which of two candidates goes first: the kind (Standing's order), then the older.
std::pair<int, Clock::time_point> closing_order(Standing standing, Clock::time_point made) {
    return {static_cast<int>(standing), made};
}

// Decides, when a connection has been accepted, whether there is room to hold it (see
// UploadEndpointLimits::connections), and makes room when one of those held may go. Only one whose
// grace has passed may go: first one whose client ended it, then one that sent a part of a head
// and stopped, then one that has sent nothing, the oldest of the kind first; and, for a new
// connection with a whole request head, then one kept alive after an answer. A new connection
// without a whole head whose own grace had passed when it came out of the queue is closed itself
// when there is no room; one that waited for room here goes in its place among the others. `sent`
// is what the new connection's client has sent (never Gone), `made` when it was made.
Room make_room(UploadEndpoint& endpoint, Standing sent, Clock::time_point made, Look look) {
    const std::size_t cap = endpoint.limits.connections;
    const bool owed = sent == Standing::Owed;
    // A connection in the middle of a request is owed an answer; one that waits for a head may be
    // too, once its head has arrived, which only a look into its socket tells. The first count
    // takes every one that waits for a head for one that may go, which can only find too little
    // room, never too much.
    std::size_t held = 0;
    std::size_t waiting_for_head = 0;
    for (const auto& weak : endpoint.connections) {
        const auto connection = weak.lock();
        if (!connection || !connection->open()) continue;
        ++held;
        if (connection->standing_needs_a_look()) ++waiting_for_head;
    }
    if (held < 2 * cap && (owed || waiting_for_head < cap)) return {};
    // A new connection that comes out of the queue with its grace already passed, and without a
    // whole head, goes itself: none of those held is owed more than it, and under a flood the
    // connections that waited past their grace in the queue are taken and closed this way as fast
    // as they can be accepted. One that waited for room here is judged with those held.
    const auto now = Clock::now();
    if (!owed && look == Look::First && made + endpoint.limits.write_grace <= now) {
        return {Verdict::CloseIt, std::nullopt};
    }

    held = 0;
    waiting_for_head = 0;
    std::shared_ptr<UploadConnection> victim;
    std::pair<int, Clock::time_point> victim_order;
    std::optional<Clock::time_point> next_look;
    const auto look_again_at = [&](Clock::time_point at) {
        if (!next_look || at < *next_look) next_look = at;
    };
    for (const auto& weak : endpoint.connections) {
        const auto connection = weak.lock();
        if (!connection || !connection->open()) continue;
        ++held;
        if (!connection->standing_needs_a_look()) continue;
        // One within its grace stays, whatever it has sent; under a flood most are, and the look
        // into their sockets is saved. It counts as waiting for a head, which can only find too
        // little room.
        if (!connection->proven() && connection->grace_end() > now) {
            ++waiting_for_head;
            look_again_at(connection->grace_end());
            continue;
        }
        const Standing standing = connection->standing();
        if (standing == Standing::Gone) {
            --held;
            connection->close();
            continue;
        }
        if (standing == Standing::Owed) continue;
        ++waiting_for_head;
        if (standing == Standing::Idle && !owed) continue;
        const auto order = closing_order(standing, connection->made());
        if (!victim || order < victim_order) {
            victim = connection;
            victim_order = order;
        }
    }
    if (held < 2 * cap && (owed || waiting_for_head < cap)) return {};
    if (!owed) {
        const auto own_grace_end = made + endpoint.limits.write_grace;
        if (own_grace_end > now) {
            look_again_at(own_grace_end);
        } else if (!victim || closing_order(sent, made) < victim_order) {
            return {Verdict::CloseIt, std::nullopt};
        }
    }
    if (!victim) return {Verdict::Wait, next_look};
    victim->close();
    return {};
}

void forget_closed(UploadEndpoint& endpoint) {
    endpoint.connections.remove_if([](const std::weak_ptr<UploadConnection>& weak) {
        const auto connection = weak.lock();
        return !connection || !connection->open();
    });
}

void accept_next(UploadEndpoint& endpoint);
void admit_waiting(UploadEndpoint& endpoint);

// Holds the new connection unread until there is room for it. The closing of a connection and
// its return to waiting for a request head look again (room_may_have_come), and so does the end of
// the next grace.
void wait_for_room(UploadEndpoint& endpoint, Newcomer newcomer, std::optional<Clock::time_point> next_look) {
    endpoint.waiting.emplace(std::move(newcomer));
    if (!next_look) return;
    endpoint.room_pause.expires_at(*next_look);
    endpoint.room_pause.async_wait([&endpoint](beast::error_code ec) {
        if (!ec) admit_waiting(endpoint);
    });
}

// Holds a new connection, closes it, or has it wait for room (see make_room), and goes back to
// accepting unless it waits. One that cannot become a request any more goes at once: its client
// ended it before a whole head, or it was made longer ago than a first head may take (it waited
// in the queue of the listening socket, or was held back there by the system for sending nothing).
void consider(UploadEndpoint& endpoint, Newcomer newcomer, Look look) {
    const Standing sent = look_into(newcomer.socket.native_handle(), {}, false);
    // As for the deadlines of held connections, the time of a handler that ran meanwhile does not
    // count: nothing was read then.
    const auto head_deadline = std::max(newcomer.made, endpoint.last_handler_end) + endpoint.limits.first_head;
    if (sent == Standing::Gone || (sent != Standing::Owed && head_deadline <= Clock::now())) {
        beast::error_code ignored;
        newcomer.socket.close(ignored);
        return accept_next(endpoint);
    }
    const Room room = make_room(endpoint, sent, newcomer.made, look);
    switch (room.verdict) {
        case Verdict::Admit: {
            auto connection = std::make_shared<UploadConnection>(endpoint, std::move(newcomer.socket), newcomer.made);
            endpoint.connections.push_back(connection);
            connection->start();
            break;
        }
        case Verdict::CloseIt: {
            beast::error_code ignored;
            newcomer.socket.close(ignored);
            break;
        }
        case Verdict::Wait: return wait_for_room(endpoint, std::move(newcomer), room.next_look);
    }
    accept_next(endpoint);
}

// Looks again at the connection that waits for room.
void admit_waiting(UploadEndpoint& endpoint) {
    if (endpoint.stop || !endpoint.waiting) return;
    forget_closed(endpoint);
    Newcomer newcomer = std::move(*endpoint.waiting);
    endpoint.waiting.reset();
    consider(endpoint, std::move(newcomer), Look::Again);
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
        // When none of the held connections may go, the new one waits, unread, and nothing more
        // is accepted until there is room. Closing it instead would drop what its client may have
        // sent already, or be about to send, a request like theirs, and the client could not tell
        // that from a lost answer. Waiting costs little: it lasts until the next grace ends, or,
        // while every held connection is owed an answer, until one is answered. Meanwhile later
        // connections wait in the queue of the listening socket, which holds no descriptor of
        // this process; all of them were made before a connection that comes after them, so by
        // the time that one's own grace has passed none of them is within its grace, and they are
        // taken as fast as they can be accepted: a new connection waits at most about one grace,
        // however many there are.
        const Clock::time_point made = when_made(socket, endpoint.deferral);
        consider(endpoint, Newcomer{std::move(socket), made}, Look::First);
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

// HTTP clients speak first. A connection that has sent nothing is held back by the system, in the
// listening socket's queue of connections being made, until its first byte arrives or the time of
// a first head has passed (the system rounds it up to its steps): meanwhile it costs no
// descriptor of this process, takes no place among the held connections and is not in the way of
// those behind it. A connection the system hands over without data after that is closed as soon
// as it is accepted (see when_made). Where the system refuses, every connection is taken as it
// comes, as before.
void hold_back_silent_connections(UploadEndpoint& endpoint) {
    const auto first_head = std::chrono::ceil<std::chrono::seconds>(endpoint.limits.first_head).count();
    int seconds = static_cast<int>(std::clamp<std::chrono::seconds::rep>(first_head, 1, 3600));
    const int listener = endpoint.acceptor.native_handle();
    socklen_t length = sizeof seconds;
    if (::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0 &&
        ::getsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, &length) == 0 && seconds > 0) {
        endpoint.deferral = std::chrono::seconds(seconds);
    }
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
    hold_back_silent_connections(*endpoint);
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
