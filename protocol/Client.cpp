#include "protocol/Client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "protocol/Protocol.h"

namespace protocol {
namespace {
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The most an answer's status line and headers may take, and its body when it is kept whole.
constexpr std::uint32_t kMaxHead = 64 * 1024;
constexpr std::uint64_t kMaxBody = std::uint64_t(1) << 30;
// Pieces of a streamed answer are read into this much room.
constexpr std::size_t kPiece = 16 * 1024;
// Requests up to this size go to TLS as one record, whatever pieces they are written in.
constexpr std::size_t kCoalesce = 64 * 1024;

using Request = http::request<http::string_body>;

struct Refusal {
    Failure failure;
    std::string name;
};

// Waits up to `timeout` for `events` on `fd`; false when the time ran out.
bool await(int fd, short events, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, events, 0};
        int n =
            left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()))) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        // An error of poll's own is left to the read or write that follows.
        return n != 0;
    }
}

// The socket under both plain HTTP and TLS, read and written with one call each, blocking: the time-outs
// are the socket's own (SO_RCVTIMEO, SO_SNDTIMEO), so that a read costs no more than the read itself.
class TimedSocket {
public:
    using lowest_layer_type = tcp::socket;
    using executor_type = tcp::socket::executor_type;

    explicit TimedSocket(tcp::socket& socket) : socket_(&socket) {}
    lowest_layer_type& lowest_layer() { return *socket_; }
    const lowest_layer_type& lowest_layer() const { return *socket_; }
    executor_type get_executor() { return socket_->get_executor(); }

