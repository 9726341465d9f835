/*
 * Splits a multipart body held in memory into its parts. The boundary comes from the content type
 * header, and each pass of the loop in parse_multipart reads one part's header lines and then its
 * data up to the next delimiter. A departure from the expected layout gives nullopt for the whole
 * body, not a partial list. The parts hold copies, so they outlive the text passed in.
 */
#include "qel/test_fakes/multipart.hpp"

namespace qel::test_fakes {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `key` in "type; a=b; key=\"value\"", unquoted.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // The text before the first ';' is the type itself and is skipped, so a header without ';' has
  // no parameters.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = header.find(';', pos + 1);
    std::string_view item = trim(header.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && iequal(trim(item.substr(0, eq)), key)) {
      std::string_view value = trim(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type,
                                                          std::string_view body) {
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // The body has to open with the delimiter; text before it is refused.
  if (!body.starts_with(delimiter)) return std::nullopt;
  std::vector<MultipartPart> parts;
  std::size_t pos = delimiter.size();
  for (;;) {
    if (body.substr(pos).starts_with("--")) return parts;  // the closing delimiter
    if (!body.substr(pos).starts_with("\r\n")) return std::nullopt;
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      // The last header line has no line break left, because `head` stops short of the blank line;
      // npos therefore empties `head` and ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequal(name, "Content-Disposition")) {
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      } else if (iequal(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    const std::size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is kept out of the data.
    // With boundary "b" and body "--b\r\nA: 1\r\n\r\nhi\r\n--b--", data_start is 13, data_end is
    // 15 and `pos` becomes 20, where the closing "--" stands.
    const std::size_t data_end = body.find("\r\n" + delimiter, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    pos = data_end + 2 + delimiter.size();
  }
}

}  // namespace qel::test_fakes
