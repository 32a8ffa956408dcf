// Asio first: its unqualified schedule() must not meet our namespace schedule, which the API headers bring.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/http/HttpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/Protocol.h"
#include "server/core/ThreadSafety.h"
#include "server/core/WorkQueue.h"

namespace zarnexd {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bytes a connection reads at a time, and what its buffer may hold beyond the header limit: the buffer
// bounds a chunk header, which the parser itself does not.
constexpr std::size_t kReadSize = 16u << 10;
constexpr std::size_t kBufferSlack = 64u << 10;
// What an idle connection's first read takes: most requests whole. Its buffer grows on demand from there (a
// larger head, a body) and is given back once the connection waits idle again, so an idle keep-alive
// connection holds this much rather than the most it ever read.
constexpr std::size_t kIdleRead = 512;
// After an answer that ends the connection, what the client still sends is read and dropped for this long,
// so closing with unread data does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
// A streamed answer whose client takes no byte for this long has lost its client.
constexpr auto kStreamStall = std::chrono::seconds(30);
constexpr std::string_view kJson = "application/json";

std::string errorBody(std::int32_t code, const std::string& text)
{
    return nlohmann::json{{std::string(protocol::field::kCode), code}, {std::string(protocol::field::kError), text}}
        .dump();
}

// The lower-case tokens of a comma-separated header value, over every field of that name.
std::vector<std::string> tokens(const http::fields& fields, http::field name)
{
    std::vector<std::string> out;
    for (auto it = fields.find(name); it != fields.end() && it->name() == name; ++it) {
        for (auto t : http::token_list{it->value()}) {
            std::string s(t);
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
            out.push_back(std::move(s));
        }
    }
    return out;
}

// What a pushed answer's wake-up goes through: closed before the io contexts go, so a source that wakes its
// connection late (a run's output after the transport stopped) posts to no context that has gone.
class PushGate {
public:
    template <class Post> void ifOpen(Post post) EXCLUDES(mutex_)
    {
        MutexLock g(mutex_);
        if (open_)
            post();
    }
    void close() EXCLUDES(mutex_)
    {
        MutexLock g(mutex_);
        open_ = false;
    }

private:
    Mutex mutex_;
    bool open_ GUARDED_BY(mutex_) = true;
};

// A chunk of a chunked answer: its size in hex, the bytes, and the line ends.
std::string chunkText(std::string_view bytes)
{
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string s(size, static_cast<std::size_t>(n));
    s += bytes;
    s += "\r\n";
    return s;
}

} // namespace

// Everything that serves: the io context, the listening socket, the workers and the connection counts.
class HttpTransport {
public:
    ~HttpTransport() { pushGate->close(); }
    HttpTransport(Api& api, const ServerOptions& options)
        : api(api), options(options), contexts_(makeContexts(options)), io(*contexts_.front()),
          workers("http", options.threads, static_cast<std::size_t>(std::max(0, options.queue))),
          longWorkers("http-long", options.longThreads, static_cast<std::size_t>(std::max(0, options.longQueue))),
          loginWorkers("http-login", options.loginThreads, static_cast<std::size_t>(std::max(0, options.loginQueue)))
    {
    }

    Status bind(int& port);
    void run();
    void stop();

    // Counts a new connection from `address`; false when a cap refuses it.
    bool admit(const std::string& address);
    void release(const std::string& address);

    Api& api;
    const ServerOptions& options;
    // Set by stop(): streamed answers end at their next step, not waiting for io threads that have ended.
    std::atomic<bool> stopping{false};
    std::shared_ptr<PushGate> pushGate = std::make_shared<PushGate>();

private:
    // One io context per io thread, each run by that thread alone: a connection's steps all run on the
    // thread of its context, so a request is read, answered and written without one thread waking another.
    // A shared context run by several threads hands every completion to whichever thread is free and wakes
    // another to wait on the sockets meanwhile, which costs far more than the work of a small request.
    static std::vector<std::unique_ptr<net::io_context>> makeContexts(const ServerOptions& options)
    {
        int n = options.ioThreads > 0 ? options.ioThreads
                                      : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        std::vector<std::unique_ptr<net::io_context>> contexts;
        for (int i = 0; i < n; ++i)
            contexts.push_back(std::make_unique<net::io_context>(1));
        return contexts;
    }
    // The context of the next connection, in turn.
    net::io_context& nextContext() { return *contexts_[next_++ % contexts_.size()]; }

