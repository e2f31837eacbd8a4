# Runs lost_curl_handles under LeakSanitizer with the options and the transfer wrapper the test
# executables get, and checks that the report names every handle and list the program lost, at
# full size, and nothing that libcurl allocated inside the aborted transfer.
# -DPROGRAM=<lost_curl_handles> -DLSAN_OPTIONS=<options>
# Stacks unwound in full (cheap for this small program) show libcurl's exported functions, so
# that the report can be read by name.
set(ENV{LSAN_OPTIONS} "${LSAN_OPTIONS}:fast_unwind_on_malloc=0")
# Only leak checking is asked for here; the report ends the process either way.
set(ENV{ASAN_OPTIONS} "detect_leaks=1")
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")

function(expect pattern what)
  if(NOT report MATCHES "${pattern}")
    message(FATAL_ERROR "LeakSanitizer's report lacks ${what} (pattern: ${pattern}); exit ${result}:\n${report}")
  endif()
endfunction()

expect("handles lost" "the program's own end (it did not run to its end)")
expect("ERROR: LeakSanitizer: detected memory leaks" "a leak report")
# An easy handle is a 5,360-byte allocation of curl_easy_init (libcurl 7.88).
string(REGEX MATCHALL "leak of 5360 byte\\(s\\) in 1 object\\(s\\) allocated from:\n[^\n]*\n[^\n]*\n[^\n]*curl_easy_init"
       handles "${report}")
list(LENGTH handles handle_count)
# The lost handle, the holder's handle and the multi's easy handle.
if(handle_count LESS 3)
  message(FATAL_ERROR "LeakSanitizer reported ${handle_count} of the 3 lost easy handles:\n${report}")
endif()
expect("Direct leak of 5360 byte\\(s\\)" "the lost easy handle as a direct leak")
expect("leak of [0-9]+ byte\\(s\\) in 1 object\\(s\\) allocated from:\n[^\n]*\n[^\n]*curl_slist_append" "the lost header list")
expect("Direct leak of 8 byte\\(s\\)[^\n]*\n[^\n]*operator new[^\n]*\n[^\n]*loseHolderOfEasyHandle" "the lost holder of an easy handle")
# The multi handle: made by libcurl straight from curl_multi_init (no frame of its own there).
expect("allocated from:\n[^\n]*\n[^\n]*libcurl[^\n]*\n[^\n]*in (curl_multi_init|loseMultiAfterAbortedSetUp)" "the lost multi handle")
# What the aborted transfer allocated inside libcurl is left out.
if(report MATCHES "curl_multi_perform")
  message(FATAL_ERROR "LeakSanitizer reported what libcurl allocated during the transfer:\n${report}")
endif()
message(STATUS "LeakSanitizer reported the lost handles:\n${report}")
