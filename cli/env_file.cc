#include "cli/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace authsync {
namespace {

// Far more than any environment file holds.
constexpr size_t kMaxEnvFileBytes = size_t{1} << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isVariableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One logical line's value, from after its "=": quotes and escapes
// resolved, blanks around it dropped.
std::string valueOf(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  // Where unquoted text ends with something other than a blank, so that
  // blanks after it can be dropped.
  size_t kept = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\'') {
      while (i < text.size() && text[i] != '\'') out += text[i++];
      ++i;
      kept = out.size();
    } else if (c == '"') {
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i++];
      }
      ++i;
      kept = out.size();
    } else if (c == '\\' && i < text.size()) {
      out += text[i++];
      kept = out.size();
    } else {
      out += c;
      if (!isBlank(c)) kept = out.size();
    }
  }
  out.resize(kept);
  return out;
}

}  // namespace

EnvFile parseEnvFile(std::string_view text) {
  EnvFile file;
  size_t number = 0;
  while (!text.empty()) {
    // A logical line: physical lines joined where one ends in a backslash.
    std::string line;
    const size_t first = number + 1;
    for (;;) {
      const size_t end = text.find('\n');
      std::string_view physical = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      ++number;
      if (physical.ends_with('\r')) physical.remove_suffix(1);
      if (physical.ends_with('\\') && !text.empty()) {
        physical.remove_suffix(1);
        line += physical;
        continue;
      }
      line += physical;
      break;
    }
    size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    if (start == line.size() || line[start] == '#' || line[start] == ';') {
      continue;
    }
    const size_t equals = line.find('=', start);
    if (equals == std::string::npos) {
      file.skipped.push_back("line " + std::to_string(first) + ": no \"=\"");
      continue;
    }
    size_t name_end = equals;
    while (name_end > start && isBlank(line[name_end - 1])) --name_end;
    const std::string name = line.substr(start, name_end - start);
    if (!isVariableName(name)) {
      file.skipped.push_back("line " + std::to_string(first) +
                             ": not a variable's name");
      continue;
    }
    file.values.emplace_back(
        name, valueOf(std::string_view(line).substr(equals + 1)));
  }
  return file;
}

StatusOr<EnvFile> readEnvFile(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return Status::error("cannot read " + path + ": " + why);
  };
  // A pipe (--env-file <(...)) is read as a file is; a folder, a read error
  // or an endless stream is refused, never taken for an empty file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (text.size() + static_cast<size_t>(n) > kMaxEnvFileBytes) {
      close(fd);
      return fail("longer than " + std::to_string(kMaxEnvFileBytes >> 10) +
                  " KiB: not an environment file");
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  const int read_errno = errno;
  close(fd);
  if (n < 0) return fail(std::strerror(read_errno));
  return parseEnvFile(text);
}

}  // namespace authsync
