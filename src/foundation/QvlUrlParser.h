#pragma once
// The URL template language. Literal text passes through; every expression between "|!"
// and "!|" is replaced by its value:
//   name        the variable's value (mandatory unless the expression is optional)
//   a+b         concatenation
//   {e}         MD5 digest of e, 32 lower-case hex digits
//   (e)         percent-encoding of e
//   [e]         optional part: from here on, an empty value empties the expression silently
//   <e.s,l>     l UTF-16 units of e from position s
//   <e>         e XOR-combined with the variable "zub_xorseed"
//   a||b        a when a has a value, else b (resolved over the whole template first)
// A parser belongs to one owner and is used on that owner's serial queue only: no lock.
#include "quorvel/QuorvelPlatform.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class QvlLogger;
class QvlUrlParser;

/// Answers variables that the parser's own dictionary does not hold (the processors
/// answer from their variable stores).
class QvlUrlParserDelegate {
public:
    virtual ~QvlUrlParserDelegate() = default;
    /// The value of `key`, or nullopt when there is none (read as empty text).
    virtual std::optional<std::string> urlParserValueForMissedKey(QvlUrlParser& parser, const std::string& key) = 0;
};

class QvlUrlParser {
public:
    /// Logger and delegate are held weakly; either may be null.
    explicit QvlUrlParser(const std::shared_ptr<QvlLogger>& logger = nullptr,
                          const std::shared_ptr<QvlUrlParserDelegate>& delegate = nullptr);
    QvlUrlParser(const std::weak_ptr<QvlLogger>& logger, const std::weak_ptr<QvlUrlParserDelegate>& delegate);

    std::shared_ptr<QvlUrlParserDelegate> delegate() const { return delegate_.lock(); }
    /// For owners that can only hand out a weak reference to themselves after creation.
    void setDelegate(const std::weak_ptr<QvlUrlParserDelegate>& delegate) { delegate_ = delegate; }

    /// Replaces all variables with the entries of `dictionary` (a non-object clears them).
    void setDictionary(Value dictionary);
    /// Adds or overwrites entries; a non-object adds nothing.
    void addDictionary(const Value& dictionary);
    void addDictionary(Value&& dictionary);
    /// Sets one variable. False (and nothing stored) when the value is missing or the key
    /// is empty (null, not text, or of length 0); an empty text value is stored.
    bool setValueForKey(const std::optional<Value>& value, const Value& key);
    /// The variable's value: the dictionary's entry (even when empty), else the delegate's
    /// answer, else empty text. Never fails. Numbers and booleans read as their text form;
    /// null, objects and arrays read as empty text.
    std::string valueForKey(std::string_view name);

    /// Expands a template. `result` (may be null) receives false for a missing template or
    /// when a mandatory value was missing. `key` (may be null) receives the name of the last
    /// plain variable looked up (nullopt when none), so a mapping learns its source.
    std::string parseWithResultWithKey(const std::optional<std::string>& templ, bool* result,
                                       std::optional<std::string>* key);
    std::string parseWithResult(const std::optional<std::string>& templ, bool* result) {
        return parseWithResultWithKey(templ, result, nullptr);
    }

    /// Messages of the most recent parse.
    std::vector<std::string> errors() const { return parsingErrors_; }
    /// The variables themselves (a JSON object).
    const Value& dictionary() const { return dictionaryVar_; }
    /// The variables themselves, for an owner that keeps its variables only here (no copy
    /// to keep in step). An entry with an empty name is kept but never read by a template.
    Value& dictionary() { return dictionaryVar_; }

    // Calculated variables (time slots, wuf parameter string) belong here as well:
    // calculateVariableOffsetName, processWufData and wufParamForKeyWithDefaultValue. They are
    // built in their own source file, QvlUrlParserCalculated.cpp, on top of valueForKey and
    // setValueForKey.
    /// Day numbers and quarter-hour slots of position `t` (whole seconds): "zub_wmday",
    /// "zub_wmdayqhr", "zub_weekqhr", "zub_localday", "zub_dayqhr". False (nothing set) when
    /// `offsetName` is empty; "zub_cmsoffset" counts "zub_dayqhr" from the start of the day.
    bool calculateVariableOffsetName(int64_t t, const Value& offsetName);
    /// Every variable calculateVariableOffsetName reads or writes: the five slots and the week
    /// start. A parser holding only these calculates what one holding every variable would.
    static constexpr std::array<const char*, 6> kCalculatedVariables = {
        "zub_wmday", "zub_wmdayqhr", "zub_weekqhr", "zub_localday", "zub_dayqhr", "zub_weekstartutc"};
    bool calculateVariable(int64_t t, const Value& offsetName) { return calculateVariableOffsetName(t, offsetName); }
    /// The "wuf" parameter string ("&pr=wuf.<name>,<value>" pairs); empty text when
    /// "zub_prod" does not name the wuf product.
    std::string processWufData();
    /// One "&pr=wuf.<key>,<value>" pair: the variable "wuf_<key>" (percent-encoded) when it has
    /// a value, else built from `defaultValue`, which passes unchanged when already a pair.
    std::string wufParamForKeyWithDefaultValue(const std::string& key, const std::string& defaultValue);
    std::string wufParamForKey(const std::string& key, const std::string& defaultValue) {
        return wufParamForKeyWithDefaultValue(key, defaultValue);
    }

    /// Brackets nested deeper than this make their expression empty (no stack exhaustion on
    /// a hostile template).
    static constexpr int kMaxNestingDepth = 64;

private:
    std::string resolveAlternatives(const std::string& templ);
    std::string evaluate(std::string_view expression, bool* optional, bool& success,
                         std::optional<std::string>* key, int depth);

    std::weak_ptr<QvlLogger> logger_;
    std::vector<std::string> parsingErrors_;
    std::weak_ptr<QvlUrlParserDelegate> delegate_;
    Value dictionaryVar_ = Value::object();
};

} // namespace quorvel
