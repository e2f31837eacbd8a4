#pragma once
// Real HTTP and HTTPS servers on 127.0.0.1 for the tests (configuration host, collector,
// lookup services). Each server listens on an ephemeral port in its own thread, records
// every request it receives, and answers as a test tells it: per path or by default, with
// a chosen status and body, after a delay, as a redirect, by hanging until released, or by
// dropping the connection.
//
//   LocalHttpServer server;
//   server.setResponse("/conf/app.json", ServerResponse::ok(R"({"zub_tags": []})", "application/json"));
//   server.setResponse("/slow", ServerResponse::ok("late").withDelay(2.0));
//   ... code under test requests server.url("/conf/app.json?devid=1") ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.lastRequest()->queryParameter("devid"), "1");
//
// All members are thread-safe. Delays and hangs end early when the server stops, so a test
// never waits for them at teardown. The process ignores SIGPIPE once a server exists (a
// client that gives up must not kill the test when the server answers late).
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

/// ASCII case-insensitive ordering, as HTTP header names compare.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

/// One request as the server received it.
struct RecordedRequest {
    std::string method;   // "GET", "POST", "HEAD", ...
    std::string path;     // percent-decoded, without the query
    std::string query;    // raw text after the first '?', "" when none
    std::string target;   // raw request target as sent (path and query)
    HeaderMap headers;
    std::multimap<std::string, std::string> parameters;   // decoded query parameters
    std::string body;
    int remotePort = -1;  // the client's port: equal ports mean one reused connection
    std::chrono::steady_clock::time_point arrival;   // when the request was read
    double arrivalWallSeconds = 0;                   // the same, seconds since 1970 (real time)

    /// First value of a header, "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    /// First value of a decoded query parameter, "" when absent.
    std::string queryParameter(const std::string& name) const;
    bool hasQueryParameter(const std::string& name) const;
};

/// How the server answers a request.
struct ServerResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;   // extra response headers
    double delaySeconds = 0;       // wait before answering
    bool hang = false;             // wait until releaseHanging() (or stop), then answer
    bool dropConnection = false;   // close the connection abruptly, answering nothing
    /// A body made while it is sent, which the server never holds: `head`, then `fill`
    /// repeated, then `tail`, `bytes` in all. Replaces `body`. Sent with a Content-Length, or
    /// `chunked`, which the server compresses on the way for a client that accepts gzip.
    struct GeneratedBody {
        size_t bytes = 0;
        std::string head;
        char fill = 'x';
        std::string tail;
        bool chunked = false;
    };
    std::optional<GeneratedBody> generated;

    static ServerResponse ok(std::string body = "", std::string contentType = "text/plain");
    static ServerResponse withStatus(int status, std::string body = "");
    /// "Location: <location>" with a 3xx status.
    static ServerResponse redirect(std::string location, int status = 302);
    static ServerResponse hanging();
    static ServerResponse dropped();
    /// A 200 answer with a generated body of `bytes` bytes (see GeneratedBody).
    static ServerResponse large(size_t bytes, std::string head = "", char fill = 'x', std::string tail = "",
                                std::string contentType = "text/plain");

    ServerResponse& withDelay(double seconds) { delaySeconds = seconds; return *this; }
    ServerResponse& withHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

class LocalHttpServer {
public:
    /// Starts listening at once on 127.0.0.1 with an ephemeral port.
    LocalHttpServer();
    /// The same, with `workerThreads` threads taking requests (16 by default): a server that
    /// answers hundreds of clients slowly reads a request only once a thread is free, later
    /// than it came.
    explicit LocalHttpServer(int workerThreads);
    virtual ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const;
    /// "http://127.0.0.1:<port>" ("https://..." for the TLS server), no trailing slash.
    std::string baseURL() const;
    /// "127.0.0.1:<port>".
    std::string hostAndPort() const;
    /// baseURL() + pathAndQuery (which should start with '/').
    std::string url(const std::string& pathAndQuery) const;

    // --- answers (exact path, query ignored; otherwise the default; initially 200 "") ---
    void setResponse(const std::string& path, ServerResponse response);
    void setDefaultResponse(ServerResponse response);
    /// Computes the answer per request (e.g. accept some pings, refuse others).
    using Handler = std::function<ServerResponse(const RecordedRequest&)>;
    void setHandler(const std::string& path, Handler handler);
    void setDefaultHandler(Handler handler);
    /// Forgets every per-path answer and restores the default 200 "".
    void clearResponses();

    // --- what arrived (in arrival order) ---
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsForPath(const std::string& path) const;
    size_t requestCount() const;
    std::optional<RecordedRequest> lastRequest() const;
    void clearRequests();
    /// True once at least `count` requests (in all) have arrived; false after `seconds`.
    bool waitForRequests(size_t count, double seconds = 5.0) const;
    bool waitForRequestsToPath(const std::string& path, size_t count, double seconds = 5.0) const;

    /// Bytes of generated bodies handed to the connections so far (a client that stops
    /// reading stops this count, give or take what the sockets buffer).
    size_t generatedBytesSent() const;
    /// Generated bodies whose sending ended (sent whole, or given up when the client left).
    size_t generatedBodiesEnded() const;

    // --- hanging requests ---
    /// Lets every request that hangs now go on to answer.
    void releaseHanging();
    /// Requests currently held by a hang.
    size_t hangingCount() const;

    /// Stops listening, releases delays and hangs, closes open connections. Idempotent;
    /// the destructor calls it.
    void stop();

    struct Impl;

protected:
    struct TlsFiles {
        std::string certificatePath;
        std::string privateKeyPath;
    };
    explicit LocalHttpServer(const TlsFiles& tls, int workerThreads = 16);

private:
    std::unique_ptr<Impl> impl_;
};

/// The same over TLS, with a self-signed certificate (EC P-256, valid for "127.0.0.1" and
/// "localhost") made for this server in a fresh temporary directory. Clients trust it by
/// taking `caCertificatePath()` as an extra certificate authority.
class LocalHttpsServer : public LocalHttpServer {
public:
    LocalHttpsServer();
    /// With `workerThreads` threads taking requests (see LocalHttpServer(int)).
    explicit LocalHttpsServer(int workerThreads);
    ~LocalHttpsServer() override;
    /// PEM file of the server's certificate, which is its own authority.
    const std::string& caCertificatePath() const { return files_.certificatePath; }
    const std::string& privateKeyPath() const { return files_.privateKeyPath; }

private:
    LocalHttpsServer(const TlsFiles& files, int workerThreads);
    static TlsFiles makeSelfSignedCertificate();
    TlsFiles files_;
};

} // namespace quorvel::testing