    template <typename Buffers> std::size_t read_some(const Buffers& buffers, error_code& ec)
    {
        iovec pieces[kPieces];
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = gather(buffers, pieces);
        if (message.msg_iovlen == 0) {
            ec = {};
            return 0;
        }
        for (;;) {
            ssize_t n = message.msg_iovlen == 1 ? ::recv(fd(), pieces[0].iov_base, pieces[0].iov_len, 0)
                                                : ::recvmsg(fd(), &message, 0);
            if (n > 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (errno != EINTR) {
                ec = failed(errno);
                return 0;
            }
        }
    }
    template <typename Buffers> std::size_t write_some(const Buffers& buffers, error_code& ec)
    {
        iovec pieces[kPieces];
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = gather(buffers, pieces);
        if (message.msg_iovlen == 0) {
            ec = {};
            return 0;
        }
        for (;;) {
            ssize_t n = ::sendmsg(fd(), &message, MSG_NOSIGNAL);
            if (n >= 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                ec = failed(errno);
                return 0;
            }
        }
    }
    template <typename Buffers> std::size_t read_some(const Buffers& buffers)
    {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <typename Buffers> std::size_t write_some(const Buffers& buffers)
    {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    static constexpr std::size_t kPieces = 16;

    int fd() const { return socket_->native_handle(); }
    static error_code failed(int error)
    {
        if (error == EAGAIN || error == EWOULDBLOCK)
            return asio::error::timed_out;
        return {error, boost::system::system_category()};
    }
    // The buffers' non-empty pieces, as many as fit; a write or read may take fewer than all of them.
    template <typename Buffers> static std::size_t gather(const Buffers& buffers, iovec (&pieces)[kPieces])
    {
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < kPieces;
             ++it) {
            auto piece = *it;
            if (piece.size() > 0)
                pieces[n++] = {const_cast<void*>(static_cast<const void*>(piece.data())), piece.size()};
        }
        return n;
    }

    tcp::socket* socket_;
};

using TlsStream = ssl::stream<TimedSocket>;

// What HTTP is read from and written to: the socket itself or TLS over it. A TLS peer that closes without
// saying so first ends the stream like a plain close, so that an answer read to the close still ends.
class Channel {
public:
    Channel(TimedSocket plain, TlsStream* tls, std::string& scratch) : plain_(plain), tls_(tls), scratch_(&scratch) {}

    template <typename Buffers> std::size_t read_some(const Buffers& buffers, error_code& ec)
    {
        if (!tls_)
            return plain_.read_some(buffers, ec);
        std::size_t n = tls_->read_some(buffers, ec);
        if (ec == ssl::error::stream_truncated)
            ec = asio::error::eof;
        return n;
    }
    template <typename Buffers> std::size_t write_some(const Buffers& buffers, error_code& ec)
    {
        if (!tls_)
            return plain_.write_some(buffers, ec); // one sendmsg for all the pieces
        // TLS writes one buffer at a time: a request's head and body go together as one record instead.
        const std::size_t total = asio::buffer_size(buffers);
        if (total > kCoalesce ||
            std::distance(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)) <= 1)
            return tls_->write_some(buffers, ec);
        scratch_->resize(total);
        asio::buffer_copy(asio::buffer(*scratch_), buffers);
        return tls_->write_some(asio::buffer(*scratch_), ec);
    }
    template <typename Buffers> std::size_t read_some(const Buffers& buffers)
    {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <typename Buffers> std::size_t write_some(const Buffers& buffers)
    {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    TimedSocket plain_;
    TlsStream* tls_;
    std::string* scratch_;
};

// What a failed read or write comes to for the caller.
Refusal refusalOf(const error_code& ec)
{
    if (ec == asio::error::timed_out)
        return {Failure::ReadTimeout, "read timed out"};
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
        return {Failure::Lost, "closed"};
    if (ec == http::error::header_limit)
        return {Failure::Other, "answer head too long"};
    if (ec == http::error::body_limit)
        return {Failure::Other, "answer too long"};
    if (ec == http::error::bad_content_length)
        return {Failure::Other, "bad Content-Length"};
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
        return {Failure::Other, "bad chunk"};
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return {Failure::Other, "not an HTTP answer"};
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
        return {Failure::TlsConnection, "TLS failed: " + ec.message()};
    return {Failure::Lost, ec.message()};
}

timeval timevalOf(milliseconds t)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    return tv;
}

bool isIpLiteral(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}
} // namespace

// One HTTP/1.1 connection, plain or TLS, kept for the next request while the server keeps it. Reads and
// writes wait on the socket at most their time-outs; what was read and not yet used stays in one buffer.
class Client::Wire {
public:
    Wire(const Endpoint& endpoint, milliseconds connectTimeout) : endpoint_(endpoint), connectTimeout_(connectTimeout)
    {
        hostHeader_ = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
        hostHeader_ += ":" + std::to_string(endpoint.port);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    const std::string& hostHeader() const { return hostHeader_; }

    void close()
    {
        tls_.reset();
        error_code ignored;
        socket_.close(ignored);
        buffer_.clear();
    }

    Channel channel() { return Channel(TimedSocket(socket_), tls_ ? &*tls_ : nullptr, scratch_); }
    beast::flat_buffer& buffer() { return buffer_; }

    // Writes the request and reads the answer's head into `parser`. A connection kept from an earlier request
    // that turns out to be closed by the server before it answered anything is replaced once by a new one when
    // `repeatable` says the request may be sent twice. On failure the connection is gone.
    template <typename Body>
    std::optional<Refusal> exchange(const Request& request, http::response_parser<Body>& parser,
                                    milliseconds readTimeout, bool repeatable)
    {
        for (;;) {
            bool kept = socket_.is_open() && usable();
            if (!kept) {
                close();
                if (auto failure = connect())
                    return failure;
            }
            setReadTimeout(readTimeout);
            Channel wire = channel();
            error_code ec;
            http::write(wire, request, ec);
            if (ec) {
                close();
                if (kept && repeatable && ec != asio::error::timed_out)
                    continue;
                return Refusal{ec == asio::error::timed_out ? Failure::ReadTimeout : Failure::Lost, "write failed"};
            }
            http::read_header(wire, buffer_, parser, ec);
            if (!ec)
                return std::nullopt;
            close();
            // Closed before a byte of the answer came: the server let the connection go as the request went out.
            const bool unanswered =
                !parser.got_some() && (ec == http::error::end_of_stream || ec == asio::error::connection_reset);
            if (!(kept && repeatable && unanswered))
                return refusalOf(ec);
        }
    }

    // Keeps the connection for the next request when the answer allows it, and nothing more came after it.
    template <typename Body> void finish(const http::response_parser<Body>& parser)
    {
        if (!parser.keep_alive() || buffer_.size() != 0)
            close();
    }

private:
    int fd_() const { return const_cast<tcp::socket&>(socket_).native_handle(); }

    void setReadTimeout(milliseconds t)
    {
        if (t == readTimeout_)
            return;
        timeval tv = timevalOf(t);
        ::setsockopt(fd_(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        readTimeout_ = t;
    }

    // An open connection to write the next request on: the server has neither closed it nor sent anything
    // unasked.
    bool usable()
    {
        if (buffer_.size() != 0 || (tls_ && SSL_pending(tls_->native_handle()) > 0))
            return false;
        char c;
        ssize_t n = ::recv(fd_(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::optional<Refusal> connect()
    {
        error_code ec;
        tcp::resolver resolver(io_);
        auto found =
            resolver.resolve(endpoint_.host, std::to_string(endpoint_.port), tcp::resolver::numeric_service, ec);
        if (ec || found.empty())
            return Refusal{Failure::UnknownHost, "unknown host"};
        const auto deadline = Clock::now() + connectTimeout_;
        Refusal last{Failure::Refused, "connection refused"};
        for (const auto& entry : found) {
            const tcp::endpoint to = entry.endpoint();
            int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                continue;
            int rc = ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
            if (rc != 0 && errno == EINPROGRESS) {
                auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
                int error = 0;
                socklen_t len = sizeof error;
                if (left.count() <= 0 || !await(fd, POLLOUT, left)) {
                    last = {Failure::ConnectionTimeout, "connection timed out"};
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                    rc = 0;
                } else {
                    last = {error == ETIMEDOUT ? Failure::ConnectionTimeout : Failure::Refused, std::strerror(error)};
                }
            } else if (rc != 0) {
                last = {Failure::Refused, std::strerror(errno)};
            }
            if (rc != 0 || socket_.assign(to.protocol(), fd, ec)) {
                ::close(fd);
                continue;
            }
            break;
        }
        if (!socket_.is_open())
            return last;
        ::fcntl(fd_(), F_SETFL, ::fcntl(fd_(), F_GETFL) & ~O_NONBLOCK);
        // Without it every request waits for the delayed ACK (about 40 ms).
        socket_.set_option(tcp::no_delay(true), ec);
        timeval tv = timevalOf(connectTimeout_);
        ::setsockopt(fd_(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        readTimeout_ = milliseconds(-1);
        if (endpoint_.tls) {
            if (auto failure = handshake()) {
                close();
                return failure;
            }
        }
        return std::nullopt;
    }

    std::optional<Refusal> handshake()
    {
        if (!context_) {
            context_.emplace(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(context_->native_handle(), TLS1_2_VERSION);
            error_code ec;
            if (endpoint_.caFile.empty())
                context_->set_default_verify_paths(ec);
            else
                context_->load_verify_file(endpoint_.caFile, ec);
            if (ec) {
                context_.reset();
                return Refusal{Failure::TlsCertificates, "the CA certificates could not be loaded"};
            }
            context_->set_verify_mode(ssl::verify_peer);
        }
        tls_.emplace(TimedSocket(socket_), *context_);
        // Checks the name, or the address when the host is one, against the server's certificate.
        tls_->set_verify_callback(ssl::host_name_verification(endpoint_.host));
        if (!isIpLiteral(endpoint_.host))
            SSL_set_tlsext_host_name(tls_->native_handle(), endpoint_.host.c_str());
        setReadTimeout(connectTimeout_);
        error_code ec;
        tls_->handshake(ssl::stream_base::client, ec);
        if (!ec)
            return std::nullopt;
        const bool refused =
            SSL_get_verify_result(tls_->native_handle()) != X509_V_OK ||
            (ec.category() == asio::error::get_ssl_category() &&
             ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED);
        if (refused)
            return Refusal{Failure::TlsVerification, "certificate refused"};
        return Refusal{Failure::TlsConnection, "TLS handshake failed"};
    }

    Endpoint endpoint_;
    milliseconds connectTimeout_;
    milliseconds readTimeout_{-1}; // the socket's SO_RCVTIMEO; -1 before it is first set
    std::string hostHeader_;
    asio::io_context io_{1};
    tcp::socket socket_{io_};
    std::optional<ssl::context> context_;
    std::optional<TlsStream> tls_;
    beast::flat_buffer buffer_; // bytes read and not yet used
    std::string scratch_;       // a TLS request gathered into one piece
};

void readAnswer(Reply& r)
{
    r.body = json::parse(r.raw, nullptr, false);
    r.readable = r.body.is_object() && r.body.contains(field::kCode) && r.body[field::kCode].is_number_integer();
    if (r.readable) {
        auto number = r.body[field::kCode].get<std::int64_t>();
        // Only 1 and negative codes exist; anything else would read as success or as a job id.
        r.readable = number == kSuccess || (number < 0 && number >= std::numeric_limits<std::int32_t>::min());
        r.code = static_cast<std::int32_t>(number);
    }
    if (r.readable) {
        auto error = r.body.find(field::kError);
        if (error != r.body.end() && error->is_string())
            r.error = error->get<std::string>();
    }
}

Outcome outcomeOf(const Reply& r, bool tokenSent)
{
    if (r.failure != Failure::None)
        return Outcome::Unreached;
    if (tokenSent && r.httpStatus == 401)
        return Outcome::SessionEnded;
    if (r.readable && r.code != kSuccess)
        return Outcome::Refused;
    if (!r.httpOk())
        return Outcome::HttpStatus;
    if (!r.readable)
        return Outcome::Unreadable;
    return Outcome::Success;
}

std::optional<Endpoint> parseServerUrl(std::string_view url, std::string& error)
{
    Endpoint e;
    std::string_view rest = url;
    if (rest.rfind("https://", 0) == 0) {
        e.tls = true;
        rest.remove_prefix(8);
    } else if (rest.rfind("http://", 0) == 0) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        error = "the server address must start with http:// or https://";
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    e.port = kDefaultPort;
    std::size_t colon = rest.rfind(':');
    bool bracketed = !rest.empty() && rest.front() == '[';
    if (colon != std::string_view::npos && (!bracketed || rest[colon - 1] == ']')) {
        std::string_view digits = rest.substr(colon + 1);
        int port = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || port < 1 || port > 65535) {
            error = "the port in \"" + std::string(url) + "\" must be a number from 1 to 65535";
            return std::nullopt;
        }
        e.port = port;
        rest = rest.substr(0, colon);
    }
    if (bracketed && rest.size() >= 2 && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
        error = "\"" + std::string(url) + "\" is not a server address such as https://host:1096";
        return std::nullopt;
    }
    e.host = std::string(rest);
    return e;
}

std::string encode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string jobPath(std::string_view id)
{
    std::string out(path::kJobs);
    out.push_back('/');
    out += encode(id);
    return out;
}

std::string jobPath(std::string_view id, std::string_view part)
{
    std::string out = jobPath(id);
    out.push_back('/');
    out.append(part);
    return out;
}

std::string propertyPath(std::string_view id, std::string_view name)
{
    std::string out = jobPath(id, path::kProperties);
    out.push_back('/');
    out += encode(name);
    return out;
}

std::string jobListPath(std::string_view columns)
{
    return std::string(path::kJobs) + "?" + std::string(field::kColumnsQuery) + "=" + encode(columns);
}

std::string jobLogPath(std::string_view id, bool html)
{
    return jobPath(id, path::kLog) + "?" + std::string(field::kHtmlQuery) + (html ? "=true" : "=false");
}

std::string runPath(std::string_view id)
{
    return std::string(path::kRuns) + "/" + encode(id);
}

Client::Client(Endpoint endpoint, std::chrono::milliseconds connectTimeout)
    : endpoint_(std::move(endpoint)), connectTimeout_(connectTimeout),
      wire_(std::make_unique<Wire>(endpoint_, connectTimeout))
{
}

Client::~Client() = default;

void Client::stop()
{
    wire_->close();
}

namespace {
Request requestOf(Verb verb, const std::string& target, const std::string& host, const std::string& token)
{
    static constexpr http::verb kVerbs[] = {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_};
    Request request(kVerbs[static_cast<int>(verb)], target, 11);
    request.set(http::field::host, host);
    if (!token.empty())
        request.set(http::field::authorization, "Bearer " + token);
    return request;
}

void refuse(Reply& r, const Refusal& why)
{
    r.failure = why.failure;
    r.failureName = why.name;
}
} // namespace

Reply Client::send(Verb verb, const std::string& target, const json* body, std::chrono::milliseconds readTimeout,
                   const std::string& token, Parse parse)
{
    Request request = requestOf(verb, target, wire_->hostHeader(), token);
    if (verb == Verb::Post || verb == Verb::Put || (verb == Verb::Delete && body)) {
        request.set(http::field::content_type, "application/json");
        if (body)
            request.body() = body->dump();
        request.content_length(request.body().size());
    }
    Reply r;
    auto started = Clock::now();
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxBody);
    if (auto failure = wire_->exchange(request, parser, readTimeout, verb == Verb::Get)) {
        refuse(r, *failure);
    } else {
        r.httpStatus = static_cast<int>(parser.get().result_int());
        // With a little room to spare, for readers that look past the end (the job list's one pass).
        if (auto length = parser.content_length(); length && *length > 0)
            parser.get().body().reserve(static_cast<std::size_t>(std::min(*length, kMaxBody)) + 64);
        error_code ec;
        if (!parser.is_done()) {
            Channel wire = wire_->channel();
            http::read(wire, wire_->buffer(), parser, ec);
        }
        if (ec) {
            wire_->close();
            refuse(r, refusalOf(ec));
            r.httpStatus = 0;
        } else {
            wire_->finish(parser);
            r.raw = std::move(parser.get().body());
        }
    }
    r.elapsed = Clock::now() - started;
    if (r.failure == Failure::None && parse == Parse::Now)
        readAnswer(r);
    return r;
}

Reply Client::stream(const std::string& target, const std::string& token,
                     const std::function<bool(std::string_view)>& chunk, std::chrono::milliseconds readTimeout)
{
    Reply r;
    auto started = Clock::now();
    Request request = requestOf(Verb::Get, target, wire_->hostHeader(), token);
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHead);
    // A followed output has no length to hold it to; its pieces are not kept.
    parser.body_limit(boost::none);
    if (auto failure = wire_->exchange(request, parser, readTimeout, true)) {
        refuse(r, *failure);
        r.elapsed = Clock::now() - started;
        return r;
    }
    r.httpStatus = static_cast<int>(parser.get().result_int());
    const bool isJson = parser.get()[http::field::content_type].starts_with("application/json");
    // Each piece as it comes, not gathered with what follows it.
    parser.eager(false);
    char piece[kPiece];
    Channel wire = wire_->channel();
    bool stopped = false;
    while (!parser.is_done()) {
        parser.get().body().data = piece;
        parser.get().body().size = sizeof piece;
        error_code ec;
        http::read_some(wire, wire_->buffer(), parser, ec);
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec) {
            wire_->close();
            refuse(r, refusalOf(ec));
            r.elapsed = Clock::now() - started;
            return r;
        }
        std::string_view got(piece, sizeof piece - parser.get().body().size);
        if (got.empty())
            continue;
        if (isJson) {
            r.raw.append(got);
        } else if (!chunk(got)) {
            stopped = true;
            break;
        }
    }
    // A stream stopped early leaves the rest of its answer on the connection: nothing more is read on it.
    if (stopped)
        wire_->close();
    else
        wire_->finish(parser);
    r.elapsed = Clock::now() - started;
    if (isJson) {
        readAnswer(r);
    } else {
        r.readable = true;
        r.code = kSuccess;
    }
    return r;
}

} // namespace protocol
