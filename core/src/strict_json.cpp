#include "qel/core/strict_json.hpp"

#include <deque>
#include <exception>
#include <utility>
#include <vector>

namespace qel {
namespace {

using nlohmann::json;

// Builds the DOM the way nlohmann's own parser does, with the duplicate and depth checks, and
// without building what the caller's keep rule turns away.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictBuilder(const StrictJsonOptions& options) : options_(options) {}

  json root;
  std::string error;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(json(v)); }
  bool string(string_t& v) {
    if (skip_depth_ > 0) return true;
    if (!count_value()) return false;
    switch (verdict(JsonStart::scalar)) {
      case JsonKeep::whole:
        place(json(std::move(v)));
        break;
      case JsonKeep::empty:
        place(json(string_t()));
        break;
      case JsonKeep::none:
        if (in_array()) place(json());
        break;
    }
    return true;
  }
  bool binary(binary_t& v) { return scalar(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return start(JsonStart::object); }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(JsonStart::array); }
  bool end_array() { return end(); }

  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    if (options_.unique_member && options_.unique_member(path_, k)) {
      for (const auto& seen : f.seen) {
        if (seen == k) {
          error = "duplicate field `" + k + "`";
          return false;
        }
      }
      f.seen.push_back(k);
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    json* node;
    std::string key;                // the member being read (objects)
    std::size_t next_index = 0;     // the element being read (arrays)
    std::vector<std::string> seen;  // unique members met so far
  };

  static json empty_container(JsonStart kind) {
    return kind == JsonStart::object ? json::object() : json::array();
  }

  bool in_array() const { return !frames_.empty() && frames_.back().node->is_array(); }

  // The step from the innermost open container to the value about to be read.
  JsonPathStep next_step() const {
    const Frame& f = frames_.back();
    JsonPathStep step;
    if (f.node->is_array()) {
      step.is_index = true;
      step.index = f.next_index;
    } else {
      step.key = f.key;
    }
    return step;
  }

  JsonKeep verdict(JsonStart kind) {
    if (!options_.keep) return JsonKeep::whole;
    if (frames_.empty()) return options_.keep(path_, kind);
    path_.push_back(next_step());
    const JsonKeep keep = options_.keep(path_, kind);
    path_.pop_back();
    return keep;
  }

  // Where the next value goes.
  json* place(json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& f = frames_.back();
    json& parent = *f.node;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      ++f.next_index;
      return &parent.back();
    }
    json& slot = parent[f.key];
    slot = std::move(value);
    return &slot;
  }

  bool scalar(json value) {
    if (skip_depth_ > 0) return true;
    if (!count_value()) return false;
    switch (verdict(JsonStart::scalar)) {
      case JsonKeep::whole:
      case JsonKeep::empty:  // a scalar costs its place whatever it holds (strings apart)
        place(std::move(value));
        break;
      case JsonKeep::none:
        if (in_array()) place(json());
        break;
    }
    return true;
  }

  // Every value met outside the parts not built counts, placeholders included.
  bool count_value() {
    if (options_.max_values != 0 && ++values_ > options_.max_values) {
      error = "too many values";
      return false;
    }
    return true;
  }

  bool start(JsonStart kind) {
    if (frames_.size() + skip_depth_ >= options_.max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!count_value()) return false;
    const JsonKeep keep = verdict(kind);
    if (keep != JsonKeep::whole) {
      if (keep == JsonKeep::empty) {
        place(empty_container(kind));
      } else if (in_array()) {
        place(json());
      }
      skip_depth_ = 1;  // read to its end, nothing of it built
      return true;
    }
    if (!frames_.empty()) path_.push_back(next_step());
    json* node = place(empty_container(kind));
    frames_.push_back(Frame{node, {}, 0, {}});
    return true;
  }

  bool end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    if (!path_.empty()) path_.pop_back();
    return true;
  }

  const StrictJsonOptions& options_;
  // Frame keys are the storage of the path's names: a frame outlives the steps below it, and a
  // deque never moves its elements when it grows.
  std::deque<Frame> frames_;
  std::vector<JsonPathStep> path_;
  std::size_t skip_depth_ = 0;  // containers open inside one that is not built
  std::size_t values_ = 0;
};

}  // namespace

Result<json> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
  StrictBuilder builder(options);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  } catch (...) {
    return fail("the JSON reader failed");
  }
  if (!ok) return fail(builder.error.empty() ? std::string("malformed JSON") : builder.error);
  return std::move(builder.root);
}

std::string_view json_kind_name(const json& value) noexcept {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
  }
  return "null";
}

}  // namespace qel
