/*
 * Runs a cpp-httplib HTTP or HTTPS server on a loopback port on its own thread. Each request is
 * recorded and answered by a per-path or default handler chosen under one mutex. That mutex and
 * its condition variable also carry every wait tests rely on: waiting for a count of requests,
 * delayed and hanging answers, releases, and stop. An answer can drop its connection by finding
 * the server's socket among the process's open descriptors, or stream a generated body of any size
 * without holding it in memory. The HTTPS variant writes a fresh self-signed certificate and key
 * into a temporary directory and removes them when destroyed.
 */
#include "LocalHttpServer.h"

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace {

// Folds only A to Z, so name comparison never depends on the locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void ignoreSigpipeOnce() {
    static std::once_flag once;
    // Writing to a socket the client has already closed would otherwise raise SIGPIPE and end the
    // test process. Ignored, the write fails with an error instead. The setting is process-wide
    // and is never restored.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int localPortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // Descriptors that are not sockets, or not IPv4, return -1 and so never match a port.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return -1;
    return ntohs(addr.sin_port);
}

int peerPortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return -1;
    return ntohs(addr.sin_port);
}

// The server's accepted sockets: local port = the server's, connected to a peer (the
// listening socket has none). `peerPort` < 0 matches every peer.
std::vector<int> serverConnectionSockets(int serverPort, int peerPort) {
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return found;
    const int dirFd = dirfd(dir);
    // Each entry of /proc/self/fd names an open descriptor. Entries that are not decimal numbers,
    // such as "." and "..", are skipped, as is the directory's own descriptor.
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirFd) continue;
        if (localPortOf(static_cast<int>(fd)) != serverPort) continue;
        const int peer = peerPortOf(static_cast<int>(fd));
        // A listening socket has no peer, so getpeername fails and the socket is skipped. Client
        // sockets in the same process have the server's port as their peer, not as their local
        // port, so they are skipped as well.
        if (peer < 0 || (peerPort >= 0 && peer != peerPort)) continue;
        found.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return found;
}

std::string tempBase() {
    const char* base = std::getenv("KESTRO_TEST_TMP");
    // KESTRO_TEST_TMP replaces the system temporary directory when it is set and non-empty.
    return base && *base ? base : std::filesystem::temp_directory_path().string();
}

} // namespace