    void accept();
    void accepted(int fd, const sockaddr_storage& peer, socklen_t length);

    // Destroyed in the reverse of this order: the workers finish first, then the io contexts take the open
    // connections with them, which still count themselves out and may still hold the TLS context.
    std::mutex countsMutex_;
    std::unordered_map<std::string, int> perAddress_;
    int total_ = 0;
    std::optional<ssl::context> tls_;

    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::size_t next_ = 0; // only the accepting thread counts it

public:
    net::io_context& io;    // the first context: it also accepts
    WorkQueue workers;      // runs Api::handle off the io threads
    WorkQueue longWorkers;  // for the calls that wait for a run or a command
    WorkQueue loginWorkers; // for the logins

    WorkQueue& lane(const HttpRequest& req)
    {
        switch (Api::laneOf(req)) {
        case Api::Lane::Long:
            return longWorkers;
        case Api::Lane::Login:
            return loginWorkers;
        case Api::Lane::Short:
            break;
        }
        return workers;
    }

private:
    tcp::acceptor acceptor_{io};
    net::steady_timer retry_{io};
};

bool HttpTransport::admit(const std::string& address)
{
    std::lock_guard lock(countsMutex_);
    int& n = perAddress_[address];
    if (total_ >= options.maxConnections || n >= options.maxPerAddress) {
        if (n == 0)
            perAddress_.erase(address);
        return false;
    }
    ++n;
    ++total_;
    return true;
}

void HttpTransport::release(const std::string& address)
{
    std::lock_guard lock(countsMutex_);
    if (auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
    --total_;
}

namespace {

// One connection, plain (beast::tcp_stream) or TLS (beast::ssl_stream over it). Its steps run on the one thread of
// its io context; every pending operation holds it alive, so it ends, and counts itself out, when the last one
// completes.
template <class Stream> class Connection : public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    Connection(HttpTransport& transport, Stream stream, std::string address)
        : t_(transport), stream_(std::move(stream)), address_(std::move(address)),
          buffer_(transport.options.maxHeader + kBufferSlack), timer_(tcp().get_executor())
    {
    }
    ~Connection() { t_.release(address_); }

    void start()
    {
        if constexpr (kTls) {
            expireAfter(t_.options.headTimeout);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (!ec)
                    self->awaitRequest();
            });
        } else {
            // A write that would wait says so instead: answer() tries each answer at once (the descriptor itself
            // is non-blocking from accept4 on).
            error_code ignored;
            tcp().socket().non_blocking(true, ignored);
            awaitRequest();
        }
    }

