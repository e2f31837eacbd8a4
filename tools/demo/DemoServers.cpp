#include "DemoServers.h"

#include <utility>

namespace kestro_demo {

namespace {

// Set during static initialisation, so every time is measured from program start on a clock that
// never jumps.
const auto kStart = std::chrono::steady_clock::now();

/// Starts `server` on an ephemeral port of 127.0.0.1 in `thread`; -1 when no port.
int listenInThread(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return -1;
    thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the loop runs would be lost, and the join would wait for ever.
    for (int i = 0; i < 400 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port;
}

void stopServer(httplib::Server& server, std::thread& thread) {
    server.stop();
    // The joinable check lets an explicit stop be followed by the destructor's stop.
    if (thread.joinable()) thread.join();
}

} // namespace

double secondsSinceStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
}

bool isSendTimeParameter(const std::string& name) { return name == "rnd" || name == "vtoff" || name == "st"; }

std::string ReceivedPing::param(const std::string& name) const {
    auto it = params.find(name);
    // An absent parameter and an empty one both give an empty string.
    return it == params.end() ? std::string() : it->second;
}

// --- configuration server -------------------------------------------------------------------

ConfigServer::ConfigServer(std::string document, RequestObserver observer)
    : document_(std::move(document)), observer_(std::move(observer)) {
    server_.Get(R"(/conf/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        // Atomic because the handler runs on the server's threads while requests() is read
        // elsewhere.
        ++requests_;
        if (observer_) observer_(secondsSinceStart(), request.path);
        response.set_content(document_, "application/json");
    });
}

ConfigServer::~ConfigServer() { stop(); }

int ConfigServer::start() { return listenInThread(server_, thread_); }

void ConfigServer::stop() { stopServer(server_, thread_); }

// --- collector ------------------------------------------------------------------------------------

Collector::Collector(PingObserver observer) : observer_(std::move(observer)) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    // One handler for every path and both methods, so no request gets httplib's not-found answer.
    server_.Get(R"(.*)", handler);
    server_.Post(R"(.*)", handler);
}

Collector::~Collector() { stop(); }

int Collector::start() { return listenInThread(server_, thread_); }

void Collector::stop() { stopServer(server_, thread_); }

std::vector<ReceivedPing> Collector::pings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the caller gets a snapshot that later pings don't change.
    return pings_;
}

std::string Collector::refusalReason(const std::string& rawRequest) {
    // What a template left unexpanded, or a send time the uploader never filled in, is no
    // measurement a collection host could use.
    if (rawRequest.find("DEFAULTSENDTIME") != std::string::npos) return "send time not filled in";
    if (rawRequest.find("|!") != std::string::npos || rawRequest.find("!|") != std::string::npos) {
        return "unexpanded template";
    }
    return {};
}

void Collector::handle(const httplib::Request& request, httplib::Response& response) {
    ReceivedPing ping;
    ping.at = secondsSinceStart();
    ping.method = request.method;
    ping.path = request.path;
    if (request.method == "POST") {
        // A POST's parameters come from its form body only.
        httplib::detail::parse_query_text(request.body, ping.params);
    } else {
        ping.params = request.params;
    }
    ping.bytes = request.target.size() + request.body.size();
    // Target and body are searched together, so a marker in either refuses the ping.
    ping.refusal = refusalReason(request.target + "?" + request.body);
    ping.status = ping.refusal.empty() ? 200 : 400;

    // The parameters come sorted by name, so equal pings give equal texts.
    ping.normalized = request.method + " " + request.path + "?";
    for (const auto& [name, value] : ping.params) {
        // Dropping the send-time parameters lets a stored ping, sent again with a new rnd, vtoff
        // and st, give the same text as its first sending.
        if (!isSendTimeParameter(name)) ping.normalized += name + "=" + value + "&";
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Post-increment: the first acceptance reads 0, not a duplicate; the second reads 1.
        // Refused pings never enter accepted_.
        if (ping.refusal.empty()) ping.duplicate = accepted_[ping.normalized]++ > 0;
        ping.whileOffline = offline_.load();
        pings_.push_back(ping);
    }
    // Called outside the lock, so the observer may call pings() without deadlocking on the
    // non-recursive mutex.
    if (observer_) observer_(ping);

    response.status = ping.status;
    // The body is the refusal reason, empty for an accepted ping.
    response.set_content(ping.refusal, "text/plain");
}

} // namespace kestro_demo
