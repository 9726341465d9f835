/*
 * Builds a JSON value while watching the parse events, so that a repeated top-level member is
 * refused instead of silently overwritten. parse_strict_json runs nlohmann's SAX parser over a
 * StrictDom, which passes the events on to the library's DOM builder and tracks the nesting depth
 * on the way. A handler that returns false ends the parse, and the text left in `error` becomes
 * the failure.
 */
#include "app/dictation/strict_json.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "qel/shell/invoke.hpp"

namespace qel::app {

namespace {

using nlohmann::json;

class StrictDom {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StrictDom(json& root, std::initializer_list<std::string_view> unique)
      : dom_(root, false), unique_(unique) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    ++depth_;
    // Set by an outermost object only: in [{"a":1,"a":2}] the inner keys arrive at depth 2 and are
    // not checked.
    if (depth_ == 1) top_is_object_ = true;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (depth_ == 1 && top_is_object_ &&
        std::find(unique_.begin(), unique_.end(), std::string_view(k)) != unique_.end()) {
      if (std::find(seen_.begin(), seen_.end(), k) != seen_.end()) {
        error = "duplicate field `" + k + "`";
        return false;
      }
      // A copy is kept, since the DOM builder takes the same string by non-const reference and may
      // alter it.
      seen_.push_back(k);
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  // Views only: the caller's names must outlive the parse.
  std::vector<std::string_view> unique_;
  std::vector<std::string> seen_;
  int depth_ = 0;
  bool top_is_object_ = false;
};

}  // namespace

Result<json> parse_strict_json(std::string_view text,
                               std::initializer_list<std::string_view> unique_members) {
  json root;
  StrictDom sax(root, unique_members);
  const bool ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
  // `root` may be half built here, so it is handed out only after a complete parse.
  if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return root;
}

std::string invalid_type_text(const json& value, std::string_view expected) {
  return "invalid type: " + qel::shell::describe_json(value) + ", expected " +
         std::string(expected);
}

}  // namespace qel::app
