#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace pexa {

// Records keep their field order; ad hoc replies use Json, whose keys come out ascending.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this make a text unreadable.
inline constexpr int kMaxJsonDepth = 64;

// Reads the first JSON value of a text; whatever follows it is ignored.
Result<Json> ParseJson(std::string_view text);

// Two-space indentation, no trailing newline; invalid UTF-8 is replaced rather than thrown on.
std::string DumpPretty(const OrderedJson& value);
std::string DumpPretty(const Json& value);
// Compact form for HTTP bodies.
std::string DumpCompact(const OrderedJson& value);
std::string DumpCompact(const Json& value);

// A number in its shortest round-trip form with no trailing ".0": integral values become integers.
OrderedJson JsonNumber(double value);

// ---- The one reading rule ----
// Unknown keys are ignored, a missing key or null leaves the field as it is, a value of the wrong
// type is a decoding error. Records provide `Status DecodeValue(const Json&, Record&)` (found by
// argument-dependent lookup) built on FieldReader.

std::string JsonTypeName(const Json& value);

Status DecodeValue(const Json& value, std::string& out);
Status DecodeValue(const Json& value, bool& out);
Status DecodeValue(const Json& value, double& out);
Status DecodeValue(const Json& value, std::int64_t& out);
Status DecodeValue(const Json& value, int& out);
Status DecodeValue(const Json& value, Json& out);

// Declared together so that each container template sees the others.
template <typename T>
Status DecodeValue(const Json& value, std::optional<T>& out);
template <typename T>
Status DecodeValue(const Json& value, std::vector<T>& out);
template <typename T>
Status DecodeValue(const Json& value, std::map<std::string, T>& out);

template <typename T>
Status DecodeValue(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  T inner{};
  if (out) inner = *out;
  PEXA_TRY(DecodeValue(value, inner));
  out = std::move(inner);
  return Ok();
}

template <typename T>
Status DecodeValue(const Json& value, std::vector<T>& out) {
  if (value.is_null()) return Ok();
  if (!value.is_array()) return Fail("json: cannot decode " + JsonTypeName(value) + " into a list");
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    PEXA_TRY(DecodeValue(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

template <typename T>
Status DecodeValue(const Json& value, std::map<std::string, T>& out) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail("json: cannot decode " + JsonTypeName(value) + " into an object");
  for (auto it = value.begin(); it != value.end(); ++it) {
    T item{};
    PEXA_TRY(DecodeValue(it.value(), item));
    out[it.key()] = std::move(item);
  }
  return Ok();
}

// Reads the fields of one JSON object; the first failure is kept and later reads do nothing.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string_view record);

  template <typename T>
  FieldReader& operator()(std::string_view key, T& out) {
    if (!status_ || object_ == nullptr) return *this;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return *this;
    auto st = DecodeValue(*it, out);
    if (!st) {
      status_ = Fail(fmt::format("json: field \"{}\" of {}: {}", key, record_, st.error().message));
    }
    return *this;
  }

  const Status& ReadStatus() const { return status_; }

 private:
  const Json* object_ = nullptr;
  std::string record_;
  Status status_;
};

// Parses the first value of a text and decodes it into a T by the reading rule.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  auto parsed = PEXA_TRY(ParseJson(text));
  T out{};
  PEXA_TRY(DecodeValue(parsed, out));
  return out;
}

}  // namespace pexa
