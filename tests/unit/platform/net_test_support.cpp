/*
 * Support code for network tests: it drives coroutines on an io_context, serves loopback
 * connections and makes certificates. Nothing here starts a thread, so servers, spawned bodies and
 * timers advance only while something runs the context, usually run_coroutine. A test typically
 * starts a TestServer, whose handler uses read_request and write_all on each socket, and runs its
 * client body on the same context. For TLS, TestPki signs server certificates with its own
 * authority, and trust() makes that authority the process default until the object is destroyed.
 */
#include "net_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace quorvel::testing {

using namespace std::chrono_literals;

void run_coroutine(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    // A context that ran out of work earlier stays stopped, and running it would return at once
    // without this restart.
    io.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
        // Short slices let the loop look at the deadline again even when no handler becomes ready.
        io.run_one_for(50ms);
        if (io.stopped()) io.restart();
    }
    // The timeout is tested first, since without completion there is no result to rethrow.
    if (!done) throw std::runtime_error("test coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
}

// The completion handler holds a reference to the state, so the signal and its slot stay alive
// until the body ends even if the caller drops the returned pointer. Errors are stored, not
// thrown, so the caller has to look at them.
std::shared_ptr<Spawned> spawn(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    auto state = std::make_shared<Spawned>();
    asio::co_spawn(io, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                       state->error = e;
                       state->done = true;
                   }));
    return state;
}

// The predicate is tested before the deadline, so a condition that already holds gives true even
// with a limit of zero. Between tests the coroutine sleeps 5 ms, which lets other work on the loop
// make the condition true.
asio::awaitable<bool> wait_until(std::function<bool()> pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        co_await sleep_ms(5);
    }
    co_return true;
}

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

// ------------------------------------------------------------------ server

TestServer::TestServer(asio::io_context& io, Handler handler, int backlog)
    : io_(io), acceptor_(std::make_shared<tcp::acceptor>(io)), accepted_(std::make_shared<int>(0)) {
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read back after binding.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    // Listening starts in the constructor, so a client may connect before the accept loop has run;
    // the connection waits in the backlog.
    acceptor_->listen(backlog);
    port_ = acceptor_->local_endpoint().port();
    // The handler, acceptor and counter are shared with the accept loop, which never touches the
    // TestServer itself. The object can therefore go away while the loop is still waiting to
    // finish, but the io_context must outlive both.
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    auto acceptor = acceptor_;
    auto accepted = accepted_;
    asio::co_spawn(
        io,
        [acceptor, shared_handler, accepted, &io]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                // Closing the acceptor in stop() completes the pending accept with an error, which
                // ends the loop here. Any other accept error ends it too.
                if (ec) co_return;
                ++*accepted;
                // Each connection gets its own coroutine, so a slow handler does not hold up later
                // clients. Being detached, an exception from the handler is dropped and does not
                // reach the test.
                asio::co_spawn(
                    io,
                    [shared_handler, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                        co_await (*shared_handler)(std::move(s));
                    },
                    asio::detached);
            }
        },
        asio::detached);
}

TestServer::~TestServer() { stop(); }

// Only accepting ends; sockets already handed to a handler stay open. The error code overload
// keeps a second call quiet, which matters because the destructor calls this again.
void TestServer::stop() {
    boost::system::error_code ec;
    acceptor_->close(ec);
}

// The path is appended as given, so it must bring its own leading slash.
std::string TestServer::url(const std::string& path, const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

std::string RawRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The lengths are compared first because std::equal reads as many characters from name as
        // key has. The first matching header wins, and a missing header looks the same as an empty
        // one.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return {};
}

// The buffer belongs to the caller and must be passed again for the next request on the same
// socket, since a read may bring in bytes beyond the current one. If no full head arrives, the
// result is empty.
asio::awaitable<RawRequest> read_request(tcp::socket& socket, std::string& buffer) {
    RawRequest request;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return request;
    // n counts up to and including the blank line; whatever follows stays in the buffer as the
    // start of the body.
    request.head = buffer.substr(0, n);
    buffer.erase(0, n);
    std::size_t pos = request.head.find("\r\n");
    std::string line = request.head.substr(0, pos);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target is the 2 characters from position 4.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    pos += 2;
    while (pos < request.head.size()) {
        auto end = request.head.find("\r\n", pos);
        // A line end right at pos is the blank line that closes the head.
        if (end == pos) break;
        std::string field = request.head.substr(pos, end - pos);
        auto colon = field.find(':');
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(field.substr(0, colon), value);
        pos = end + 2;
    }
    std::string length = request.header("Content-Length");
    if (!length.empty()) {
        std::size_t want = std::stoul(length);
        // Part of the body may have come with the head: with 10 bytes declared and 4 buffered,
        // only 6 more are read. If the peer closes before that, the request is returned with its
        // headers but an empty body.
        if (buffer.size() < want) {
            auto [ec2, m] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                      asio::transfer_exactly(want - buffer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec2) co_return request;
        }
        request.body = buffer.substr(0, want);
        buffer.erase(0, want);
    }
    co_return request;
}

