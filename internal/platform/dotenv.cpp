/*
 * Turns .env text into key and value pairs in file order, keeping duplicate keys as separate
 * entries. Parse moves pos through the text one entry at a time, and a quoted value can carry it
 * across several lines. The first malformed entry ends the parse with an error that names its
 * line, so a caller gets all the entries or none. ReadFile loads the whole file and hands it to
 * Parse.
 */
#include "internal/platform/dotenv.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace morva::dotenv {
namespace {

// Digits and dots are allowed after the first character only, so "A1.b" is a key and "1A" is not.
bool IsKeyChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '.');
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Entries> Parse(std::string_view text) {
  Entries out;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    size_t next = end + 1;
    ++line_no;
    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    if (line.starts_with("export ") || line.starts_with("export\t")) {
      line = TrimSpace(line.substr(7));
    }
    size_t k = 0;
    while (k < line.size() && IsKeyChar(line[k], k == 0)) ++k;
    std::string key(line.substr(0, k));
    std::string_view rest = TrimSpace(line.substr(k));
    // A colon works as separator too. "EMPTY=" passes, because its rest is "=", and yields an
    // empty value.
    if (key.empty() || rest.empty() || (rest.front() != '=' && rest.front() != ':')) {
      return Fail(morva::Sprintf("line %d: expected KEY=VALUE", line_no));
    }
    rest = TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
      // Since rest is a view into text, the pointer distance turns it back into an index; start is
      // one past the opening quote.
      char quote = rest.front();
      // A quoted value may span lines: look for the closing quote in the remaining text.
      size_t start = pos + static_cast<size_t>(rest.data() - text.substr(pos).data()) + 1;
      size_t i = start;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i];
        // Any other escaped character stands for itself, which covers \" and \\. Single quotes
        // skip this branch.
        if (quote == '"' && c == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += e;
          }
          i += 2;
          continue;
        }
        if (c == quote) {
          closed = true;
          break;
        }
        value += c;
        ++i;
      }
      if (!closed) return Fail(morva::Sprintf("line %d: unterminated quoted value", line_no));
      size_t after = text.find('\n', i);
      std::string_view tail = TrimSpace(text.substr(i + 1, (after == std::string_view::npos ? text.size() : after) - i - 1));
      if (!tail.empty() && tail.front() != '#') {
        return Fail(morva::Sprintf("line %d: unexpected text after quoted value", line_no));
      }
      // Adds the line breaks inside the value only now, so the errors above name the line where
      // the entry starts.
      line_no += static_cast<int>(std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(i), '\n'));
      next = after == std::string_view::npos ? text.size() : after + 1;
    } else {
      // A # begins a comment only after a space or tab, so "a#b" is kept whole.
      size_t hash = rest.find(" #");
      if (hash == std::string_view::npos) hash = rest.find("\t#");
      if (hash != std::string_view::npos) rest = rest.substr(0, hash);
      value = std::string(TrimSpace(rest));
    }
    out.emplace_back(std::move(key), std::move(value));
    pos = next;
  }
  return out;
}

Result<Entries> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(morva::Sprintf("open %s: cannot read file", path));
  std::stringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail state on buf, not on in, and so parses to no entries.
  if (in.bad()) return Fail(morva::Sprintf("read %s: I/O error", path));
  return Parse(buf.str());
}

}  // namespace morva::dotenv
