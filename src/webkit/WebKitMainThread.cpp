#include "WebKitMainThread.h"

#include <jsc/jsc.h>

#include <utility>

namespace quorvel::webkit {

void onMainThread(std::function<void()> work) {
    if (g_main_context_is_owner(g_main_context_default())) {
        try {
            work();
        } catch (...) {
            // Nothing may leave into the caller's GLib callback.
        }
        return;
    }
    auto* pending = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may leave a GLib callback.
            }
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void complete(const Completion& completion, const Value& result, const std::string& error) {
    if (!completion) return;
    try {
        completion(result, error);
    } catch (...) {
        // The caller's completion may not throw into GLib.
    }
}

std::string textOf(JSCValue* value) {
    // jsc_value_to_string stops at a NUL and at a lone surrogate; the bytes of the well-formed
    // text keep all of it.
    JSCValue* wellFormed = jsc_value_object_invoke_method(value, "toWellFormed", G_TYPE_NONE);
    if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);   // an engine without it
    JSCValue* source = wellFormed && jsc_value_is_string(wellFormed) ? wellFormed : value;
    GBytes* bytes = jsc_value_to_string_as_bytes(source);
    std::string text;
    if (bytes) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (data) text.assign(data, size);
        g_bytes_unref(bytes);
    }
    if (wellFormed) g_object_unref(wellFormed);
    return text;
}

Value valueOf(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    if (jsc_value_is_string(value)) return Value(textOf(value));
    // JSON text escapes NUL and lone surrogates, so it reads whole as a C string.
    char* json = jsc_value_to_json(value, 0);
    Value result = json ? Value::parse(json, nullptr, false) : Value();
    g_free(json);
    return result.is_discarded() ? Value() : result;
}

} // namespace quorvel::webkit
