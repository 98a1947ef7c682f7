#pragma once
// Certificates made at test time: a CA with the server certificates it signed, and a
// self-signed server certificate that nobody vouches for.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace korvel::control::testing {

struct TestCertificates {
    std::string ca_pem;
    // Signed by the CA, for localhost, 127.0.0.1 and ::1.
    std::string server_cert_pem;
    std::string server_key_pem;
    // The same names, self-signed.
    std::string self_signed_cert_pem;
    std::string self_signed_key_pem;
    // Signed by the CA for elsewhere.example only.
    std::string other_host_cert_pem;
    std::string other_host_key_pem;
    // Signed by the CA for the loopback names, and expired since yesterday.
    std::string expired_cert_pem;
    std::string expired_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates();

// Certificates made once per process, whose CA is the process's trusted store (SSL_CERT_FILE)
// from the first call on. The client reads that store once, as it makes its first secure
// connection, so a test calls this before any.
const TestCertificates& trusted_test_certificates();

// A server-side context presenting `cert_pem` with `key_pem`, for PeerOptions::tls.
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(std::string_view cert_pem,
                                                                   std::string_view key_pem);

// A file in the temporary directory holding `contents`, removed with the object.
class TempFile {
  public:
    explicit TempFile(std::string_view contents, std::string_view suffix = ".pem");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it, e.g.
// SSL_CERT_FILE to make the test CA the trusted store.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace korvel::control::testing