// --- value types ------------------------------------------------------------------------

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    // Compares character by character after folding ASCII case. When one name is a prefix of the
    // other, the shorter sorts first, so "Content" comes before "content-type".
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = lowerAscii(a[i]);
        const char y = lowerAscii(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// A missing header reads as an empty string. hasHeader tells it apart from a header that was sent
// empty.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const { return headers.count(name) > 0; }

std::string RecordedRequest::queryParameter(const std::string& name) const {
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
}

bool RecordedRequest::hasQueryParameter(const std::string& name) const { return parameters.count(name) > 0; }

// Each factory sets only its own fields and keeps ServerResponse's defaults for everything else.
ServerResponse ServerResponse::ok(std::string body, std::string contentType) {
    ServerResponse r;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

ServerResponse ServerResponse::withStatus(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::redirect(std::string location, int status) {
    ServerResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

ServerResponse ServerResponse::hanging() {
    ServerResponse r;
    r.hang = true;
    return r;
}

ServerResponse ServerResponse::dropped() {
    ServerResponse r;
    r.dropConnection = true;
    return r;
}

// The body is not built here. Only its size, head, fill and tail are kept, and sendGenerated
// produces the bytes as they are sent.
ServerResponse ServerResponse::large(size_t bytes, std::string head, char fill, std::string tail, std::string contentType) {
    ServerResponse r;
    r.generated = GeneratedBody{bytes, std::move(head), fill, std::move(tail)};
    r.contentType = std::move(contentType);
    return r;
}

// --- the server -------------------------------------------------------------------------

struct LocalHttpServer::Impl {
    // Either an httplib::Server or, for TLS, an httplib::SSLServer.
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    // Size of the thread pool that serves requests. Each delayed or hanging answer holds one
    // worker, so this also bounds how many answers can wait at once.
    int workerThreads = 16;
    // Stays -1 until the bind succeeds.
    int port = -1;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;   // new request, release, stop
    std::vector<RecordedRequest> received;
    std::map<std::string, Handler> handlers;
    Handler defaultHandler;
    // Read by tests without the mutex. The first counts bytes written for generated bodies; the
    // second counts generated bodies whose provider the library has released.
    std::atomic<size_t> generatedSent{0};
    std::atomic<size_t> generatedEnded{0};
    // Incremented by releaseHanging. A hanging answer waits until this differs from the value it
    // saw when it began hanging, so a release frees only the answers already hanging.
    uint64_t releaseGeneration = 0;
    size_t hanging = 0;
    // stopping ends every delay and hang. stopped makes stop() run only once.
    bool stopping = false;
    bool stopped = false;

    void start();
    void stop();
    void handle(const httplib::Request& req, httplib::Response& res, const std::string& body);
    void dropConnection(int remotePort);
    void sendGenerated(httplib::Response& res, const ServerResponse::GeneratedBody& body, const std::string& contentType);
};

void LocalHttpServer::Impl::sendGenerated(httplib::Response& res, const ServerResponse::GeneratedBody& body,
                                          const std::string& contentType) {
    // The description is copied into a shared pointer because the provider lambdas outlive this
    // call and are stored and copied by the library.
    auto shared = std::make_shared<ServerResponse::GeneratedBody>(body);
    auto provide = [this, shared](size_t offset, size_t length, httplib::DataSink& sink) {
        const ServerResponse::GeneratedBody& b = *shared;
        // Each call sends at most 64 KiB and never goes past bytes. For example, with bytes =
        // 100000 and offset = 65536, n = min(65536, 34464, 65536) = 34464; the next call, at
        // offset 100000, gets n = 0 and ends the body.
        const size_t n = std::min<size_t>(std::min(length, b.bytes - std::min(offset, b.bytes)), 64 * 1024);
        if (n == 0) {
            sink.done();
            return true;
        }
        const size_t end = offset + n;
        // One buffer per server thread: a body of gigabytes allocates (and frees) nothing per
        // chunk, so that a test can compare the process's peak memory with what it serves.
        thread_local std::string chunk;
        chunk.assign(n, b.fill);
        // The head overlays the first head.size() bytes and the tail the last tail.size() bytes.
        // With bytes = 10, head "AB", tail "YZ" and fill '.', the body is AB......YZ. The tail is
        // written last, so it wins where the two overlap.
        for (size_t at = offset; at < std::min(end, b.head.size()); ++at) chunk[at - offset] = b.head[at];
        const size_t tailFrom = b.bytes - std::min(b.bytes, b.tail.size());
        for (size_t at = std::max(offset, tailFrom); at < end; ++at) chunk[at - offset] = b.tail[at - tailFrom];
        // A failed write means the client is gone, and returning false ends the response.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        generatedSent += chunk.size();
        return true;
    };
    // Counted whether or not the body was sent completely.
    auto ended = [this](bool) { ++generatedEnded; };
    if (body.chunked) {
        // In chunked mode there is no declared length, so provide is asked for 64 KiB from each
        // offset until it calls done. In the other mode, bytes is declared as the content length.
        res.set_chunked_content_provider(
            contentType.c_str(),
            [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, 64 * 1024, sink); }, ended);
    } else {
        res.set_content_provider(body.bytes, contentType.c_str(), provide, ended);
    }
}

void LocalHttpServer::Impl::start() {
    ignoreSigpipeOnce();
    if (!server || !server->is_valid()) throw std::runtime_error("LocalHttpServer: cannot create the server");
    // Replaces the library's default task queue with a pool of workerThreads threads.
    server->new_task_queue = [threads = workerThreads] { return new httplib::ThreadPool(threads); };
    // Idle kept-alive connections close after 2 seconds and stalled reads after 5, so a silent
    // client cannot hold a worker for long.
    server->set_keep_alive_timeout(2);
    server->set_read_timeout(5, 0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, req.body); };
    // Bodies are read here so that no form size limit of the server applies.
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, size_t length) {
            body.append(data, length);
            return true;
        });
        handle(req, res, body);
    };
    // ".*" matches every path, so every request with these methods reaches handle, which looks up
    // the exact path itself.
    server->Get(".*", handler);
    server->Post(".*", withBody);
    server->Put(".*", withBody);
    server->Delete(".*", withBody);
    server->Patch(".*", withBody);
    server->Options(".*", handler);
    // The system picks the port. The bind happens before the listener thread starts, so port() is
    // valid as soon as the constructor returns.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("LocalHttpServer: cannot bind to 127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 seconds until the listener runs. If it never does, start returns anyway.
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LocalHttpServer::Impl::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return;
        stopped = true;
        stopping = true;
    }
    // Wakes delayed and hanging handlers before the server stops, so the workers they hold can
    // finish.
    changed.notify_all();
    if (server) {
        server->stop();
        // Workers waiting on an idle kept-alive connection would otherwise sit out the
        // keep-alive time-out; a closed read side ends their wait at once.
        for (int fd : serverConnectionSockets(port, -1)) shutdown(fd, SHUT_RDWR);
    }
    if (thread.joinable()) thread.join();
}

