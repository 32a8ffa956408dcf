// The "Winsock-TLS" transport: the server's certificate is checked against the given CA file or the
// system's store, and a plain connection to a TLS server fails clearly.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "component/RemoteControl.h"
#include "protocol/Protocol.h"
#include "tests/component/FakeZarnexd.h"

namespace {

using component::RemoteControl;
using remote::Args;
using test::FakeZarnexd;
using namespace std::chrono_literals;

// A self-signed certificate for localhost and 127.0.0.1, written as PEM files into a private folder.
class Certificate {
public:
    Certificate()
    {
        char pattern[] = "/tmp/zarnex-tls-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        addExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
        X509_sign(cert, key, EVP_sha256());
        certFile_ = dir_ + "/cert.pem";
        keyFile_ = dir_ + "/key.pem";
        FILE* f = std::fopen(certFile_.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(keyFile_.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~Certificate() { std::filesystem::remove_all(dir_); }

    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }

private:
    static void addExtension(X509* cert, int nid, const char* value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    std::string dir_, certFile_, keyFile_;
};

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

class RemoteControlTls : public ::testing::Test {
protected:
    Certificate certificate;
    FakeZarnexd server{certificate.certFile(), certificate.keyFile()};
};

TEST_F(RemoteControlTls, TrustedCertificateOpensTheSession)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        RemoteControl rc(quick());
        Args open = tlsOpen("Winsock-TLS", host, server.port(), certificate.certFile());
        ASSERT_EQ(remote::toInt32(rc.invoke("OpenSession", open)), protocol::kSuccess)
            << host << ": " << remote::asText(rc.property("LastError"));
        Args none;
        EXPECT_EQ(remote::toInt32(rc.invoke("CloseSession", none)), protocol::kSuccess);
    }
}

TEST_F(RemoteControlTls, UntrustedCertificateIsRefusedBeforeTheCredentialsAreSent)
{
    RemoteControl rc(quick());
    // The system's store does not know the test's own certificate.
    Args open = tlsOpen("Winsock-TLS", "127.0.0.1", server.port(), "");
    EXPECT_EQ(remote::toInt32(rc.invoke("OpenSession", open)), protocol::kTransportFailure);
    EXPECT_EQ(remote::asText(rc.property("LastError")),
              "The certificate of 127.0.0.1:" + std::to_string(server.port()) + " could not be verified");
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RemoteControlTls, MissingCaFileIsReported)
{
    RemoteControl rc(quick());
    Args open = tlsOpen("Winsock-TLS", "127.0.0.1", server.port(), "/nonexistent/ca.pem");
    EXPECT_EQ(remote::toInt32(rc.invoke("OpenSession", open)), protocol::kTransportFailure);
    EXPECT_THAT(remote::asText(rc.property("LastError")), ::testing::StartsWith("Cannot check the certificate"));
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RemoteControlTls, PlainTransportToATlsServerFails)
{
    RemoteControl rc(quick());
    Args open = tlsOpen("Winsock", "127.0.0.1", server.port(), "");
    EXPECT_LT(remote::toInt32(rc.invoke("OpenSession", open)), 0);
    EXPECT_FALSE(remote::asText(rc.property("LastError")).empty());
}

} // namespace
