/*
 * Builds a throwaway PKI with OpenSSL for the TLS tests and hands it to them. A fresh P-256 key
 * and a v3 certificate are made for a CA and for each server case, and every result comes back as
 * PEM text. `trusted_test_certificates` makes them once per process and points SSL_CERT_FILE at a
 * temporary copy of the CA. `TempFile` and `ScopedEnvironment` undo their change when destroyed.
 * Every OpenSSL failure becomes a std::runtime_error through `check`.
 */
#include "support/tls_certificates.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvel::control::testing {

namespace {

// Session tasks run on the runtime's detached threads and may still be in TLS code when a
// test process exits; OpenSSL's own exit-time cleanup would free its state under them.
const bool openssl_keeps_its_state_at_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Lets a unique_ptr release an OpenSSL object with that object's own free function, passed as a
// template argument, so each alias below needs no deleter of its own.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// OpenSSL reports failure through return values, so each call's result is checked here and `what`
// names the step in the thrown message.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context gets both the issuer and the subject, so the extension string is read against the
// right pair; for a self-signed certificate both are the same certificate.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

// Offsets in seconds from the moment of signing, as `X509_gmtime_adj` takes them.
constexpr long hour = 3600;
constexpr long day = 24 * hour;
constexpr const char* loopback_names = "DNS:localhost,IP:127.0.0.1,IP:::1";

// What a certificate states: its names, whether it may sign others, and its validity
// in seconds from now.
struct Terms {
    const char* common_name;
    const char* alternative_names = nullptr;
    bool is_ca = false;
    // Starts an hour in the past so the certificate is already valid when it is made; it lasts
    // seven days.
    long valid_from = -hour;
    long valid_until = 7 * day;
};

// Signed by `issuer_key` as `issuer`, or self-signed when there is no issuer.
Certificate make_certificate(EVP_PKEY* key, const Terms& terms, X509* issuer,
                             EVP_PKEY* issuer_key) {
    // Shared by every certificate made in the process. The first `make_test_certificates` call
    // gives serial 1 to the CA and 2 to 5 to the four server certificates, in the order they are
    // made.
    static std::atomic<long> serial{1};
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    check(X509_set_version(cert, X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(cert), terms.valid_from) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), terms.valid_until) != nullptr, "not after");
    check(X509_set_pubkey(cert, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(terms.common_name), -1,
                                     -1, 0) == 1,
          "subject");
    // With no issuer, the certificate names itself as issuer and is signed with its own key below.
    X509* signer = issuer ? issuer : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
    // A CA may only sign certificates and CRLs. A server certificate may only sign handshakes for
    // server authentication, and it carries the host names that clients check.
    if (terms.is_ca) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, terms.alternative_names);
    }
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, so any positive value is success.
    check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return certificate;
}

// Copies out whatever the memory BIO holds, before the BIO is freed.
std::string read_bio(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "write certificate");
    return read_bio(bio.get());
}

// Written unencrypted, since the null cipher and passphrase arguments ask for no protection.
std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
    return read_bio(bio.get());
}

// A server certificate and its key, signed by the CA or, without one, by itself.
std::pair<std::string, std::string> make_server(const Terms& terms, X509* ca, EVP_PKEY* ca_key) {
    auto key = make_key();
    auto certificate = make_certificate(key.get(), terms, ca, ca_key);
    return {certificate_pem(certificate.get()), key_pem(key.get())};
}

}  // namespace

// The CA is made first, because three of the server certificates need its certificate and key. The
// expired one was valid from two days ago until one day ago.
TestCertificates make_test_certificates() {
    auto ca_key = make_key();
    auto ca = make_certificate(ca_key.get(), {"korvel test CA", nullptr, true}, nullptr, nullptr);
    TestCertificates made;
    made.ca_pem = certificate_pem(ca.get());
    std::tie(made.server_cert_pem, made.server_key_pem) =
        make_server({"localhost", loopback_names}, ca.get(), ca_key.get());
    std::tie(made.self_signed_cert_pem, made.self_signed_key_pem) =
        make_server({"localhost", loopback_names}, nullptr, nullptr);
    std::tie(made.other_host_cert_pem, made.other_host_key_pem) =
        make_server({"elsewhere.example", "DNS:elsewhere.example"}, ca.get(), ca_key.get());
    std::tie(made.expired_cert_pem, made.expired_key_pem) =
        make_server({"localhost", loopback_names, false, -2 * day, -day}, ca.get(), ca_key.get());
    return made;
}

const TestCertificates& trusted_test_certificates() {
    // Members are built in declaration order: the certificates, then a file holding the CA, then
    // SSL_CERT_FILE pointing at that file. At exit they are torn down in reverse, so the variable
    // is restored before the file goes.
    struct Trusted {
        TestCertificates certificates = make_test_certificates();
        TempFile ca_file{certificates.ca_pem};
        ScopedEnvironment store{"SSL_CERT_FILE", ca_file.path().string()};
    };
    // A function-local static, so the certificates are made once even when threads call this
    // together.
    static const Trusted trusted;
    return trusted.certificates;
}

std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(std::string_view cert_pem,
                                                                   std::string_view key_pem) {
    namespace ssl = boost::asio::ssl;
    // Boost.Asio's throwing overloads are used, so bad PEM throws instead of giving a half-set-up
    // context.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()));
    context->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()),
                             ssl::context::pem);
    return context;
}

TempFile::TempFile(std::string_view contents, std::string_view suffix) {
    static std::atomic<unsigned> sequence{0};
    // The process id and a per-process counter keep names apart, both between test processes
    // running at once and within one process, e.g. "korvel-test-4242-0.pem".
    path_ = std::filesystem::temp_directory_path() /
            ("korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++) +
             std::string(suffix));
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path_.string());
}

TempFile::~TempFile() {
    std::error_code ignored;
    // The error_code overload never throws, so a file that is already gone doesn't fail the
    // destructor.
    std::filesystem::remove(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)) {
    // Copied into a std::string before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

// Puts back the earlier value, or removes the variable if it had none.
ScopedEnvironment::~ScopedEnvironment() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace korvel::control::testing
