#pragma once
// One run of kestro_fault_host as a child process: commands go to its standard input, the
// lines it prints are collected, and the test can wait for them, end it cleanly or kill it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::faultmatrix {

/// The fault hosts' configuration: one impression ping ("ypx") per content metadata, to
/// `pingUrl` (a template), sent within a second of being stored.
inline std::string impressionConfigurationDocument(const std::string& scheme, const std::string& pingUrl) {
    const nlohmann::json enable = {{"tagvar", {{"name", "zub_product"}, {"value", "ypx"}}},
                                   {"cond", {"zub_product"}},
                                   {"is", {{"type", "+"}, {"value", "ypx"}}},
                                   {"then", {{"zub_disabled", "false"}}}};
    const nlohmann::json document = {
        {"zub_globals",
         {{"zub_prefprotocol", scheme},
          {"zub_requestmethod", "GET"},
          {"zub_sendtimer", "1"},
          {"zub_pendingpingsdelay", "0"},
          {"zub_eventfilter", {{"onloadmetadata", nlohmann::json::array({enable})}}},
          {"zub_tagmap",
           {{"zub_product", {"ypx"}},
            {"zub_cadence", {"impression"}},
            {"zub_url", {pingUrl}},
            {"zub_defaults", nlohmann::json::object()}}}}},
        {"zub_tags", nlohmann::json::array({{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}}})},
    };
    return document.dump();
}

class FaultHost {
public:
    FaultHost(const std::string& executable, const std::vector<std::string>& arguments) {
        // Everything the child needs is made before the fork: between fork and exec it may
        // only make system calls (other threads may hold the allocator's locks).
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
        reader_ = std::thread([this] { readLines(); });
    }

    ~FaultHost() {
        if (running()) kill();
        if (toChild_ >= 0) ::close(toChild_);
        if (reader_.joinable()) reader_.join();
        if (fromChild_ >= 0) ::close(fromChild_);
    }

    bool started() const { return pid_ > 0; }
    /// The process id, which the host names in its user agent (see kestro_fault_host.cpp).
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (toChild_ >= 0) (void)!::write(toChild_, text.data(), text.size());
    }

    /// True once a line equal to `line` was printed (`times` such lines in all).
    bool waitForLine(const std::string& line, double seconds = 20.0, size_t times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return countLocked(line) >= times || closed_; });
        return countLocked(line) >= times;
    }
    /// The first line that starts with `prefix`, once printed; nothing after `seconds`.
    std::optional<std::string> waitForLineStartingWith(const std::string& prefix, double seconds = 20.0) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto& seen : lines_) {
                if (seen.rfind(prefix, 0) == 0) {
                    found = seen;
                    return true;
                }
            }
            return closed_;
        });
        return found;
    }
    /// The lines that start with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& seen : lines_)
            if (seen.rfind(prefix, 0) == 0) out.push_back(seen);
        return out;
    }
    size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    /// kill -9, and the exit collected.
    void kill() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGKILL);
        waitForExit(20.0);
    }

    /// The exit status once the process ended by itself (-1 on a signal or a time-out).
    int waitForExit(double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!exited_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The process may end before the reader took its last lines from the pipe: they
        // are all there once the reader saw the pipe close.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
        return exitStatus_;
    }

    bool running() { return pid_ > 0 && !exited_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    /// Sends "release" and waits for the clean exit.
    int release(double seconds = 20.0) {
        send("release");
        return waitForExit(seconds);
    }

private:
    size_t countLocked(const std::string& line) const {
        size_t n = 0;
        for (const auto& seen : lines_) n += seen == line ? 1 : 0;
        return n;
    }

    void readLines() {
        std::string pending;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(fromChild_, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

} // namespace quorvel::faultmatrix