private:
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

    // The connection's deadline: when it passes, the socket is closed and whatever is under way on it ends.
    // Moving it costs no system call: one timer per connection waits for the nearest time it was set to, and
    // when it fires early (the deadline has moved on since) it waits again for the deadline then. So the
    // requests of a busy keep-alive connection rearm nothing; only a deadline nearer than the one waited for
    // rearms the timer. Deadlines are kept on the connection's io thread alone.
    void expireAfter(Clock::duration d) { expireAt(Clock::now() + d); }
    void expireAt(Clock::time_point when)
    {
        deadline_ = when;
        if (when < waitingFor_)
            wait(when);
    }
    void noDeadline() { deadline_ = Clock::time_point::max(); }

    void wait(Clock::time_point when)
    {
        waitingFor_ = when;
        timer_.expires_at(when);
        // Weak: a connection that has ended goes at once, not when its timer would have fired.
        timer_.async_wait([weak = this->weak_from_this(), when](error_code ec) {
            if (auto self = weak.lock(); self && !ec)
                self->onTimer(when);
        });
    }

    void onTimer(Clock::time_point when)
    {
        if (when != waitingFor_)
            return; // a nearer wait replaced this one
        waitingFor_ = Clock::time_point::max();
        if (deadline_ == Clock::time_point::max())
            return;
        if (Clock::now() < deadline_)
            return wait(deadline_);
        error_code ignored;
        tcp().socket().close(ignored);
    }

    // Between requests the connection waits up to the idle timeout for a first byte; from that byte on, the
    // head has its own deadline. Bytes already read (a pipelined request) start the head at once.
    void awaitRequest()
    {
        if (buffer_.size() > 0)
            return readHead();
        if (buffer_.capacity() > kIdleRead)
            buffer_.shrink_to_fit(); // empty: the memory goes back
        bodyText_ = std::string();   // the last answer's body is written
        expireAfter(t_.options.idleTimeout);
        stream_.async_read_some(buffer_.prepare(kIdleRead),
                                [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec)
                                        return;
                                    self->buffer_.commit(n);
                                    self->readHead();
                                });
    }

    void readHead()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(t_.options.maxHeader, UINT32_MAX)));
        parser_->body_limit(t_.options.maxBody);
        bodyLimit_ = t_.options.maxBody;
        // A head already read whole (a small request comes in one read) is parsed at once, without a round
        // through the io context; a part of a head waits for the rest as usual.
        if (buffer_.size() > 0) {
            error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec != http::error::need_more && (ec || parser_->is_header_done()))
                return onHead(ec);
        }
        expireAfter(t_.options.headTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(error_code ec)
    {
        if (ec)
            return refuseRead(ec);
        const auto& req = parser_->get();
        version_ = req.version();
        keepAlive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;

        // Two Content-Length fields, equal or not, or a list in one, leave the length in doubt.
        if (req.count(http::field::content_length) > 1 ||
            req[http::field::content_length].find(',') != beast::string_view::npos)
            return refuse(400, "more than one Content-Length");
        // Compressed bodies would expand past any limit on what is read: refused, whatever the coding.
        if (auto te = tokens(req, http::field::transfer_encoding);
            !te.empty() && te != std::vector<std::string>{"chunked"}) {
            if (te.back() == "chunked")
                return refuse(415, "transfer coding " + te.front() + " is not accepted; send the body as it is");
            return refuse(400, "a request body with Transfer-Encoding must end in chunked");
        }
        for (const auto& coding : tokens(req, http::field::content_encoding))
            if (coding != "identity")
                return refuse(415, "content coding " + coding + " is not accepted; send the body as it is");

        if (auto bad = headRefusal(req))
            return refuse(400, bad);
        if (parser_->is_done())
            return dispatch();
        checkBeforeBody();
    }

    // Header fields whose doubling or absence leaves the request in doubt; nullptr when none.
    static const char* headRefusal(const http::request<http::string_body>& req)
    {
        if (req.count(http::field::authorization) > 1)
            return "more than one Authorization";
        if (req.count(http::field::host) > 1)
            return "more than one Host";
        if (req.version() >= 11 && req.count(http::field::host) == 0)
            return "an HTTP/1.1 request needs a Host";
        return nullptr;
    }

    // Before a body is read: a route that needs a session refuses a request without a valid one here, the
    // body unread, and a route open to anyone takes a small body only. An API token's check (a store write
    // now and then) goes to a worker; the connection waits meanwhile with nothing under way.
    void checkBeforeBody()
    {
        const auto& req = parser_->get();
        HttpRequest head{std::string(req.method_string()),
                         std::string(req.target()),
                         {},
                         std::string(req[http::field::authorization]),
                         address_};
        const std::size_t limit = t_.api.bodyLimit(head, t_.options.maxBody);
        if (auto length = parser_->content_length(); length && *length > limit)
            return refuse(413, "the request body is larger than " + sizeText(limit));
        parser_->body_limit(limit);
        bodyLimit_ = limit;
        if (t_.api.checksUnreadAtOnce(head))
            return checkedBeforeBody(t_.api.refuseUnread(head));
        noDeadline();
        auto self = this->shared_from_this();
        bool queued = t_.workers.submit([self, head = std::move(head)] {
            std::optional<HttpResponse> refused;
            try {
                refused = self->t_.api.refuseUnread(head);
            } catch (...) {
                refused = HttpResponse{500, errorBody(protocol::kInternalError, "internal error")};
            }
            net::post(self->tcp().get_executor(),
                      [self, refused = std::move(refused)]() mutable { self->checkedBeforeBody(std::move(refused)); });
        });
        if (!queued) {
            keepAlive_ = false;
            answer(503, errorBody(protocol::kServerBusy, "the server is busy; try again"), kJson, true);
        }
    }

    static std::string sizeText(std::size_t bytes)
    {
        return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
    }

    void checkedBeforeBody(std::optional<HttpResponse> refused)
    {
        if (refused) {
            keepAlive_ = false; // the body stays unread
            return answer(refused->status, std::move(refused->body), refused->contentType, true);
        }
        const auto& req = parser_->get();
        bodyStart_ = Clock::now();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            interim_.emplace(http::status::continue_, version_);
            expireAfter(t_.options.transferGrace);
            http::async_write(stream_, *interim_, [self = this->shared_from_this()](error_code ec, std::size_t) {
                if (!ec)
                    self->readBody();
            });
            return;
        }
        readBody();
    }

    // The body must arrive at minTransferRate on average after the grace, counted from the end of the head.
    void readBody()
    {
        expireAt(bodyStart_ + transferTime(parser_->get().body().size()));
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(error_code ec)
    {
        if (ec)
            return refuseRead(ec);
        if (!parser_->is_done())
            return readBody();
        dispatch();
    }

    std::chrono::milliseconds transferTime(std::size_t bytes) const
    {
        auto rate = std::max<std::size_t>(1, t_.options.minTransferRate);
        return t_.options.transferGrace + std::chrono::milliseconds(bytes * 1000 / rate);
    }

    // A read that failed: the protocol's errors are answered, a closed or timed-out connection just ends.
    void refuseRead(error_code ec)
    {
        if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !parser_->is_header_done()))
            return refuse(431,
                          "the request headers are larger than " + std::to_string(t_.options.maxHeader >> 10) + " KiB");
        if (ec == http::error::body_limit)
            return refuse(413, "the request body is larger than " + sizeText(bodyLimit_));
        if (ec == http::error::buffer_overflow)
            return refuse(400, "a chunk header is too long");
        if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return refuse(400, "malformed HTTP request");
        // end of stream, timeout, reset: nothing to answer to.
    }

    void dispatch()
    {
        auto& req = parser_->get();
        HttpRequest r{std::string(req.method_string()), std::string(req.target()), std::move(req.body()),
                      std::string(req[http::field::authorization]), address_};
        parser_.reset();
        // No deadline while the API has the request: a worker may answer it, and only the io thread keeps them.
        noDeadline();
        auto self = this->shared_from_this();
        if (t_.api.answersAtOnce(r)) {
            // A read from memory or the store: answered here, without waking a worker and then this thread
            // again for the write.
            HttpResponse out;
            try {
                out = t_.api.handle(r);
            } catch (...) {
                out = {500, errorBody(protocol::kInternalError, "internal error")};
            }
            if (out.push && !head_)
                return pushAnswer(std::move(out));
            if (!out.next || head_)
                return answer(out.status, std::move(out.body), out.contentType, true, out.extraHeaders);
            // A streamed answer holds its thread while it goes on: that is a worker's, of those that may wait.
            if (t_.longWorkers.submit([self, out = std::move(out)]() mutable { self->stream(std::move(out)); }))
                return;
            return answer(503, errorBody(protocol::kServerBusy, "the server is busy; try again"), kJson, true);
        }
        WorkQueue& lane = t_.lane(r);
        bool queued = lane.submit([self, r = std::move(r)] {
            HttpResponse out;
            try {
                out = self->t_.api.handle(r);
            } catch (...) {
                out = {500, errorBody(protocol::kInternalError, "internal error")};
            }
            // Nothing else is under way on the connection while its request is with the API (no read, no
            // deadline), so the worker starts the answer itself: it goes out without waiting for an io thread to
            // wake, and what follows it comes back to the connection's own io thread.
            if (out.push && !self->head_)
                return net::post(self->tcp().get_executor(),
                                 [self, out = std::move(out)]() mutable { self->pushAnswer(std::move(out)); });
            if (out.next && !self->head_)
                return self->stream(std::move(out));
            self->answer(out.status, std::move(out.body), out.contentType, false, out.extraHeaders);
        });
        if (!queued)
            answer(503, errorBody(protocol::kServerBusy, "the server is busy; try again"), kJson, true);
    }

    void refuse(int status, const std::string& text)
    {
        keepAlive_ = false;
        if (version_ == 0)
            version_ = 11;
        answer(status, errorBody(protocol::kBadRequest, text), kJson, true);
    }

    // The answer's head, written here in one piece: the status line, Content-Type, Connection where the
    // version's default does not say it, and Content-Length (of the body a HEAD request is not sent).
    void writeHead(int status, std::string_view contentType, std::size_t length, std::string_view extra = {})
    {
        const unsigned version = version_ ? version_ : 11;
        headText_.clear();
        headText_ += "HTTP/";
        headText_ += static_cast<char>('0' + version / 10 % 10);
        headText_ += '.';
        headText_ += static_cast<char>('0' + version % 10);
        headText_ += ' ';
        headText_ += std::to_string(status);
        headText_ += ' ';
        auto reason = http::obsolete_reason(static_cast<http::status>(status));
        headText_.append(reason.data(), reason.size());
        headText_ += "\r\nContent-Type: ";
        headText_ += contentType;
        if (version >= 11 && !keepAlive_)
            headText_ += "\r\nConnection: close";
        else if (version < 11 && keepAlive_)
            headText_ += "\r\nConnection: keep-alive";
        headText_ += "\r\nContent-Length: ";
        headText_ += std::to_string(length);
        headText_ += "\r\n";
        headText_ += extra;
        headText_ += "\r\n";
    }

    // Writes the answer: head and body in one write. On plain TCP it is tried at once, without waiting: a
    // small answer goes out whole in that one system call, with no deadline set and no completion to come
    // back for. What does not fit waits for the socket under the transfer deadline, on the io thread.
    // `onIoThread`: false on a worker, which then hands everything after the write to the io thread.
    void answer(int status, std::string body, std::string_view contentType, bool onIoThread,
                std::string_view extraHeaders = {})
    {
        writeHead(status, contentType, body.size(), extraHeaders);
        bodyText_ = head_ ? std::string() : std::move(body);
        std::size_t written = 0;
        if constexpr (!kTls) {
            error_code ec;
            written = tcp().socket().write_some(
                std::array<net::const_buffer, 2>{net::buffer(headText_), net::buffer(bodyText_)}, ec);
            if (ec && ec != net::error::would_block && ec != net::error::try_again) {
                // The client is gone. The connection ends on its io thread, where it was made.
                if (!onIoThread)
                    net::post(tcp().get_executor(), [self = this->shared_from_this()] {});
                return;
            }
        }
        if (written == headText_.size() + bodyText_.size()) {
            if (onIoThread)
                return answered();
            return net::post(tcp().get_executor(), [self = this->shared_from_this()] { self->answered(); });
        }
        auto rest = [self = this->shared_from_this(), written] {
            self->expireAfter(self->transferTime(self->headText_.size() + self->bodyText_.size()));
            std::array<net::const_buffer, 2> left{net::buffer(self->headText_), net::buffer(self->bodyText_)};
            if (written < left[0].size()) {
                left[0] += written;
            } else {
                left[1] += written - left[0].size();
                left[0] = {};
            }
            net::async_write(self->stream_, left, [self](error_code ec, std::size_t) {
                if (!ec)
                    self->answered();
            });
        };
        if (onIoThread)
            return rest();
        net::post(tcp().get_executor(), std::move(rest));
    }

    // After an answer, on the io thread: the next request, or the end. Requests already read (pipelined) are
    // taken up from the io context, so a long run of them does not nest calls without bound.
    void answered()
    {
        if (!keepAlive_)
            return finish();
        head_ = false;
        if (buffer_.size() > 0)
            return net::post(tcp().get_executor(), [self = this->shared_from_this()] { self->awaitRequest(); });
        awaitRequest();
    }

    // A streamed answer (HttpResponse::next), on the worker that made it: the head with chunked transfer
    // encoding, the body, then each chunk as next() gives it, until it ends or the client is gone (a write
    // that fails or stalls past kStreamStall). The worker is held meanwhile; the connection ends after it.
    void stream(HttpResponse out)
    {
        keepAlive_ = false;
        http::response<http::empty_body> head;
        head.version(version_ ? version_ : 11);
        head.result(static_cast<unsigned>(out.status));
        head.set(http::field::content_type, out.contentType);
        head.keep_alive(false);
        head.chunked(true);
        http::response_serializer<http::empty_body> serializer{head};
        if (!writeAndWait([&](auto done) { http::async_write_header(stream_, serializer, std::move(done)); }))
            return;
        std::optional<std::string> chunk = std::move(out.body);
        while (chunk) {
            if (t_.stopping.load())
                return; // the server stops: the client sees the answer end unfinished
            if (!chunk->empty() && !writeAndWait([&](auto done) {
                    net::async_write(stream_, http::make_chunk(net::buffer(*chunk)), std::move(done));
                }))
                return; // the client is gone; out.next goes with this frame and gives its place back
            chunk = out.next();
        }
        if (!writeAndWait([&](auto done) { net::async_write(stream_, http::make_chunk_last(), std::move(done)); }))
            return;
        net::post(tcp().get_executor(), [self = this->shared_from_this()] { self->finish(); });
    }

    // A pushed answer (HttpResponse::push), on the io thread throughout: the head with chunked transfer encoding,
    // then each piece the source gives, one write at a time; while the source has nothing, nothing is under way
    // but a read that notices the client going (and drops whatever it sends). A write that stalls past
    // kStreamStall loses the client. The connection ends after the answer.
    void pushAnswer(HttpResponse out)
    {
        keepAlive_ = false;
        push_ = std::move(out.push);
        push_->onWake([gate = t_.pushGate, weak = this->weak_from_this()] {
            gate->ifOpen([&] {
                if (auto self = weak.lock())
                    net::post(self->tcp().get_executor(), [self] { self->pushNext(); });
            });
        });
        std::string text = "HTTP/1.1 " + std::to_string(out.status) + " ";
        auto reason = http::obsolete_reason(static_cast<http::status>(out.status));
        text.append(reason.data(), reason.size());
        text += "\r\nContent-Type: " + out.contentType +
                "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\n";
        text += out.extraHeaders;
        text += "\r\n";
        if (!out.body.empty())
            text += chunkText(out.body);
        watchClient();
        pushWrite(std::move(text));
    }

    void pushNext()
    {
        if (pushWriting_ || !push_)
            return;
        std::optional<std::string> piece;
        try {
            piece = push_->take();
        } catch (...) {
            piece.reset(); // the source broke: the answer ends here
        }
        if (!piece) {
            push_.reset();
            return pushWrite("0\r\n\r\n", true);
        }
        if (!piece->empty())
            pushWrite(chunkText(*piece));
    }

    void pushWrite(std::string text, bool last = false)
    {
        pushWriting_ = true;
        pushText_ = std::move(text);
        expireAfter(kStreamStall);
        net::async_write(
            stream_, net::buffer(pushText_),
            [self = this->shared_from_this(), last](error_code ec, std::size_t) { self->pushWritten(ec, last); });
    }

    void pushWritten(error_code ec, bool last)
    {
        pushWriting_ = false;
        if (ec)
            return pushGone();
        if (last) {
            // The watching read drains what the client still sends until it closes, or the linger ends.
            expireAfter(kLinger);
            error_code ignored;
            tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        noDeadline();
        pushNext();
    }

    // The one read under way while an answer is pushed; it holds the connection while the source has nothing.
    void watchClient()
    {
        stream_.async_read_some(net::buffer(watchBuffer_),
                                [self = this->shared_from_this()](error_code ec, std::size_t) {
                                    if (ec)
                                        return self->pushGone();
                                    self->watchClient();
                                });
    }

    void pushGone()
    {
        push_.reset(); // the source lets go of the follower's place
        error_code ignored;
        tcp().socket().close(ignored);
    }

    // Starts a write (nothing else is under way on the connection) and waits for it on this thread; false
    // when it failed, or when the server stops first (the io threads that would complete it end then).
    template <class Start> bool writeAndWait(Start start)
    {
        auto written = std::make_shared<std::promise<error_code>>();
        auto result = written->get_future();
        tcp().expires_after(kStreamStall);
        start([written](error_code ec, std::size_t) { written->set_value(ec); });
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (t_.stopping.load())
                return false;
        return !result.get();
    }

    // Ends the connection after its last answer: TLS says so, plain TCP half-closes, and both read and drop
    // what the client still sends for a moment, so the answer is not lost to a reset.
    void finish()
    {
        expireAfter(kLinger);
        if constexpr (kTls) {
            stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
        } else {
            error_code ignored;
            tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        }
    }

    void drain()
    {
        buffer_.clear();
        tcp().async_read_some(buffer_.prepare(kReadSize),
                              [self = this->shared_from_this()](error_code ec, std::size_t) {
                                  if (!ec)
                                      self->drain();
                              });
    }

    HttpTransport& t_;
    Stream stream_;
    std::string address_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::empty_body>> interim_;
    std::string headText_, bodyText_; // the answer being written
    std::shared_ptr<PushStream> push_; // a pushed answer's source, until it ends or the client goes
    std::string pushText_;             // what is being written of it
    bool pushWriting_ = false;
    std::array<char, 1024> watchBuffer_{};
    net::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();   // none
    Clock::time_point waitingFor_ = Clock::time_point::max(); // what timer_ waits for; none
    Clock::time_point bodyStart_;
    unsigned version_ = 0;
    bool keepAlive_ = false;
    bool head_ = false;
    std::size_t bodyLimit_ = 0; // of the request being read
};

