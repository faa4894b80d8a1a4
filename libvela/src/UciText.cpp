/*
 * Splits lines into tokens, quotes values and checks names by character set. tokenize copies the
 * pieces of a word into one token until an unquoted blank ends it, and quote writes a form that
 * tokenize reads back as the same value. The name checks share allOf, which refuses empty text.
 */
#include "UciText.h"

namespace vela::uci {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool allOf(const std::string& text, bool allowDash) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (!isWordChar(c) && !(allowDash && c == '-'))
            return false;
    }
    return true;
}

} // namespace

// On failure `tokens` keeps the words finished before the bad one.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
    tokens.clear();
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (true) {
        while (i < n && isBlank(line[i]))
            ++i;
        // Tested only between tokens, so "a#b" stays one word.
        if (i == n || line[i] == '#')
            return true;
        std::string token;
        // Each pass takes one piece: a quoted part, an escape or a bare character. Thus a'b c'"d"
        // becomes the single token "ab cd".
        while (i < n && !isBlank(line[i])) {
            const char c = line[i];
            if (c == '\'') {
                const std::size_t close = line.find('\'', i + 1);
                if (close == std::string::npos) {
                    error = "unterminated quote";
                    return false;
                }
                token.append(line, i + 1, close - i - 1);
                i = close + 1;
            } else if (c == '"') {
                ++i;
                while (true) {
                    if (i == n) {
                        error = "unterminated quote";
                        return false;
                    }
                    if (line[i] == '"') {
                        ++i;
                        break;
                    }
                    // The backslash is dropped and the next character taken as it is: \" gives a
                    // quote, and \n gives the letter n, not a line break.
                    if (line[i] == '\\') {
                        if (i + 1 == n) {
                            error = "unterminated quote";
                            return false;
                        }
                        ++i;
                    }
                    token += line[i++];
                }
            } else if (c == '\\') {
                if (i + 1 == n) {
                    error = "unfinished escape at end of line";
                    return false;
                }
                token += line[i + 1];
                i += 2;
            } else {
                token += c;
                ++i;
            }
        }
        // Pushed even when empty, so '' counts as a token with an empty value.
        tokens.push_back(std::move(token));
    }
}

std::string quote(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        // Single quotes know no escapes, so the quote is closed, an escaped ' added and a new one
        // opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool isPackageName(const std::string& name) {
    return allOf(name, true);
}

bool isName(const std::string& name) {
    return allOf(name, false);
}

bool isTypeName(const std::string& name) {
    return allOf(name, true);
}

bool isValue(const std::string& value) {
    // The explicit length 3 keeps the NUL in the set; without it the string would end before that
    // character.
    return value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

} // namespace vela::uci
