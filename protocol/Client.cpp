#include "protocol/Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "protocol/Protocol.h"

namespace protocol {
namespace {
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The most an answer's status line and headers may take.
constexpr std::size_t kMaxHead = 64 * 1024;

struct Refusal {
    Failure failure;
    std::string name;
};

timeval timevalOf(milliseconds t)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    return tv;
}

bool isIpLiteral(const std::string& host)
{
    in6_addr any{};
    return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

// SIGPIPE held back while OpenSSL writes to a socket the peer may have closed (plain sends use
// MSG_NOSIGNAL); a SIGPIPE raised meanwhile is taken off this thread before the mask is restored.
class NoSigpipe {
public:
    NoSigpipe()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe()
    {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool wasPending_ = false;
};

int compareNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return 1;
    }
    return 0;
}

// Bytes read and not yet used. Unlike a string it never clears the room it adds for a read.
class Buffer {
public:
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    std::size_t find(std::string_view what, std::size_t from) const
    {
        return std::string_view(data_.get(), size_).find(what, from);
    }
    bool holds(std::size_t at, std::string_view what) const
    {
        return std::string_view(data_.get(), size_).substr(at, what.size()) == what;
    }
    // Drops the first `n` bytes.
    void consume(std::size_t n)
    {
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    // Room for at least `n` more bytes at the end.
    char* room(std::size_t n)
    {
        if (capacity_ - size_ < n) {
            std::size_t capacity = std::max(capacity_ * 2, size_ + n);
            auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
            if (size_ > 0)
                std::memcpy(bigger.get(), data_.get(), size_);
            data_ = std::move(bigger);
            capacity_ = capacity;
        }
        return data_.get() + size_;
    }
    void added(std::size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

std::string_view trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}
} // namespace

// One HTTP/1.1 connection, plain or TLS, blocking with time-outs on the socket. Each request is written with
// one send; the answer is read as it comes, its body by Content-Length, in chunks, or to the close.
class Client::Wire {
public:
    Wire(const Endpoint& endpoint, milliseconds connectTimeout) : endpoint_(endpoint), connectTimeout_(connectTimeout)
    {
        hostHeader_ = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
        hostHeader_ += ":" + std::to_string(endpoint.port);
    }
    ~Wire()
    {
        close();
        if (ctx_)
            SSL_CTX_free(ctx_);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    const std::string& hostHeader() const { return hostHeader_; }
    // The body's length as the head gives it; -1 when it is chunked or runs to the close.
    std::int64_t bodyLength() const { return chunked_ ? -1 : length_; }

    void close()
    {
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        in_.clear();
        at_ = 0;
    }

    // A connection to write the next request on: the open one while the server has neither closed it nor
    // sent anything unasked, or a new one.
    std::optional<Refusal> ready()
    {
        if (fd_ >= 0 && !usable())
            close();
        if (fd_ >= 0)
            return std::nullopt;
        return connect();
    }

    void setReadTimeout(milliseconds t)
    {
        timeval tv = timevalOf(t);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    std::optional<Refusal> write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n;
            if (ssl_) {
                NoSigpipe quiet;
                ERR_clear_error();
                int w = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
                n = w > 0 ? w : -1;
            } else {
                n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return Refusal{errno == EAGAIN || errno == EWOULDBLOCK ? Failure::ReadTimeout : Failure::Lost,
                               "write failed"};
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // The answer's head; `status` and the body's framing are taken from it.
    std::optional<Refusal> readHead(int& status, bool& isJson)
    {
        std::size_t end;
        std::size_t searched = 0;
        while ((end = in_.find("\r\n\r\n", searched)) == std::string::npos) {
            if (in_.size() > kMaxHead)
                return Refusal{Failure::Other, "answer head too long"};
            searched = in_.size() > 3 ? in_.size() - 3 : 0;
            if (auto failure = fill())
                return failure;
        }
        std::string_view head(in_.data(), end + 2);
        at_ = end + 4;
        std::size_t lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ')
            return Refusal{Failure::Other, "not an HTTP answer"};
        auto [ptr, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
        if (ec != std::errc() || ptr != line.data() + 12 || status < 100)
            return Refusal{Failure::Other, "not an HTTP answer"};
        length_ = -1;
        chunked_ = false;
        closes_ = line.substr(0, 8) == "HTTP/1.0";
        isJson = false;
        for (std::size_t pos = lineEnd + 2; pos < head.size();) {
            std::size_t next = head.find("\r\n", pos);
            std::string_view header = head.substr(pos, next - pos);
            pos = next + 2;
            std::size_t colon = header.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string_view name = header.substr(0, colon);
            std::string_view value = trim(header.substr(colon + 1));
            if (compareNoCase(name, "content-length") == 0) {
                std::int64_t n = -1;
                auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (e != std::errc() || p != value.data() + value.size() || n < 0)
                    return Refusal{Failure::Other, "bad Content-Length"};
                length_ = n;
            } else if (compareNoCase(name, "transfer-encoding") == 0) {
                chunked_ = value.size() >= 7 && compareNoCase(value.substr(value.size() - 7), "chunked") == 0;
            } else if (compareNoCase(name, "connection") == 0) {
                closes_ = compareNoCase(value, "close") == 0        ? true
                          : compareNoCase(value, "keep-alive") == 0 ? false
                                                                    : closes_;
            } else if (compareNoCase(name, "content-type") == 0) {
                isJson = value.substr(0, 16) == "application/json";
            }
        }
        if (status == 204 || status == 304 || (status >= 100 && status < 200))
            length_ = 0;
        return std::nullopt;
    }

    // The body, piece by piece; `piece` answers false to stop early (the connection is then dropped).
    template <typename Piece> std::optional<Refusal> readBody(Piece&& piece)
    {
        bool stopped = false;
        auto deliver = [&](std::size_t n) {
            if (!stopped && n > 0 && !piece(std::string_view(in_.data() + at_, n)))
                stopped = true;
            at_ += n;
        };
        if (chunked_) {
            for (;;) {
                std::size_t lineEnd;
                while ((lineEnd = in_.find("\r\n", at_)) == std::string::npos) {
                    if (in_.size() - at_ > 1024)
                        return Refusal{Failure::Other, "bad chunk"};
                    if (auto failure = fill())
                        return failure;
                }
                std::uint64_t size = 0;
                auto [p, e] = std::from_chars(in_.data() + at_, in_.data() + lineEnd, size, 16);
                if (e != std::errc() || p == in_.data() + at_ || (p != in_.data() + lineEnd && *p != ';'))
                    return Refusal{Failure::Other, "bad chunk"};
                at_ = lineEnd + 2;
                if (size == 0)
                    break;
                while (size > 0) {
                    if (at_ == in_.size() && stopped)
                        break;
                    if (at_ == in_.size())
                        if (auto failure = fill())
                            return failure;
                    std::size_t n = std::min<std::uint64_t>(size, in_.size() - at_);
                    deliver(n);
                    size -= n;
                }
                if (stopped)
                    break;
                while (in_.size() - at_ < 2)
                    if (auto failure = fill())
                        return failure;
                if (!in_.holds(at_, "\r\n"))
                    return Refusal{Failure::Other, "bad chunk"};
                at_ += 2;
            }
            if (!stopped) {
                // Trailers, up to the empty line.
                for (;;) {
                    std::size_t lineEnd;
                    while ((lineEnd = in_.find("\r\n", at_)) == std::string::npos) {
                        if (in_.size() - at_ > kMaxHead)
                            return Refusal{Failure::Other, "bad chunk"};
                        if (auto failure = fill())
                            return failure;
                    }
                    bool last = lineEnd == at_;
                    at_ = lineEnd + 2;
                    if (last)
                        break;
                }
            }
        } else if (length_ >= 0) {
            auto left = static_cast<std::uint64_t>(length_);
            while (left > 0 && !stopped) {
                if (at_ == in_.size())
                    if (auto failure = fill(left))
                        return failure;
                std::size_t n = std::min<std::uint64_t>(left, in_.size() - at_);
                deliver(n);
                left -= n;
            }
        } else {
            closes_ = true;
            for (;;) {
                deliver(in_.size() - at_);
                if (stopped)
                    break;
                auto failure = fill();
                if (failure && failure->name == "closed")
                    break;
                if (failure)
                    return failure;
            }
        }
        if (stopped || closes_ || at_ != in_.size()) {
            // Stopped early, closing, or more than one answer sent: nothing more is read on it.
            close();
        } else {
            in_.clear();
            at_ = 0;
        }
        return std::nullopt;
    }

private:
    bool usable()
    {
        if (!in_.empty())
            return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Reads what has come (at least a byte) onto the end of the buffer, a large piece when `expect` says
    // more is on its way.
    std::optional<Refusal> fill(std::uint64_t expect = 0)
    {
        if (at_ > 0) {
            in_.consume(at_);
            at_ = 0;
        }
        const std::size_t want = std::clamp<std::uint64_t>(expect, 16 * 1024, 1 << 20);
        char* room = in_.room(want);
        for (;;) {
            ssize_t n;
            int err = 0;
            if (ssl_) {
                ERR_clear_error();
                int r = SSL_read(ssl_, room, static_cast<int>(want));
                n = r;
                if (r <= 0) {
                    int e = SSL_get_error(ssl_, r);
                    err = e == SSL_ERROR_ZERO_RETURN                              ? 0
                          : e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN
                          : e == SSL_ERROR_SYSCALL && errno != 0                  ? errno
                          : e == SSL_ERROR_SYSCALL                                ? 0
                                                                                  : ECONNRESET;
                    n = err == 0 ? 0 : -1;
                }
            } else {
                n = ::recv(fd_, room, want, 0);
                err = n < 0 ? errno : 0;
                if (n < 0 && err == EINTR)
                    continue;
            }
            if (n > 0) {
                in_.added(static_cast<std::size_t>(n));
                return std::nullopt;
            }
            if (n == 0)
                return Refusal{Failure::Lost, "closed"};
            if (err == EAGAIN || err == EWOULDBLOCK)
                return Refusal{Failure::ReadTimeout, "read timed out"};
            return Refusal{Failure::Lost, std::strerror(err)};
        }
    }

    std::optional<Refusal> connect()
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(endpoint_.port);
        if (::getaddrinfo(endpoint_.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
            if (found)
                ::freeaddrinfo(found);
            return Refusal{Failure::UnknownHost, "unknown host"};
        }
        const auto deadline = Clock::now() + connectTimeout_;
        Refusal last{Failure::Refused, "connection refused"};
        for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0)
                continue;
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
                int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
                int error = 0;
                socklen_t len = sizeof error;
                if (ready <= 0) {
                    last = {Failure::ConnectionTimeout, "connection timed out"};
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                    rc = 0;
                } else {
                    last = {error == ETIMEDOUT ? Failure::ConnectionTimeout : Failure::Refused, std::strerror(error)};
                }
            } else if (rc != 0) {
                last = {Failure::Refused, std::strerror(errno)};
            }
            if (rc != 0) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
        }
        ::freeaddrinfo(found);
        if (fd_ < 0)
            return last;
        int flags = 1;
        // Without it every request waits for the delayed ACK (about 40 ms).
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        timeval tv = timevalOf(connectTimeout_);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (endpoint_.tls) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (auto failure = handshake()) {
                close();
                return failure;
            }
        }
        return std::nullopt;
    }

    std::optional<Refusal> handshake()
    {
        if (!ctx_) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            if (!ctx_)
                return Refusal{Failure::TlsConnection, "no TLS context"};
            SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
            bool loaded = endpoint_.caFile.empty()
                              ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                              : SSL_CTX_load_verify_locations(ctx_, endpoint_.caFile.c_str(), nullptr) == 1;
            if (!loaded) {
                SSL_CTX_free(ctx_);
                ctx_ = nullptr;
                return Refusal{Failure::TlsCertificates, "the CA certificates could not be loaded"};
            }
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
            return Refusal{Failure::TlsConnection, "no TLS session"};
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (isIpLiteral(endpoint_.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, endpoint_.host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), 0);
        }
        NoSigpipe quiet;
        ERR_clear_error();
        if (SSL_connect(ssl_) != 1) {
            if (SSL_get_verify_result(ssl_) != X509_V_OK)
                return Refusal{Failure::TlsVerification, "certificate refused"};
            return Refusal{Failure::TlsConnection, "TLS handshake failed"};
        }
        return std::nullopt;
    }

