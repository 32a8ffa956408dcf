#include "server/HttpServer.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "protocol/Protocol.h"

namespace zarnexd {
namespace {
using json = nlohmann::json;

std::string errorText(int status, std::size_t maxBody)
{
    switch (status) {
    case 400:
        return "malformed HTTP request";
    case 404:
        return "unknown path";
    case 405:
        return "method not allowed";
    case 413:
        return "the request body is larger than " + std::to_string(maxBody >> 20) + " MiB";
    case 414:
        return "the request URI is too long";
    case 416:
        return "range not satisfiable";
    case 503:
        return "the server is busy; try again";
    default:
        return "HTTP status " + std::to_string(status);
    }
}

// httplib keeps the raw target; older builds leave it empty, then rebuild it from path and parameters.
std::string targetOf(const httplib::Request& r)
{
    if (!r.target.empty())
        return r.target;
    std::string t = r.path;
    char sep = '?';
    for (const auto& [k, v] : r.params) {
        t += sep + httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
        sep = '&';
    }
    return t;
}
} // namespace

HttpServer::HttpServer(Api& api, ServerOptions options) : api_(api), options_(std::move(options))
{
    if (!options_.tlsCert.empty() || !options_.tlsKey.empty())
        server_ = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    auto& s = *server_;
    int threads = options_.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    s.set_tcp_nodelay(true);
    s.set_payload_max_length(options_.maxBody);
    s.set_keep_alive_max_count(1000);
    s.set_socket_options([this](socket_t fd) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        listenFd_ = fd;
    });
    auto handler = [this](const httplib::Request& r, httplib::Response& res) {
        HttpRequest req{r.method, targetOf(r), r.body, r.get_header_value("Authorization"), r.remote_addr};
        HttpResponse out = api_.handle(req);
        res.status = out.status;
        // BEGIN streamed answers (a stand-in until the Beast transport sends HttpResponse::next itself):
        // chunked, the body first, then each chunk until next() ends or the client has gone.
        if (out.next) {
            auto first = std::make_shared<std::string>(std::move(out.body));
            res.set_chunked_content_provider(
                out.contentType, [first, next = std::move(out.next)](std::size_t, httplib::DataSink& sink) {
                    auto chunk = first->empty() ? next() : std::optional<std::string>(std::exchange(*first, {}));
                    if (!chunk) {
                        sink.done();
                        return true;
                    }
                    return (chunk->empty() || sink.write(chunk->data(), chunk->size())) && sink.is_writable();
                });
            return;
        }
        // END streamed answers
        res.set_content(out.body, "application/json");
    };
    const std::string all = "/.*";
    s.Get(all, handler);
    s.Post(all, handler);
    s.Put(all, handler);
    s.Delete(all, handler);
    s.Patch(all, handler);
    s.Options(all, handler);
    std::size_t maxBody = options_.maxBody;
    s.set_error_handler(
        httplib::Server::HandlerWithResponse([maxBody](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            std::int32_t code = res.status == 503 ? protocol::kServerBusy : protocol::kBadRequest;
            json j{{std::string(protocol::field::kCode), code},
                   {std::string(protocol::field::kError), errorText(res.status, maxBody)}};
            res.set_content(j.dump(), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        json j{{std::string(protocol::field::kCode), protocol::kInternalError},
               {std::string(protocol::field::kError), "internal error"}};
        res.set_content(j.dump(), "application/json");
    });
}

HttpServer::~HttpServer() = default;

Status HttpServer::bind()
{
    if (!server_->is_valid())
        return fail(protocol::kInternalError,
                    "cannot set up TLS with certificate " + options_.tlsCert + " and key " + options_.tlsKey);
    if (options_.port == 0) {
        int p = server_->bind_to_any_port(options_.host);
        if (p <= 0)
            return fail(protocol::kInternalError, "cannot listen on " + options_.host + " (any port)");
        port_ = p;
    } else {
        if (!server_->bind_to_port(options_.host, options_.port))
            return fail(protocol::kInternalError, "cannot listen on " + options_.host + ":" +
                                                      std::to_string(options_.port) +
                                                      " (address in use, or not an address of this machine)");
        port_ = options_.port;
    }
    // The library listens with a backlog of 5; listening again on the bound socket raises it.
    if (listenFd_ >= 0)
        ::listen(listenFd_, options_.backlog);
    return {};
}

void HttpServer::run()
{
    server_->listen_after_bind();
}

void HttpServer::stop()
{
    server_->stop();
}

} // namespace zarnexd