std::string addressText(const tcp::endpoint& ep)
{
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

// Enough descriptors for the connection cap (each connection is one), where the hard limit allows.
void raiseDescriptorLimit(int connections)
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
        return;
    rlim_t want = static_cast<rlim_t>(connections) + 256;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
        r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}
} // namespace

Status HttpTransport::bind(int& port)
{
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
        try {
            tls_.emplace(ssl::context::tls_server);
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
            tls_->use_certificate_chain_file(options.tlsCert);
            tls_->use_private_key_file(options.tlsKey, ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            tls_.reset();
            return fail(protocol::kInternalError, "cannot set up TLS with certificate " + options.tlsCert +
                                                      " and key " + options.tlsKey + ": " + e.code().message());
        }
    }
    const std::string where = options.host + ":" + (options.port ? std::to_string(options.port) : "(any port)");
    error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(options.host, std::to_string(options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
        return fail(protocol::kInternalError, "cannot listen on " + where + ": " + ec.message());
    std::string why = "no address";
    for (const auto& entry : found) {
        tcp::endpoint ep = entry.endpoint();
        // Our own socket, so it is close-on-exec from the start; SO_REUSEADDR, never SO_REUSEPORT.
        int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, options.backlog) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            continue;
        }
        acceptor_.assign(ep.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            why = ec.message();
            continue;
        }
        acceptor_.non_blocking(true, ec);
        port = acceptor_.local_endpoint(ec).port();
        raiseDescriptorLimit(options.maxConnections);
        // Started here, not in run(), so that the first requests do not wait for the pools to come up.
        for (WorkQueue* q : {&workers, &longWorkers, &loginWorkers})
            q->start();
        return {};
    }
    return fail(protocol::kInternalError,
                "cannot listen on " + where + " (" + why + "; address in use, or not an address of this machine)");
}