void LocalHttpServer::Impl::dropConnection(int remotePort) {
    // The socket stays open in the server's books; it now points at /dev/null, so the
    // server's answer goes nowhere while the client sees the connection reset.
    for (int fd : serverConnectionSockets(port, remotePort)) {
        // A zero linger time-out makes the close abortive, so a reset is sent instead of an
        // orderly end.
        linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) {
            // Without /dev/null, shutting down both directions is the fallback, and the client
            // sees an orderly close rather than a reset.
            shutdown(fd, SHUT_RDWR);
            continue;
        }
        // dup2 closes the socket at this descriptor number and puts /dev/null there, so the
        // library's later writes and its close act on that instead.
        dup2(devnull, fd);
        close(devnull);
    }
}

void LocalHttpServer::Impl::handle(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    const auto mark = record.target.find('?');
    // query keeps the raw text after the first '?', undecoded. parameters holds the library's
    // parsed pairs.
    if (mark != std::string::npos) record.query = record.target.substr(mark + 1);
    for (const auto& [name, value] : req.headers) record.headers.emplace(name, value);
    for (const auto& [name, value] : req.params) record.parameters.emplace(name, value);
    record.body = body;
    record.remotePort = req.remote_port;
    record.arrival = std::chrono::steady_clock::now();
    record.arrivalWallSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    Handler chosen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The request is recorded before its answer is made, so waits for requests return even
        // while the answer is delayed or hanging. The handler is copied out so that it runs
        // without the mutex held.
        received.push_back(record);
        auto it = handlers.find(record.path);
        chosen = it != handlers.end() ? it->second : defaultHandler;
    }
    changed.notify_all();

    ServerResponse answer;
    try {
        // With no handler, the answer keeps ServerResponse's defaults. A handler that throws
        // produces a 500.
        if (chosen) answer = chosen(record);
    } catch (...) {
        answer = ServerResponse::withStatus(500, "handler failed");
    }

    if (answer.delaySeconds > 0) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for the delay or until stop, whichever comes first.
        changed.wait_for(lock, std::chrono::duration<double>(answer.delaySeconds), [&] { return stopping; });
    }
    if (answer.hang) {
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t generation = releaseGeneration;
        ++hanging;
        // Wakes waiters, so a test can see hangingCount rise.
        changed.notify_all();
        changed.wait(lock, [&] { return stopping || releaseGeneration != generation; });
        --hanging;
    }
    if (answer.dropConnection) {
        dropConnection(req.remote_port);
        // This status goes to /dev/null. The client sees only the reset.
        res.status = 500;
        return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
    if (answer.generated) {
        sendGenerated(res, *answer.generated, answer.contentType);
    } else {
        res.set_content(answer.body, answer.contentType.c_str());
    }
}

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {
    // start() throws if the server is invalid or cannot bind, so a constructed object always has a
    // port.
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

LocalHttpServer::LocalHttpServer(int workerThreads) : impl_(std::make_unique<Impl>()) {
    impl_->workerThreads = workerThreads;
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

LocalHttpServer::LocalHttpServer(const TlsFiles& tls, int workerThreads) : impl_(std::make_unique<Impl>()) {
    impl_->workerThreads = workerThreads;
    impl_->tls = true;
    // SSLServer loads the certificate and key from these files. If that fails, the server is
    // invalid and start() throws.
    impl_->server = std::make_unique<httplib::SSLServer>(tls.certificatePath.c_str(), tls.privateKeyPath.c_str());
    impl_->start();
}

// Stops before impl_ is destroyed, so the listener thread and the workers never outlive the state
// they use.
LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::stop() { impl_->stop(); }

int LocalHttpServer::port() const { return impl_->port; }

std::string LocalHttpServer::baseURL() const { return std::string(impl_->tls ? "https://" : "http://") + hostAndPort(); }

std::string LocalHttpServer::hostAndPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string LocalHttpServer::url(const std::string& pathAndQuery) const { return baseURL() + pathAndQuery; }

void LocalHttpServer::setResponse(const std::string& path, ServerResponse response) {
    // The response is copied into the handler and returned as a fresh copy for each request.
    setHandler(path, [response](const RecordedRequest&) { return response; });
}

void LocalHttpServer::setDefaultResponse(ServerResponse response) {
    setDefaultHandler([response](const RecordedRequest&) { return response; });
}

void LocalHttpServer::setHandler(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

void LocalHttpServer::setDefaultHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->defaultHandler = std::move(handler);
}

void LocalHttpServer::clearResponses() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Later requests get a default-constructed response.
    impl_->handlers.clear();
    impl_->defaultHandler = nullptr;
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

std::vector<RecordedRequest> LocalHttpServer::requestsForPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->received) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

size_t LocalHttpServer::generatedBytesSent() const { return impl_->generatedSent.load(); }

size_t LocalHttpServer::generatedBodiesEnded() const { return impl_->generatedEnded.load(); }

size_t LocalHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received.size();
}

