#include "foundation/QvlUrlParser.h"

#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

#include <cstdint>

namespace quorvel {

namespace {

constexpr std::string_view kOpener = "|!";
constexpr std::string_view kCloser = "!|";

/// A stored variable as text. Configuration values may be numbers or booleans and read as
/// their usual text; null, objects and arrays carry no text value.
std::string textOf(const Value& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_number() || value.is_boolean()) return text::describe(value);
    return {};
}

char closerFor(char opener) {
    switch (opener) {
    case '{': return '}';
    case '(': return ')';
    case '[': return ']';
    case '<': return '>';
    default: return 0;
    }
}

/// Position of the closer that matches the opener at `openPos`, counting only the
/// bracket's own kind; npos when it is missing.
size_t matchingCloser(std::string_view expression, size_t openPos, char open, char close) {
    int depth = 1;
    for (size_t i = openPos + 1; i < expression.size(); ++i) {
        if (expression[i] == open) {
            ++depth;
        } else if (expression[i] == close) {
            if (depth == 1) return i;
            --depth;
        }
    }
    return std::string_view::npos;
}

} // namespace

QvlUrlParser::QvlUrlParser(const std::shared_ptr<QvlLogger>& logger, const std::shared_ptr<QvlUrlParserDelegate>& delegate)
    : logger_(logger), delegate_(delegate) {}

QvlUrlParser::QvlUrlParser(const std::weak_ptr<QvlLogger>& logger, const std::weak_ptr<QvlUrlParserDelegate>& delegate)
    : logger_(logger), delegate_(delegate) {}

void QvlUrlParser::setDictionary(Value dictionary) {
    // Taken by value: one copy of a caller's dictionary (none of a temporary), and our own
    // dictionary given back to us stays as it is.
    dictionaryVar_ = dictionary.is_object() ? std::move(dictionary) : Value::object();
}

void QvlUrlParser::addDictionary(const Value& dictionary) {
    if (!dictionary.is_object()) return;
    if (&dictionary == &dictionaryVar_) return;
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) dictionaryVar_[it.key()] = it.value();
}

void QvlUrlParser::addDictionary(Value&& dictionary) {
    if (!dictionary.is_object() || &dictionary == &dictionaryVar_) return;
    if (dictionaryVar_.empty()) {
        dictionaryVar_ = std::move(dictionary);
        return;
    }
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) dictionaryVar_[it.key()] = std::move(it.value());
}

bool QvlUrlParser::setValueForKey(const std::optional<Value>& value, const Value& key) {
    if (!value || value->is_discarded()) return false;
    if (QvlUtil::isNullOrEmpty(key)) return false;
    dictionaryVar_[key.get_ref<const std::string&>()] = *value;
    return true;
}

std::string QvlUrlParser::valueForKey(std::string_view name) {
    if (name.empty()) return {};
    const std::string key(name);
    auto it = dictionaryVar_.find(key);
    if (it != dictionaryVar_.end()) return textOf(*it);
    if (auto delegate = delegate_.lock()) return delegate->urlParserValueForMissedKey(*this, key).value_or(std::string());
    return {};
}

std::string QvlUrlParser::parseWithResultWithKey(const std::optional<std::string>& templ, bool* result,
                                                 std::optional<std::string>* key) {
    bool localResult = false;
    bool& ok = result ? *result : localResult;
    parsingErrors_.clear();
    if (key) *key = std::nullopt;
    if (!templ) {
        ok = false;
        return {};
    }
    const std::string resolved = resolveAlternatives(*templ);
    ok = true;

    std::string output;
    size_t pos = 0;
    for (;;) {
        const size_t open = resolved.find(kOpener, pos);
        if (open == std::string::npos) {
            output.append(resolved, pos, std::string::npos);
            return output;
        }
        output.append(resolved, pos, open - pos);
        const size_t exprStart = open + kOpener.size();
        const size_t close = resolved.find(kCloser, exprStart);
        // An unterminated expression would leak template syntax into a URL: drop it all.
        if (close == std::string::npos) return {};
        const std::string expression = text::toLowerAscii(std::string_view(resolved).substr(exprStart, close - exprStart));
        bool optional = false;
        bool expressionOk = true;
        // A failed expression contributes empty text; the rest of the template still expands.
        output += evaluate(expression, &optional, expressionOk, key, 0);
        if (!expressionOk) ok = false;
        pos = close + kCloser.size();
    }
}

