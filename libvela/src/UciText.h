#pragma once

#include <string>
#include <vector>

// The lexical rules of the UCI text format, shared by package files and the
// pending-change files.
namespace vela::uci {

/// Splits one line into tokens: bare words, '...' taken literally, "..." with
/// backslash escapes, and backslash escapes outside quotes; adjacent parts join
/// into one token. A '#' where a token would start ends the line.
/// Returns false with `error` set when a quote or escape is left open.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error);

/// The value in single quotes, each ' written as '\'' so that it reads back as is.
std::string quote(const std::string& value);

/// Letters, digits, '_' and '-': a package name can never leave its directory.
bool isPackageName(const std::string& name);
/// Letters, digits and '_' (section and option names).
bool isName(const std::string& name);
/// Letters, digits, '_' and '-' (section types are written unquoted).
bool isTypeName(const std::string& name);
/// A value must not break the line structure: no line break and no NUL.
bool isValue(const std::string& value);

} // namespace vela::uci