// Accepts with accept4 so every connection is close-on-exec from its first moment: a process started
// meanwhile on another thread inherits none of them.
void HttpTransport::accept()
{
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
        if (ec)
            return;
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                accepted(fd, peer, length);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            // Out of descriptors or memory: the listening socket stays readable, so pause instead of spinning.
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](error_code e) {
                if (!e)
                    accept();
            });
            return;
        }
        accept();
    });
}

void HttpTransport::accepted(int fd, const sockaddr_storage& peer, socklen_t length)
{
    tcp::endpoint ep;
    std::memcpy(ep.data(), &peer, std::min<std::size_t>(length, ep.capacity()));
    ep.resize(std::min<std::size_t>(length, ep.capacity()));
    std::string address = addressText(ep);
    if (!admit(address)) {
        // Said at once on the fresh socket, best effort: it never waits, and the connection is closed at once.
        static const std::string busy = [] {
            std::string body = errorBody(protocol::kServerBusy, "too many connections; try again later");
            return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        }();
        (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    error_code ec;
    tcp::socket socket(nextContext());
    socket.assign(ep.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        release(address);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Started on the connection's own thread.
    auto executor = socket.get_executor();
    if (tls_) {
        using Tls = beast::ssl_stream<beast::tcp_stream>;
        auto c = std::make_shared<Connection<Tls>>(*this, Tls(beast::tcp_stream(std::move(socket)), *tls_),
                                                   std::move(address));
        net::post(executor, [c] { c->start(); });
    } else {
        auto c = std::make_shared<Connection<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                                 std::move(address));
        net::post(executor, [c] { c->start(); });
    }
}

void HttpTransport::run()
{
    if (!acceptor_.is_open())
        return;
    accept();
    // The other contexts may have no connection for a while: they run until stop(), not until idle.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
        keep.push_back(net::make_work_guard(*contexts_[i]));
        threads.emplace_back([c = contexts_[i].get()] { c->run(); });
    }
    io.run();
    // The first context ends on stop(), or when it cannot accept any more; the others end with it.
    stopping = true;
    for (auto& c : contexts_)
        c->stop();
    for (auto& t : threads)
        t.join();
    for (WorkQueue* q : {&workers, &longWorkers, &loginWorkers})
        q->stop();
}

void HttpTransport::stop()
{
    stopping = true;
    for (auto& c : contexts_)
        c->stop();
}

HttpServer::HttpServer(Api& api, ServerOptions options)
    : options_(std::move(options)), transport_(std::make_unique<HttpTransport>(api, options_))
{
}

HttpServer::~HttpServer() = default;

Status HttpServer::bind()
{
    return transport_->bind(port_);
}

void HttpServer::run()
{
    HttpTransport* t = nullptr;
    {
        std::lock_guard lock(transportMutex_);
        t = transport_.get();
    }
    if (!t)
        return;
    t->run();
    // Dropping the transport closes the listening socket and every connection still open.
    std::lock_guard lock(transportMutex_);
    transport_.reset();
}

void HttpServer::stop()
{
    std::lock_guard lock(transportMutex_);
    if (transport_)
        transport_->stop();
}

} // namespace zarnexd
