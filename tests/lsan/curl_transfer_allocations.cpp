// Linked into the test executables of ASan builds (see tests/CMakeLists.txt): what libcurl
// allocates while it runs a transfer is left out of LeakSanitizer's report.
//
// Debian's libcurl 7.88 can leave a connection-cache entry of its own (a hash element and its
// list node, allocated inside libcurl, with no pointer to them left) when a transfer is aborted
// while its connection is being set up: releases cancel the configuration request in flight.
// The entry is made by libcurl's connection-cache and hash functions while curl_multi_perform
// runs (curl_easy_perform runs its transfer through it). libcurl is stripped and keeps no frame
// pointers, so a leak's stack shows neither those functions' names nor, with the fast unwinder,
// the exported function above them: a suppression rule cannot tell that entry from a handle or
// a header list that we lose, whose stacks look the same (one libcurl frame). These two
// functions are therefore wrapped here, and LeakSanitizer ignores what is allocated on the
// thread while they run. Handles, header lists and our own objects are made outside a transfer
// and are still reported in full: tests/lsan/lost_curl_handles.cpp checks both.
#include <curl/curl.h>
#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>

namespace {

template <typename Function>
Function nextDefinition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    using Perform = CURLMcode (*)(CURLM*, int*);
    static const Perform libcurl = nextDefinition<Perform>("curl_multi_perform");
    if (!libcurl) return CURLM_INTERNAL_ERROR;
    __lsan::ScopedDisabler transferAllocations;
    return libcurl(multi, running);
}

extern "C" CURLcode curl_easy_perform(CURL* easy) {
    using Perform = CURLcode (*)(CURL*);
    static const Perform libcurl = nextDefinition<Perform>("curl_easy_perform");
    if (!libcurl) return CURLE_FAILED_INIT;
    __lsan::ScopedDisabler transferAllocations;
    return libcurl(easy);
}
