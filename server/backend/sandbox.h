#pragma once
// Builders of the shell command texts that the file tools hand to a backend's Execute, so
// the same tools work in a local directory and inside a container. Each builder is a
// pure function: it neither runs nor checks anything. Paths are expected to be resolved
// against the workspace already. Every text that reaches a command is quoted with
// shellQuote, so none of its characters is read as shell syntax.

#include <string>
#include <string_view>

namespace backend {

// The text between single quotes, each single quote written as '\'' .
std::string shellQuote(std::string_view text);

// A path quoted as an operand that no command can take for an option: a path beginning
// with "-" gets "./" in front ("-delete" would otherwise be an action of find, which has
// no "--" before its start points). Any other path is quoted as shellQuote does.
std::string shellQuoteOperand(std::string_view path);

// One line per entry of dir (hidden ones included, "." and ".." left out):
// "<dir>/<name>\t<type in words>\t<size>". Exit status 1 when no entry is listed.
std::string LsCommand(std::string_view dir);

// "cat <path>".
std::string ReadFileCommand(std::string_view path);

// Creates the parent directories and writes content byte for byte (permission bits 0666).
// The content travels inside the command text, so it cannot hold NUL bytes.
std::string WriteFileCommand(std::string_view path, std::string_view content);

// Replaces the first occurrence of oldText with newText using python3, leaving every other
// byte of the file as it was. Prints "OK", or "Error: old_text not found in file" with
// exit status 1. Error output is merged into standard output.
std::string EditFileCommand(std::string_view path, std::string_view oldText, std::string_view newText);

// Recursive search with line numbers (a basic regular expression); exit status always 0.
std::string GrepCommand(std::string_view pattern, std::string_view path);

// Regular files below path whose base name matches the shell pattern; at most 100 lines.
std::string GlobCommand(std::string_view pattern, std::string_view path);

}  // namespace backend