std::string QvlUrlParser::resolveAlternatives(const std::string& templ) {
    // Replaced in place, so an operand is always read from the text as resolved so far.
    std::string text = templ;
    size_t from = 0;
    for (;;) {
        const size_t p = text.find("||", from);
        if (p == std::string::npos) return text;
        if (p == 0 || p + 2 == text.size()) return {};
        // "!||!" is a closer followed by an opener, not an alternative.
        if (text[p - 1] == '!' || text[p + 2] == '!') {
            from = p + 1;
            continue;
        }
        const size_t left = text.find_last_of("!+{([<", p - 1);
        if (left == std::string::npos) return {};
        const size_t right = text.find_first_of("!+})]>", p + 2);
        if (right == std::string::npos) return {};
        const std::string leftOperand = text.substr(left + 1, p - left - 1);
        const std::string rightOperand = text.substr(p + 2, right - p - 2);
        const std::string chosen = valueForKey(text::toLowerAscii(leftOperand)).empty() ? rightOperand : leftOperand;
        text.replace(left + 1, right - left - 1, chosen);
        from = left + 1 + chosen.size();
    }
}

std::string QvlUrlParser::evaluate(std::string_view expression, bool* optional, bool& success,
                                   std::optional<std::string>* key, int depth) {
    if (!optional) {
        if (auto logger = logger_.lock()) logger->logWithLevelMessage(5, "pOptional parameter is required");
        success = false;
        return {};
    }
    if (key) *key = std::nullopt;
    if (expression.empty()) return {};
    // Deeper nesting than any real template uses: refuse it instead of recursing without bound.
    if (depth > kMaxNestingDepth) return {};

    // Evaluates a bracket's inner text; false when a mandatory value inside it was missing
    // (the nested evaluation has recorded its own message).
    auto nested = [&](std::string_view inner, std::string& value) {
        bool nestedOk = true;
        value = evaluate(inner, optional, nestedOk, key, depth + 1);
        if (!nestedOk) success = false;
        return nestedOk;
    };
    // An empty inner value empties the whole expression; only a mandatory one is an error.
    auto missing = [&](const std::string& message) {
        if (!*optional) {
            parsingErrors_.push_back(message);
            success = false;
        }
        return std::string();
    };

    std::string accumulator;
    const size_t n = expression.size();
    size_t pos = 0;
    while (pos < n) {
        if (expression[pos] == '+') {
            ++pos;
            if (pos >= n) break;
        }
        const char open = expression[pos];
        const char close = closerFor(open);
        if (close == 0) {
            // Plain name: up to the next "+", used exactly as written.
            const size_t plus = expression.find('+', pos);
            const std::string name(expression.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos));
            pos = plus == std::string_view::npos ? n : plus + 1;
            std::string value = valueForKey(name);
            if (key) *key = name;
            if (value.empty()) return missing("Missing value for mandatory parameter: " + name);
            accumulator += value;
            continue;
        }

        const size_t closePos = matchingCloser(expression, pos, open, close);
        if (closePos == std::string_view::npos) return {};
        const std::string_view inner = expression.substr(pos + 1, closePos - pos - 1);
        const std::string innerText(inner);
        pos = closePos + 1;
        std::string value;

        switch (open) {
        case '[':
            // Everything after an optional part is optional too, in the caller as well.
            *optional = true;
            if (!nested(inner, value)) return {};
            accumulator += value;
            break;
        case '{':
            if (!nested(inner, value)) return {};
            if (value.empty()) return missing("{MD5} missing value for mandatory parameter: " + innerText + " ");
            accumulator += QvlUtil::md5EncodedString(value);
            break;
        case '(':
            if (!nested(inner, value)) return {};
            if (value.empty()) return missing("(URL Encode) missing value for mandatory parameter: " + innerText + " ");
            accumulator += QvlUtil::uriEncodedString(value);
            break;
        case '<': {
            const size_t dot = inner.find('.');
            const size_t comma = inner.find(',');
            if (dot != std::string_view::npos && comma != std::string_view::npos) {
                if (comma < dot) return {};
                if (!nested(inner.substr(0, dot), value)) return {};
                if (value.empty()) return missing("<substring> missing value for mandatory parameter: " + innerText + " ");
                const int64_t start = text::integerValue(inner.substr(dot + 1, comma - dot - 1));
                const int64_t length = text::integerValue(inner.substr(comma + 1));
                const auto available = static_cast<int64_t>(text::utf16Length(value));
                // Compared without adding, so huge numbers cannot overflow into range.
                if (start < 0 || length < 0 || start > available || length > available - start) return {};
                accumulator += text::utf16Substring(value, static_cast<size_t>(start), static_cast<size_t>(length));
            } else {
                if (!nested(inner, value)) return {};
                if (value.empty()) return missing("Subtext evaluation failed: " + innerText + " ");
                accumulator += QvlUtil::xorEncodedStringWithKey(value, valueForKey("zub_xorseed"));
            }
            break;
        }
        default:
            break;
        }
    }
    return accumulator;
}

} // namespace quorvel
