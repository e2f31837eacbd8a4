// Loses what a program of ours could lose to libcurl, for LeakSanitizer to find with what the
// test executables get in force (their suppressions, the transfer wrapper of
// curl_transfer_allocations.cpp): an easy handle, a header list, an object of ours that holds
// an easy handle, and a multi handle whose transfer was aborted while its connection was being
// set up. check_lost_curl_handles.cmake runs it and reads the report: what a running transfer
// allocates inside libcurl (where libcurl's own connection-cache entry comes from) is left
// out, never the handles and lists a program makes.
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct HandleHolder {
    CURL* easy;
};

// Written and then cleared, so that no pointer to what is lost stays in a register or a
// stack slot that LeakSanitizer would read as a reference.
void* volatile g_slot = nullptr;

int abortOnThirdProgressCall(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static int calls = 0;
    return ++calls > 2;
}

size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

__attribute__((noinline)) void loseEasyHandle() {
    g_slot = curl_easy_init();
    g_slot = nullptr;
}

__attribute__((noinline)) void loseHeaderList() {
    g_slot = curl_slist_append(nullptr, "X-Lost: header");
    g_slot = nullptr;
}

__attribute__((noinline)) void loseHolderOfEasyHandle() {
    g_slot = new HandleHolder{curl_easy_init()};
    g_slot = nullptr;
}

// A listener that never answers keeps the transfer in its set-up until the progress callback
// aborts it; the multi handle (with its connection state) is then lost.
__attribute__((noinline)) void loseMultiAfterAbortedSetUp(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    char url[64];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%d/", ntohs(address.sin_port));
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abortOnThirdProgressCall);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &dropBody);
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    int running = 1;
    for (int turn = 0; turn < 50 && running; ++turn) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
    }
    g_slot = multi;
    g_slot = nullptr;
}

// Overwrites the stack the functions above used.
__attribute__((noinline)) void clearStack() {
    volatile char scratch[64 * 1024];
    std::memset(const_cast<char*>(scratch), 0, sizeof scratch);
}

} // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
        std::fprintf(stderr, "no listener on 127.0.0.1\n");
        return 2;
    }
    loseEasyHandle();
    loseHeaderList();
    loseHolderOfEasyHandle();
    loseMultiAfterAbortedSetUp(listener);
    clearStack();
    close(listener);
    std::fprintf(stderr, "handles lost\n");
    return 0;   // LeakSanitizer reports at exit
}
