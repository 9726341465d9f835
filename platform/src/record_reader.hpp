// The reader of the platform's answer records: object form (members by name, unknown ones
// skipped) or positional form (an array of the members' values in declaration order), each
// member of exactly its JSON kind, nothing converted. Failure texts name what was expected and
// only the kind of what was found, never a value (a credential could be that value).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/error.hpp"
#include "qel/core/strict_json.hpp"

namespace qel::platform::detail {

enum class MemberType {
  Text,            // required string
  OptionalText,    // string, or null / absent for none
  Flag,            // true or false, false when absent
  Record,          // required nested record
  OptionalRecord,  // nested record, or null / absent for none
  List,            // required array of records
};

struct RecordSchema;

struct MemberSchema {
  std::string_view name;
  MemberType type;
  const RecordSchema* record = nullptr;  // Record, OptionalRecord, and the elements of List
};

struct RecordSchema {
  std::string_view expected;  // "struct NativeStartResponse"
  std::vector<MemberSchema> members;
  // The positional form must hold every member (else it may end before the optional ones).
  bool positional_exact = false;

  std::string length_text() const;  // "struct X with 2 elements"
};

enum class Source { Text, Value };

// The record as an object of its known members, each checked: absent optional members left out,
// an absent flag false. Positional input comes out as an object too.
Result<nlohmann::json> read_record(const nlohmann::json& value, const RecordSchema& schema,
                                   Source source = Source::Value);

// One JSON value with only white space around it, the record's known members refused when they
// occur twice at their level, then read_record.
Result<nlohmann::json> read_record_text(std::string_view bytes, const RecordSchema& schema);

// Values a record's text may hold that are built (the rest is read and checked only): bounds
// what a hostile answer costs well below what its size limit allows.
inline constexpr std::size_t kMaxRecordValues = 65'536;

// What the strict reader builds of the value at `path`: the records' members whole, a value of
// the wrong kind as an empty one of its kind, anything else not at all.
qel::JsonKeep keep_for(const RecordSchema& top, std::span<const qel::JsonPathStep> path,
                       qel::JsonStart start);

// Duplicate checks for the known members, the keep rule above and the value bound.
qel::StrictJsonOptions record_options(const RecordSchema& schema);

// Whether `key` in the object at `path` is a known member of the record found there.
bool is_known_member(const RecordSchema& top, std::span<const qel::JsonPathStep> path,
                     std::string_view key);

// "invalid type: <kind>, expected <expected>".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace qel::platform::detail