std::optional<RecordedRequest> LocalHttpServer::lastRequest() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->received.empty()) return std::nullopt;
    return impl_->received.back();
}

void LocalHttpServer::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->received.clear();
}

bool LocalHttpServer::waitForRequests(size_t count, double seconds) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Counts every request since the last clearRequests. Each recorded request wakes the wait. The
    // result is false if the time-out comes first.
    return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return impl_->received.size() >= count; });
}

bool LocalHttpServer::waitForRequestsToPath(const std::string& path, size_t count, double seconds) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        size_t n = 0;
        for (const auto& r : impl_->received) n += r.path == path ? 1 : 0;
        return n >= count;
    });
}

void LocalHttpServer::releaseHanging() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Frees every answer that is hanging now. Answers that begin hanging after this wait for
        // the next release.
        ++impl_->releaseGeneration;
    }
    impl_->changed.notify_all();
}

size_t LocalHttpServer::hangingCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->hanging;
}

// --- TLS ----------------------------------------------------------------------------------

LocalHttpsServer::LocalHttpsServer() : LocalHttpsServer(makeSelfSignedCertificate(), 16) {}

// Each server gets its own newly made certificate and key files.
LocalHttpsServer::LocalHttpsServer(int workerThreads) : LocalHttpsServer(makeSelfSignedCertificate(), workerThreads) {}

LocalHttpsServer::LocalHttpsServer(const TlsFiles& files, int workerThreads)
    : LocalHttpServer(files, workerThreads), files_(files) {}

LocalHttpsServer::~LocalHttpsServer() {
    // Stops the server before deleting the directory that holds the certificate file.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(files_.certificatePath).parent_path(), ec);
}

LocalHttpServer::TlsFiles LocalHttpsServer::makeSelfSignedCertificate() {
    static std::atomic<int> counter{0};
    // The process id and a counter keep apart the directories of parallel processes and of several
    // servers in one process.
    const std::string dir = tempBase() + "/kestro-tls-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::filesystem::create_directories(dir);
    TlsFiles files{dir + "/server-cert.pem", dir + "/server-key.pem"};

    // A P-256 elliptic-curve key, which also signs its own certificate.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) throw std::runtime_error("LocalHttpsServer: cannot make a key");

    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the serial positive when it is read as a two's-complement
    // integer.
    serial[0] &= 0x7f;   // positive
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
    BN_free(serialNumber);

    // The value 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    // Valid from one hour ago, so a clock running a little behind still accepts it, until seven
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestro tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer is the subject, so the certificate is self-signed.
    X509_set_issuer_name(cert.get(), name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("LocalHttpsServer: bad certificate extension");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("LocalHttpsServer: cannot sign");

    FILE* out = std::fopen(files.certificatePath.c_str(), "w");
    if (!out) throw std::runtime_error("LocalHttpsServer: cannot write the certificate");
    PEM_write_X509(out, cert.get());
    std::fclose(out);
    out = std::fopen(files.privateKeyPath.c_str(), "w");
    if (!out) throw std::runtime_error("LocalHttpsServer: cannot write the key");
    // Written with no cipher, so the server loads the key without a pass phrase.
    PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    return files;
}

} // namespace quorvel::testing
