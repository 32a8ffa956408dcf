// TLS: "Winsock-TLS", and "Winsock" when the component's settings file turns TLS on. The server's
// certificate is checked against the given CA file or the system's store, a plain connection to a TLS
// server fails clearly, and an unusable settings file stops OpenSession before anything is sent.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "component/ComponentSettings.h"
#include "component/RemoteControl.h"
#include "protocol/Protocol.h"
#include "tests/component/FakeZarnexd.h"
#include "tests/support/TempDir.h"

namespace {

using component::RemoteControl;
using remote::Args;
using test::FakeZarnexd;
using namespace std::chrono_literals;

// A self-signed certificate, by default for localhost and 127.0.0.1, written as PEM files into a private
// folder.
class Certificate {
public:
    explicit Certificate(const char* commonName = "localhost", const char* altNames = "DNS:localhost,IP:127.0.0.1")
    {
        // The key and the certificate are raw OpenSSL objects owned by this constructor. Both are
        // freed at its end, once the PEM files hold all that the tests use.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // X.509 counts versions from zero, so 2 means version 3, the one that allows the
        // extensions added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago to an hour ahead, so the certificate is already in force when a
        // test connects.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0);
        // Using the subject as issuer makes the certificate self-signed. The name is copied here,
        // so the CN has to be in it already.
        X509_set_issuer_name(cert, name);
        addExtension(cert, NID_subject_alt_name, altNames);
        // CA:TRUE lets the same file act as the server's certificate and as the CA file a client
        // checks it against.
        addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
        // The signature covers every field and extension, so it comes last; a change after it
        // would make the certificate invalid.
        X509_sign(cert, key, EVP_sha256());
        certFile_ = dir_.file("cert.pem");
        keyFile_ = dir_.file("key.pem");
        FILE* f = std::fopen(certFile_.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(keyFile_.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }

private:
    static void addExtension(X509* cert, int nid, const char* value)
    {
        X509V3_CTX ctx;
        // There is no configuration database behind the context. The certificate is then passed as
        // both issuer and subject, as fits a self-signed one.
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // The certificate takes its own copy, appended because of the -1, so the extension is
        // still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    testsupport::TempDir dir_{"zarnex-tls"};
    std::string certFile_, keyFile_;
};

// Sets an environment variable (or removes it, given no value) and puts back the old state when destroyed.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so it must outlive this object; the callers pass
    // string literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        // The old value is copied into a string at once, because the setenv or unsetenv that
        // follows may invalidate the pointer from getenv.
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    // A copy would restore the old value a second time, possibly over a newer one.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        // No value and an empty value differ: std::nullopt removes the variable, while "" leaves
        // it set but empty.
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// A private XDG_CONFIG_HOME for the test, so that no test reads the user's own component.conf.
class ConfigHome {
public:
    ConfigHome() : env_("XDG_CONFIG_HOME", dir_.path()) {}

    std::string file() const { return dir_.file("zarnex/component.conf"); }
    // Replaces the whole file, creating its folder on first use. Until then there is no settings
    // file. Binary mode keeps line ends such as CR LF exactly as given.
    void write(const std::string& text) const
    {
        std::filesystem::create_directories(dir_.file("zarnex"));
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    }

private:
    // Must be declared before env_, whose initializer takes this folder's path. Destruction runs
    // the other way, so the variable is restored before the folder object goes.
    testsupport::TempDir dir_{"zarnex-config"};
    ScopedEnv env_;
};

// Builds the OpenSession arguments in their fixed order, with the port as text. An empty caFile
// means that no CA file is given.
Args tlsOpen(const std::string& transport, const std::string& host, int port, const std::string& caFile)
{
    return {std::string(FakeZarnexd::kUser),
            std::string(FakeZarnexd::kPassword),
            transport,
            host,
            std::to_string(port),
            caFile,
            false};
}

RemoteControl::Options quick()
{
    RemoteControl::Options o;
    o.connectTimeout = 2s;
    o.readTimeout = 2s;
    return o;
}

// Takes the arguments by value, so callers can pass a temporary although invoke is given a named
// object.
std::int32_t openSession(RemoteControl& rc, Args open)
{
    return remote::toInt32(rc.invoke("OpenSession", open));
}

std::string lastError(RemoteControl& rc)
{
    return remote::asText(rc.property("LastError"));
}

class RemoteControlTls : public ::testing::Test {
protected:
    // The order of these members matters: the private settings folder is in place first, and the
    // server is built from the paths of a certificate that already exists.
    ConfigHome config;
    Certificate certificate;
    FakeZarnexd server{certificate.certFile(), certificate.keyFile()};
};

TEST_F(RemoteControlTls, TrustedCertificateOpensTheSession)
{
    // "@ca" stands for the server's certificate file.
    struct Case {
        const char* transport;
        const char* settings; // nullptr: no settings file
        bool caArgument;
    } cases[] = {
        {"Winsock-TLS", nullptr, true},
        // "Winsock-TLS" does not read the file, so even a broken one leaves it alone.
        {"Winsock-TLS", "tls = maybe", true},
        {"Winsock", "tls = on\nca_file = @ca\n", false},
    };
    for (const Case& c : cases) {
        // Clears what the previous case wrote; removing a file that does not exist is no error.
        std::filesystem::remove(config.file());
        if (c.settings) {
            std::string text = c.settings;
            if (auto at = text.find("@ca"); at != std::string::npos)
                text.replace(at, 3, certificate.certFile());
            config.write(text);
        }
        for (const char* host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(std::string(c.transport) + " " + (c.settings ? c.settings : "(no file)") + " " + host);
            // Drops the requests of earlier rounds, so that seen()[0] below belongs to this
            // session.
            server.forget();
            RemoteControl rc(quick());
            ASSERT_EQ(
                openSession(rc, tlsOpen(c.transport, host, server.port(), c.caArgument ? certificate.certFile() : "")),
                protocol::kSuccess)
                << lastError(rc);
            ASSERT_FALSE(server.seen().empty());
            EXPECT_THAT(server.seen()[0].body, ::testing::HasSubstr(FakeZarnexd::kPassword));
            Args none;
            EXPECT_EQ(remote::toInt32(rc.invoke("CloseSession", none)), protocol::kSuccess);
        }
    }
}

TEST_F(RemoteControlTls, UntrustedCertificateIsRefusedBeforeTheCredentialsAreSent)
{
    // What the client checks the server's certificate against: no CA file at all, an unrelated
    // certificate, or the server's own.
    enum class Trust { SystemStore, OtherCa, ServerCertificate };
    struct Case {
        const char* what;
        const char* transport;
        Trust trust;
        bool namedElsewhere; // the server's certificate names another host
    } cases[] = {
        {"Winsock-TLS, system store", "Winsock-TLS", Trust::SystemStore, false},
        {"tls = on, system store", "Winsock", Trust::SystemStore, false},
        {"tls = on, ca_file of another CA", "Winsock", Trust::OtherCa, false},
        {"tls = on, trusted certificate of another host", "Winsock", Trust::ServerCertificate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Certificate serverCertificate =
            c.namedElsewhere ? Certificate("other.example", "DNS:other.example") : Certificate();
        // Has the same subject name as the default server certificate but another key, so a match
        // by name alone would not be enough to pass.
        Certificate otherCa;
        FakeZarnexd tlsServer(serverCertificate.certFile(), serverCertificate.keyFile());
        std::string caFile = c.trust == Trust::OtherCa             ? otherCa.certFile()
                             : c.trust == Trust::ServerCertificate ? serverCertificate.certFile()
                                                                   : std::string();
        std::filesystem::remove(config.file());
        // "Winsock" gets its CA file through the settings and an empty argument, "Winsock-TLS" the
        // reverse. The third case, for example, writes "tls = on" and a ca_file line with the path
        // of otherCa.
        if (std::string(c.transport) == "Winsock")
            config.write("tls = on\n" + (caFile.empty() ? std::string() : "ca_file = " + caFile + "\n"));

        RemoteControl rc(quick());
        Args open =
            tlsOpen(c.transport, "127.0.0.1", tlsServer.port(), c.transport == std::string("Winsock") ? "" : caFile);
        EXPECT_EQ(openSession(rc, open), protocol::kTransportFailure);
        EXPECT_EQ(lastError(rc),
                  "The certificate of 127.0.0.1:" + std::to_string(tlsServer.port()) + " could not be verified");
        // No request reached the server, so the password in the OpenSession arguments was not sent
        // either.
        EXPECT_TRUE(tlsServer.seen().empty());
    }
}

TEST_F(RemoteControlTls, TlsOffOrNoSettingsFileKeepsWinsockOnPlainTcp)
{
    // Built without a certificate, unlike the fixture's server, so a session can only open here
    // over plain TCP.
    FakeZarnexd plain;
    // The cast gives all the list's elements one type; a bare nullptr next to string literals
    // would keep the loop from deducing it.
    for (const char* settings :
         {static_cast<const char*>(nullptr), "tls = off\n",
          // ca_file only counts with tls on; CR LF, blanks and comments are fine.
          "# the component's settings\r\n\r\n\t tls=off \r\nca_file = /nonexistent/ca.pem\r\n"}) {
        SCOPED_TRACE(settings ? settings : "(no file)");
        std::filesystem::remove(config.file());
        if (settings)
            config.write(settings);
        RemoteControl rc(quick());
        EXPECT_EQ(openSession(rc, tlsOpen("Winsock", "127.0.0.1", plain.port(), "")), protocol::kSuccess)
            << lastError(rc);
    }
}

TEST_F(RemoteControlTls, UnusableSettingsFileIsReportedWithFileAndLineAndNothingIsSent)
{
    // A session over TLS first: the file is read again at the next OpenSession, and that one must not even
    // log the old session out.
    config.write("tls = on\nca_file = " + certificate.certFile() + "\n");
    // The same object serves all the cases below, so each of them starts with the session opened
    // here. That is why its opening is an ASSERT.
    RemoteControl rc(quick());
    ASSERT_EQ(openSession(rc, tlsOpen("Winsock", "127.0.0.1", server.port(), "")), protocol::kSuccess) << lastError(rc);

    const std::string prefix = "The component's settings file " + config.file();
    struct Case {
        const char* text; // nullptr: component.conf is a folder
        std::string error;
    } cases[] = {
        {"tls = yes\n", ", line 1: tls must be on or off, not \"yes\""},
        {"# TLS for the client\n\ntls on\n", ", line 3: expected \"key = value\", not \"tls on\""},
        {"tls = on\nverify = off\n", ", line 2: unknown setting \"verify\" (the settings are tls and ca_file)"},
        {"tls = on\nca_file = ca.pem\n", ", line 2: ca_file must be an absolute path, not \"ca.pem\""},
        {"tls = on\r\ntls = off\r\n", ", line 2: tls is set again (first on line 1)"},
        {nullptr, " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(folder)");
        // remove_all copes with a file as well as a folder. The path must be free for the last
        // case, where create_directories would fail on a leftover file.
        std::filesystem::remove_all(config.file());
        if (c.text)
            config.write(c.text);
        else
            std::filesystem::create_directories(config.file());
        // Forgets the requests of the first session; otherwise the check for an empty list below
        // would fail on them.
        server.forget();
        EXPECT_EQ(openSession(rc, tlsOpen("Winsock", "127.0.0.1", server.port(), "")), protocol::kInvalidArgument);
        EXPECT_EQ(lastError(rc), prefix + c.error);
        EXPECT_TRUE(server.seen().empty());
    }
}

TEST(ComponentSettingsFile, LivesInXdgConfigHomeOrElseInTheHomeFolder)
{
    const testsupport::TempDir folder("zarnex-home");
    const std::string& home = folder.path();
    ScopedEnv homeEnv("HOME", home);
    const std::string inHome = home + "/.config/zarnex/component.conf";
    struct Case {
        // std::nullopt unsets the variable and "" sets it to nothing; both must lead to the home
        // folder.
        std::optional<std::string> xdg;
        std::string file;
    } cases[] = {
        {home + "/xdg", home + "/xdg/zarnex/component.conf"},
        {std::nullopt, inHome},
        {"", inHome},
        // Relative values are to be ignored.
        {"relative/xdg", inHome},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        // Lives for one round only, so the old value is back before the next case sets its own.
        ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(component::ComponentSettings::filePath(), c.file);
    }
}

TEST_F(RemoteControlTls, MissingCaFileIsReported)
{
    RemoteControl rc(quick());
    Args open = tlsOpen("Winsock-TLS", "127.0.0.1", server.port(), "/nonexistent/ca.pem");
    // An unusable CA file given as an argument counts as a transport failure, whereas an unusable
    // settings file gives kInvalidArgument.
    EXPECT_EQ(remote::toInt32(rc.invoke("OpenSession", open)), protocol::kTransportFailure);
    EXPECT_THAT(remote::asText(rc.property("LastError")), ::testing::StartsWith("Cannot check the certificate"));
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RemoteControlTls, PlainTransportToATlsServerFails)
{
    RemoteControl rc(quick());
    Args open = tlsOpen("Winsock", "127.0.0.1", server.port(), "");
    // With no settings file "Winsock" speaks plain TCP to the TLS server. Only a negative result
    // and some message are required, not a particular code or text.
    EXPECT_LT(remote::toInt32(rc.invoke("OpenSession", open)), 0);
    EXPECT_FALSE(remote::asText(rc.property("LastError")).empty());
}

} // namespace
