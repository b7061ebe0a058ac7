/*
 * Parses JSON text into a JsonValue tree by recursive descent. Reader moves one position through
 * the text: value looks at the next character and hands over to the method for that kind, and
 * array and object call value again for their contents. A failure records a message and returns
 * false through all callers, and parseJson then adds the line reached. Numbers stay as text, so
 * the code using the tree decides how to read them.
 */
#include "json.h"

#include <cstdlib>
#include <cstring>

namespace vm {

namespace {

// The outermost value has depth 0, so 17 levels pass and the next is refused. This bounds the
// recursion, and with it the stack a hostile or broken document can use.
constexpr int kMaxDepth = 16;

// Serves one document: position, line and error are not reset. It keeps a reference to the text,
// which must outlive it.
class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    bool document(JsonValue& out)
    {
        if (!value(out, 0)) return false;
        space();
        if (m_pos != m_text.size()) return fail("text after the value");
        return true;
    }
    std::string error() const { return "line " + std::to_string(m_line) + ": " + m_error; }

private:
    // Returns false so that callers can write "return fail(...)"; a message already recorded is
    // kept.
    bool fail(const char* what)
    {
        if (m_error.empty()) m_error = what;
        return false;
    }
    void space()
    {
        // The test for a zero byte is needed because strchr also matches the terminator of its
        // list, which would make a zero byte count as a blank.
        while (m_pos < m_text.size() && m_text[m_pos] && strchr(" \t\r\n", m_text[m_pos])) {
            // Counting lines here is enough: strings refuse raw line breaks, and no other token
            // contains one.
            if (m_text[m_pos] == '\n') ++m_line;
            ++m_pos;
        }
    }
    bool literal(const char* word)
    {
        const size_t n = strlen(word);
        // Compares just the word's length, so "truex" passes here and its x is refused by whatever
        // reads next.
        if (m_text.compare(m_pos, n, word) != 0) return fail("unknown word");
        m_pos += n;
        return true;
    }

    // Expects a fresh out, since array and object append to its lists without clearing them.
    bool value(JsonValue& out, int depth)
    {
        if (depth > kMaxDepth) return fail("nested too deeply");
        space();
        if (m_pos >= m_text.size()) return fail("a value is missing");
        const char c = m_text[m_pos];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.type = JsonValue::String;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.type = JsonValue::Bool;
            out.boolean = c == 't';
            return literal(out.boolean ? "true" : "false");
        }
        if (c == 'n') {
            out.type = JsonValue::Null;
            return literal("null");
        }
        // Any other character lands here; if it cannot be part of a number, the collected text is
        // empty and the error is "not a number".
        return number(out);
    }

    bool number(JsonValue& out)
    {
        const size_t start = m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == '-') ++m_pos;
        // Collects number characters loosely and leaves the grammar to strtod, which must consume
        // them all: "1-2" stops at the minus and fails. The converted value is dropped.
        while (m_pos < m_text.size() && m_text[m_pos] && strchr("0123456789.eE+-", m_text[m_pos]))
            ++m_pos;
        out.text = m_text.substr(start, m_pos - start);
        char* end = nullptr;
        strtod(out.text.c_str(), &end);
        if (out.text.empty() || *end) return fail("not a number");
        out.type = JsonValue::Number;
        return true;
    }

    bool hex4(unsigned& out)
    {
        if (m_pos + 4 > m_text.size()) return fail("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            const char* digits = "0123456789abcdef";
            // Upper-case digits are lowered first, so the offset into digits is the digit's value.
            const char* d = strchr(digits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            if (!c || !d) return fail("bad \\u escape");
            out = out << 4 | unsigned(d - digits);
        }
        return true;
    }

    // hex4 yields at most 0xFFFF, so three bytes are enough. 0xE9 takes the middle branch and
    // becomes C3 A9.
    static void utf8(unsigned code, std::string& out)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | code >> 6);
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xE0 | code >> 12);
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // Must be called with m_pos on the opening quote, as value and object both check beforehand.
    bool string(std::string& out)
    {
        ++m_pos; // the opening quote
        out.clear();
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and look like control characters.
            if (c == '\n' || (unsigned char)c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) break;
            const char e = m_text[m_pos++];
            // The two lists run in parallel: n is at index 5 in the first, and index 5 of the
            // second is the line feed.
            const char* from = "\"\\/bfnrt";
            const char* to = "\"\\/\b\f\n\r\t";
            if (const char* p = strchr(from, e); p && e) {
                out += to[p - from];
            } else if (e == 'u') {
                unsigned code = 0;
                if (!hex4(code)) return false;
                utf8(code, out);
            } else {
                return fail("unknown escape");
            }
        }
        return fail("unterminated string");
    }

    bool array(JsonValue& out, int depth)
    {
        out.type = JsonValue::Array;
        ++m_pos;
        space();
        if (m_pos < m_text.size() && m_text[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        // A comma always leads to another value, so "[1,]" is refused at the bracket.
        for (;;) {
            out.items.emplace_back();
            if (!value(out.items.back(), depth + 1)) return false;
            space();
            if (m_pos >= m_text.size()) return fail("unterminated array");
            const char c = m_text[m_pos++];
            if (c == ']') return true;
            if (c != ',') return fail("expected , or ]");
        }
    }

    bool object(JsonValue& out, int depth)
    {
        out.type = JsonValue::Object;
        ++m_pos;
        space();
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            space();
            if (m_pos >= m_text.size() || m_text[m_pos] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            for (const auto& member : out.members)
                if (member.first == key) return fail("duplicate key");
            space();
            if (m_pos >= m_text.size() || m_text[m_pos++] != ':') return fail("expected :");
            // The member is added first and filled in place, so a failure inside its value leaves
            // a partial member in out.
            out.members.emplace_back(key, JsonValue());
            if (!value(out.members.back().second, depth + 1)) return false;
            space();
            if (m_pos >= m_text.size()) return fail("unterminated object");
            const char c = m_text[m_pos++];
            if (c == '}') return true;
            if (c != ',') return fail("expected , or }");
        }
    }

    const std::string& m_text;
    size_t m_pos = 0;
    int m_line = 1;
    std::string m_error;
};

} // namespace

bool parseJson(const std::string& document, JsonValue& out, std::string* error)
{
    Reader reader(document);
    // Clears results of an earlier parse; after a failure out may still hold the part read so far.
    out = JsonValue();
    if (reader.document(out)) return true;
    if (error) *error = reader.error();
    return false;
}

} // namespace vm
