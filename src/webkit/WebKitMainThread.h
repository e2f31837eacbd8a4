#pragma once
// The pieces of the WebKitGTK adapter that touch JavaScriptCore values and the GTK main thread.
#include "quorvel/QuorvelPlatform.h"

#include <functional>
#include <string>

typedef struct _JSCValue JSCValue;

namespace quorvel::webkit {

/// Runs `work` on the GTK main thread (the default main context's owner): at once when
/// already there, else from its main loop. Nothing `work` throws leaves.
void onMainThread(std::function<void()> work);

/// What a script's caller is told: the result, or why there is none.
using Completion = std::function<void(const Value& result, const std::string& error)>;
/// Calls `completion` (may be empty) from a GLib callback: nothing it throws leaves.
void complete(const Completion& completion, const Value& result, const std::string& error);

/// A JavaScript text whole, with its length: a NUL does not end it, and a lone surrogate
/// (which has no UTF-8 form) becomes U+FFFD instead of cutting the text there.
std::string textOf(JSCValue* value);

/// A JavaScript value as the library's value: texts (whole), numbers, booleans and null as
/// they are, objects and arrays through their JSON text; undefined and anything without JSON
/// is null.
Value valueOf(JSCValue* value);

} // namespace quorvel::webkit