// The result is discarded, so a peer that hangs up early does not throw into the handler, and the
// caller is not told of it.
asio::awaitable<void> write_all(tcp::socket& socket, const std::string& data) {
    co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> wait_for_eof(tcp::socket& socket, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // One timer serves the whole loop, so the limit covers the total wait and incoming data does
    // not extend it.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    char buf[4096];
    for (;;) {
        // Whichever operation finishes first cancels the other; index 1 means the timer won.
        // Received bytes are thrown away, and any read error, a reset included, counts as closed.
        auto result = co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 1) co_return false;
        auto [ec, n] = std::get<0>(result);
        if (ec) co_return true;
    }
}

// ------------------------------------------------------------------ PKI

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

// The context names issuer and subject for extensions that refer to them. X509_add_ext stores a
// copy, so the local extension is freed here; -1 appends it after the existing ones.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: it takes its own subject as issuer and is
// signed with its own key. The validity bounds are seconds relative to now, so a negative
// valid_until gives an expired certificate.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& san, long serial, long valid_from = -3600, long valid_until = 3600L * 24 * 30) {
    Cert cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_until);
    X509_set_pubkey(cert.get(), key);
    // This pointer refers into the certificate, so adding the entry changes the subject directly.
    // It has to happen before the issuer name is set, because a self-signed certificate copies it.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO and has no terminator, so it is copied by
    // length before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher and password arguments write the private key unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace

struct TestPki::Impl {
    Key ca_key;
    Cert ca_cert;
    // The authority's own certificate uses serial 1, so leaves start at 2 and each one gets a new
    // number.
    long serial = 2;
    bool trusted = false;
    // Stays empty when the variable was not set, so the destructor can tell unset from set to an
    // empty string.
    std::optional<std::string> previous;
};

TestPki::TestPki(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->ca_key = make_key();
    impl_->ca_cert = make_cert(impl_->ca_key.get(), name, nullptr, nullptr, true, "", 1);
    char path[] = "/tmp/quorvel-test-ca-XXXXXX";
    // mkstemp creates the file and overwrites the X characters in path with its real name, which
    // is kept for trust() and for removal in the destructor.
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::string pem = ca_pem();
    if (::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) throw std::runtime_error("write failed");
    ::close(fd);
    ca_file_ = path;
}

TestPki::~TestPki() {
    if (impl_->trusted) {
        if (impl_->previous) {
            ::setenv("SSL_CERT_FILE", impl_->previous->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }
    ::unlink(ca_file_.c_str());
}

std::string TestPki::ca_pem() const { return pem_of(impl_->ca_cert.get()); }

std::shared_ptr<asio::ssl::context> TestPki::server_context(const std::vector<std::string>& dns,
                                                            const std::vector<std::string>& ips, long valid_from,
                                                            long valid_until) {
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    Key key = make_key();
    Cert cert = make_cert(key.get(), dns.empty() ? "server" : dns.front(), impl_->ca_cert.get(), impl_->ca_key.get(),
                          false, san, impl_->serial++, valid_from, valid_until);
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    std::string cert_pem = pem_of(cert.get());
    std::string key_pem = pem_of(key.get());
    // The chain holds just the leaf, so a client can verify it only if it has the authority's
    // certificate from ca_pem(), ca_file() or trust().
    ctx->use_certificate_chain(asio::buffer(cert_pem));
    ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    return ctx;
}

void TestPki::trust() {
    // The old value is saved on the first call only; a second call would otherwise record this
    // object's own file as the value to restore. The variable is process-wide, so objects that
    // both call trust() should be destroyed in reverse order.
    if (!impl_->trusted) {
        const char* previous = std::getenv("SSL_CERT_FILE");
        if (previous) impl_->previous = previous;
        impl_->trusted = true;
    }
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

}  // namespace quorvel::testing