    Endpoint endpoint_;
    milliseconds connectTimeout_;
    std::string hostHeader_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    Buffer in_;          // bytes read and not yet used, from at_ on
    std::size_t at_ = 0; // where the unread bytes begin
    std::int64_t length_ = -1;
    bool chunked_ = false;
    bool closes_ = false;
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

std::string Client::head(Verb verb, const std::string& target, std::size_t bodySize, bool withBody,
                         const std::string& token) const
{
    static constexpr std::string_view kVerbs[] = {"GET ", "POST ", "PUT ", "DELETE "};
    std::string out;
    out.reserve(160 + target.size() + token.size());
    out += kVerbs[static_cast<int>(verb)];
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    out += wire_->hostHeader();
    out += "\r\n";
    if (!token.empty()) {
        out += "Authorization: Bearer ";
        out += token;
        out += "\r\n";
    }
    if (withBody) {
        out += "Content-Type: application/json\r\nContent-Length: ";
        out += std::to_string(bodySize);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Writes the request and reads the answer's head; on failure the reply says why and the connection is gone.
bool Client::exchange(Reply& r, std::string request, std::chrono::milliseconds readTimeout, bool& isJson)
{
    auto refuse = [&](const Refusal& why) {
        wire_->close();
        r.failure = why.failure;
        r.failureName = why.name;
        return false;
    };
    if (auto failure = wire_->ready())
        return refuse(*failure);
    wire_->setReadTimeout(readTimeout);
    if (auto failure = wire_->write(request))
        return refuse(*failure);
    if (auto failure = wire_->readHead(r.httpStatus, isJson))
        return refuse(*failure);
    return true;
}

Reply Client::send(Verb verb, const std::string& target, const json* body, std::chrono::milliseconds readTimeout,
                   const std::string& token, Parse parse)
{
    const bool withBody = verb == Verb::Post || verb == Verb::Put || (verb == Verb::Delete && body);
    std::string payload = body ? body->dump() : std::string();
    std::string request = head(verb, target, payload.size(), withBody, token);
    request += payload;
    Reply r;
    auto started = Clock::now();
    bool isJson = false;
    if (exchange(r, std::move(request), readTimeout, isJson)) {
        // With a little room to spare, for readers that look past the end (the job list's one pass).
        if (std::int64_t length = wire_->bodyLength(); length > 0)
            r.raw.reserve(static_cast<std::size_t>(std::min<std::int64_t>(length, std::int64_t(1) << 30)) + 64);
        if (auto failure = wire_->readBody([&](std::string_view piece) {
                r.raw.append(piece);
                return true;
            })) {
            wire_->close();
            r.failure = failure->failure;
            r.failureName = failure->name;
            r.httpStatus = 0;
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
    bool isJson = false;
    if (exchange(r, head(Verb::Get, target, 0, false, token), readTimeout, isJson)) {
        auto failure = wire_->readBody([&](std::string_view piece) {
            if (isJson) {
                r.raw.append(piece);
                return true;
            }
            return chunk(piece);
        });
        if (failure) {
            wire_->close();
            r.failure = failure->failure;
            r.failureName = failure->name;
        }
    }
    r.elapsed = Clock::now() - started;
    if (r.failure != Failure::None)
        return r;
    if (isJson) {
        readAnswer(r);
    } else {
        r.readable = true;
        r.code = kSuccess;
    }
    return r;
}

} // namespace protocol
