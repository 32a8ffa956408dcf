#pragma once
// The network "Zarnex Remote Control": every method of the contract carried to zarnexd as one HTTP/JSON
// request, its answer turned back into a result code (1 success, a negative protocol code otherwise) and,
// on failure, the LastError text.
//
// Transports (third argument of OpenSession):
//   "Winsock"      plain TCP (HTTP), or TLS when the component's settings file says "tls = on"; the
//                  certificate is then checked as for "Winsock-TLS", against the settings' ca_file or the
//                  system's CA store (see ComponentSettings.h). The file is read at each OpenSession; when
//                  it cannot be used, OpenSession fails naming it and nothing is sent.
//   "Winsock-TLS"  TLS (HTTPS). The server's certificate and host name are always verified, against the
//                  system's CA store, or against the PEM file named by OpenSession's sixth argument when
//                  that is not empty. The sixth argument must be empty for "Winsock". The settings file
//                  plays no part here.
// OpenSession's seventh argument and GetJobListEx's second are reserved flags: Booleans, otherwise unused.
//
// LastError is the text of the failure of the last call; a call that succeeds clears it. Failures raised
// instead of returned (unknown member, wrong argument count or kind) leave it alone.
// Out arguments are filled on success and set to empty text on failure.
// One call at a time, from any one thread at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/Dispatch.h"

namespace protocol {
class Client;
struct Reply;
enum class Verb;
} // namespace protocol

namespace component {

class RemoteControl : public remote::Dispatch {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{5000};
        // Answer time-out of an ordinary request.
        std::chrono::milliseconds readTimeout{30000};
        // Added to a waited-for shell command's own time-out, so that the server's answer about the
        // command's end (or its kill) arrives before the client gives up.
        std::chrono::milliseconds commandMargin{5000};
        // Answer time-out of calls that run something to its end on the server: RunScript and a waited-for
        // RunJob.
        std::chrono::milliseconds longReadTimeout{std::chrono::minutes(10)};
    };

    RemoteControl();
    explicit RemoteControl(Options options);
    ~RemoteControl() override;
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    remote::Value invoke(std::string_view method, remote::Args& args) override;
    remote::Value property(std::string_view name) override;

private:
    using Verb = protocol::Verb;

    std::int32_t openSession(remote::Args& args);
    std::int32_t closeSession();
    std::int32_t getJobListEx(remote::Args& args);
    std::int32_t createJob(remote::Args& args);
    std::int32_t getJobProperty(remote::Args& args);
    std::int32_t setJobProperty(remote::Args& args);
    std::int32_t jobAction(remote::Args& args, Verb verb, std::string_view action);
    std::int32_t runJob(remote::Args& args);
    std::int32_t runShellCommand(remote::Args& args);
    std::int32_t runScript(remote::Args& args);
    std::int32_t getJobLog(remote::Args& args);

    // Sends one request of the open session and reads its JSON answer. Returns kSuccess with `answer`
    // filled, or a failure code with lastError_ set.
    std::int32_t exchange(Verb verb, const std::string& path, const nlohmann::json* body, nlohmann::json& answer,
                          std::chrono::milliseconds readTimeout, bool withToken = true);
    // The result code of a reply, lastError_ set when it is a failure.
    std::int32_t codeOf(const protocol::Reply& reply, bool withToken, std::chrono::milliseconds readTimeout);
    std::int32_t transportFailure(const protocol::Reply& reply, std::chrono::milliseconds readTimeout);
    std::int32_t fail(std::int32_t code, std::string text);
    std::int32_t notConnected();
    std::int32_t unreadableAnswer();
    std::int32_t missingId();
    std::string endpoint() const;
    void dropConnection();

    Options options_;
    std::unique_ptr<protocol::Client> client_;
    std::string token_;
    std::string lastError_;
};

} // namespace component
