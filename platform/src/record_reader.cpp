/*
 * Checks a JSON answer against a schema and rebuilds it as an object holding only the schema's
 * members. read_record_text parses the bytes with options derived from the schema, so repeated
 * known members are refused and unknown values are not built, then hands the value to read_record.
 * That function accepts an object or an array of values in declaration order and recurses through
 * read_member into nested records and lists. The path functions walk the same schema during
 * parsing, so they must agree with the readers on how a value is reached.
 */
#include "record_reader.hpp"

#include <optional>

namespace qel::platform::detail {
namespace {

using nlohmann::json;

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

// The other three types may be missing: an optional member is then left out of the result and a
// flag becomes false.
bool is_required(MemberType type) {
  return type == MemberType::Text || type == MemberType::Record || type == MemberType::List;
}

// The member's value checked and normalised; nothing for an optional member's null.
Result<std::optional<json>> read_member(const json& value, const MemberSchema& member,
                                        Source source) {
  switch (member.type) {
    case MemberType::Text:
      if (!value.is_string()) return fail(invalid_type(value, "a string"));
      return std::optional<json>(value);
    case MemberType::OptionalText:
      // The outer Result tells failure from success; the empty optional inside it is a success
      // that makes the caller leave the member out.
      if (value.is_null()) return std::optional<json>();
      if (!value.is_string()) return fail(invalid_type(value, "a string"));
      return std::optional<json>(value);
    case MemberType::Flag:
      if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
      return std::optional<json>(value);
    case MemberType::OptionalRecord:
      // Null has to be caught before falling through, since read_record would refuse it as a wrong
      // type.
      if (value.is_null()) return std::optional<json>();
      [[fallthrough]];
    case MemberType::Record: {
      // source is handed down so that a nested array with too many elements fails with the same
      // wording as an outer one.
      auto record = read_record(value, *member.record, source);
      if (!record) return fail(record.error());
      return std::optional<json>(std::move(*record));
    }
    case MemberType::List: {
      if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
      json out = json::array();
      for (const auto& element : value) {
        auto record = read_record(element, *member.record, source);
        // One bad element fails the whole list; no partial list is returned.
        if (!record) return fail(record.error());
        out.push_back(std::move(*record));
      }
      return std::optional<json>(std::move(out));
    }
  }
  // Reached only for a type outside the enumeration.
  return fail("unknown member type");
}

Result<json> read_object(const json& value, const RecordSchema& schema, Source source) {
  json out = json::object();
  // Members are visited in schema order, not in the order of the input, and all present ones are
  // checked before any missing one is reported. With two required strings a and b, {"b":1}
  // therefore fails on the type of b, not on the absence of a.
  for (const auto& member : schema.members) {
    auto it = value.find(member.name);
    if (it == value.end()) continue;
    auto read = read_member(*it, member, source);
    if (!read) return fail(read.error());
    if (*read) out[std::string(member.name)] = std::move(**read);
  }
  for (const auto& member : schema.members) {
    // The test looks at the input, not at out.
    if (is_required(member.type) && !value.contains(member.name)) {
      return fail(missing_field(member.name));
    }
  }
  for (const auto& member : schema.members) {
    // Filled in last so that readers of the result find each flag present; optional members stay
    // absent instead.
    if (member.type == MemberType::Flag && !out.contains(member.name)) {
      out[std::string(member.name)] = false;
    }
  }
  return out;
}

Result<json> read_positional(const json& value, const RecordSchema& schema, Source source) {
  json out = json::object();
  const std::size_t count = value.size();
  for (std::size_t i = 0; i < schema.members.size(); ++i) {
    const auto& member = schema.members[i];
    if (i >= count) {
      // An optional member past the end takes its empty or default value; a required one
      // after it still fails.
      if (schema.positional_exact || is_required(member.type)) {
        return fail("invalid length " + std::to_string(i) + ", expected " + schema.length_text());
      }
      continue;
    }
    auto read = read_member(value[i], member, source);
    if (!read) return fail(read.error());
    if (*read) out[std::string(member.name)] = std::move(**read);
  }
  // Surplus elements are looked at only after the known ones, so a wrong type among those is
  // reported first. The wording depends on whether the record came from text or from an already
  // parsed value.
  if (count > schema.members.size()) {
    if (source == Source::Text) return fail("trailing characters");
    return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
  }
  for (const auto& member : schema.members) {
    // Covers flags that lay past the end of a shorter array.
    if (member.type == MemberType::Flag && !out.contains(member.name)) {
      out[std::string(member.name)] = false;
    }
  }
  return out;
}

const MemberSchema* find_member(const RecordSchema& schema, std::string_view name) {
  for (const auto& member : schema.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

}  // namespace

std::string RecordSchema::length_text() const {
  const std::size_t n = members.size();
  return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + std::string(qel::json_kind_name(found)) + ", expected " +
         std::string(expected);
}

// The recursion goes down by the schema, so its depth is set by the nesting of the schemas and not
// by that of the input.
Result<json> read_record(const json& value, const RecordSchema& schema, Source source) {
  if (value.is_object()) return read_object(value, schema, source);
  if (value.is_array()) return read_positional(value, schema, source);
  return fail(invalid_type(value, schema.expected));
}

namespace {

// What the value at the end of `path` is to the records.
enum class Slot { Record, List, Scalar, Unknown };

Slot slot_of_member(const MemberSchema& member) {
  switch (member.type) {
    case MemberType::Record:
    case MemberType::OptionalRecord:
      return Slot::Record;
    case MemberType::List:
      return Slot::List;
    case MemberType::Text:
    case MemberType::OptionalText:
    case MemberType::Flag:
      return Slot::Scalar;
  }
  return Slot::Unknown;
}

// Starts at the top record, so an empty path is a Record. With a schema whose optional record
// "error" has a text member "code", the path error, code goes Record, Record, Scalar; one step
// further is Unknown.
Slot slot_at(const RecordSchema& top, std::span<const qel::JsonPathStep> path) {
  const RecordSchema* record = &top;
  Slot slot = Slot::Record;
  for (const auto& step : path) {
    if (slot == Slot::List) {
      if (!step.is_index) return Slot::Unknown;
      // record already points at the element schema, set when the list member itself was passed.
      slot = Slot::Record;  // an element: the same record schema
      continue;
    }
    // Nothing below a scalar belongs to the schema.
    if (slot != Slot::Record) return Slot::Unknown;
    const MemberSchema* member = nullptr;
    if (step.is_index) {
      if (step.index < record->members.size()) member = &record->members[step.index];
    } else {
      member = find_member(*record, step.key);
    }
    if (!member) return Slot::Unknown;
    slot = slot_of_member(*member);
    if (member->record) record = member->record;
  }
  return slot;
}

}  // namespace

qel::JsonKeep keep_for(const RecordSchema& top, std::span<const qel::JsonPathStep> path,
                       qel::JsonStart start) {
  using qel::JsonKeep;
  using qel::JsonStart;
  // A value of the wrong kind is kept empty: the failure names its kind, never its content.
  switch (slot_at(top, path)) {
    case Slot::Record:
      // An object and an array both pass, since a record may come in either form.
      return start == JsonStart::scalar ? JsonKeep::empty : JsonKeep::whole;
    case Slot::List:
      return start == JsonStart::array ? JsonKeep::whole : JsonKeep::empty;
    case Slot::Scalar:
      return start == JsonStart::scalar ? JsonKeep::whole : JsonKeep::empty;
    case Slot::Unknown:
      return JsonKeep::none;
  }
  return JsonKeep::none;
}

qel::StrictJsonOptions record_options(const RecordSchema& schema) {
  qel::StrictJsonOptions options;
  // Both callbacks hold the schema by reference, so it must outlive the returned options.
  options.unique_member = [&schema](std::span<const qel::JsonPathStep> path, std::string_view key) {
    return is_known_member(schema, path, key);
  };
  options.keep = [&schema](std::span<const qel::JsonPathStep> path, qel::JsonStart start) {
    return keep_for(schema, path, start);
  };
  options.max_values = kMaxRecordValues;
  return options;
}

bool is_known_member(const RecordSchema& top, std::span<const qel::JsonPathStep> path,
                     std::string_view key) {
  // Walk down: a record's member by name (object form) or by position (positional form), a
  // list's element by position. Anything else is outside the records: not checked.
  const RecordSchema* record = &top;
  bool in_list = false;  // the value reached is a List member's array
  for (const auto& step : path) {
    if (in_list) {
      if (!step.is_index) return false;
      in_list = false;
      continue;  // an element: the same record schema
    }
    const MemberSchema* member = nullptr;
    if (step.is_index) {
      // An array may hold more elements than the schema has members; the surplus is outside the
      // records here and is refused later by read_positional.
      if (step.index >= record->members.size()) return false;
      member = &record->members[step.index];
    } else {
      member = find_member(*record, step.key);
    }
    // A member without a record schema is a scalar, so objects found below it have no known keys.
    if (!member || !member->record) return false;
    record = member->record;
    // Remembers that the next step must be an element index, which selects no member but keeps the
    // record schema just set.
    in_list = member->type == MemberType::List;
  }
  if (in_list) return false;
  return find_member(*record, key) != nullptr;
}

Result<json> read_record_text(std::string_view bytes, const RecordSchema& schema) {
  // nlohmann skips a byte-order mark on its own; a body is JSON text only.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // Also true for an empty body, so empty and blank bodies share one failure text.
  if (bytes.find_first_not_of(" \t\n\r") == std::string_view::npos) {
    return fail("EOF while parsing a value");
  }
  auto value = qel::parse_strict_json(bytes, record_options(schema));
  if (!value) return fail(value.error());
  // Parsing alone does not prove the shape: wrong kinds were kept as empty values and are refused
  // here, as are missing members.
  return read_record(*value, schema, Source::Text);
}

}  // namespace qel::platform::detail
