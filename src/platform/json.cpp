/*
 * Parses JSON text under a nesting limit, converts the values to C++ types and writes them back as
 * text. ParseJson feeds the library's SAX events through DepthLimitedSax into a Json value. The
 * DecodeValue overloads then turn that value into fields, reporting a mismatch as a Status, and
 * the templates and FieldReader in the header build on them for containers and records.
 */
#include "platform/json.h"

#include <cmath>
#include <limits>

namespace pexa {

namespace {

// The DOM parser, stopped at the first level past the limit: a text of nothing but "[" would
// otherwise cost memory and time in proportion to its length before failing.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // The false turns off exceptions for parse errors; the base class records them instead, and
  // ParseJson asks is_errored().
  explicit DepthLimitedSax(Json& result) : Base(result, false) {}
  // Enter runs first, so a level past the limit is never built; returning false makes the parser
  // stop.
  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  // Leaving a level gives it back, so the limit applies to nesting and not to the number of
  // containers: [[],[]] reaches depth 2.
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool TooDeep() const { return too_deep_; }

 private:
  // With a limit of 64, the 64th open container is accepted and the 65th sets too_deep_.
  bool Enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // A strict parse would refuse trailing text; the SAX-driven DOM parser with strict=false stops
  // after the first complete value instead.
  Json result;
  DepthLimitedSax sax(result);
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                              /*strict=*/false);
    // Must be tested before ok, which is false in this case as well and would hide the depth
    // message behind the general one.
    if (sax.TooDeep()) return Failf("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
    if (!ok || sax.is_errored()) return Fail("invalid JSON");
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  return result;
}

std::string DumpPretty(const OrderedJson& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string DumpPretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string DumpCompact(const OrderedJson& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string DumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

OrderedJson JsonNumber(double value) {
  // Below 9.0e15, which is under 2^53, a double holds whole numbers exactly and the cast is well
  // defined. So 3.0 becomes 3, while 2.5, infinities and NaN stay doubles.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
    return OrderedJson(static_cast<std::int64_t>(value));
  }
  return OrderedJson(value);
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// As in the other scalar overloads, null succeeds without touching out, and a wrong type fails
// before out is written.
Status DecodeValue(const Json& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Fail("json: cannot decode " + JsonTypeName(value) + " into a string");
  out = value.get<std::string>();
  return Ok();
}

Status DecodeValue(const Json& value, bool& out) {
  if (value.is_null()) return Ok();
  if (!value.is_boolean()) return Fail("json: cannot decode " + JsonTypeName(value) + " into a bool");
  out = value.get<bool>();
  return Ok();
}

// Accepts integers too; those beyond 2^53 may be rounded to the nearest double.
Status DecodeValue(const Json& value, double& out) {
  if (value.is_null()) return Ok();
  if (!value.is_number()) return Fail("json: cannot decode " + JsonTypeName(value) + " into a number");
  out = value.get<double>();
  return Ok();
}

Status DecodeValue(const Json& value, std::int64_t& out) {
  if (value.is_null()) return Ok();
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return Ok();
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("json: number " + value.dump() + " overflows an integer");
    }
    out = static_cast<std::int64_t>(u);
    return Ok();
  }
  // A number written with a fraction or exponent is refused even if it is whole: 3.0 does not
  // decode as 3.
  if (value.is_number_float()) return Fail("json: cannot decode number " + value.dump() + " into an integer");
  return Fail("json: cannot decode " + JsonTypeName(value) + " into an integer");
}

Status DecodeValue(const Json& value, int& out) {
  // Starts from the current value so that null, which leaves wide alone, writes the same number
  // back.
  std::int64_t wide = out;
  PEXA_TRY(DecodeValue(value, wide));
  // 3000000000 fits the 64-bit read but not a 32-bit int, so it fails here.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail("json: number " + value.dump() + " overflows an integer");
  }
  out = static_cast<int>(wide);
  return Ok();
}

// Takes any value as it is, so a direct call stores null too; FieldReader skips null before it
// gets here.
Status DecodeValue(const Json& value, Json& out) {
  out = value;
  return Ok();
}

FieldReader::FieldReader(const Json& object, std::string_view record) : record_(record) {
  // For null, object_ stays nullptr and no error is set, so each later read leaves its field
  // unchanged.
  if (object.is_null()) return;
  if (!object.is_object()) {
    status_ = Fail(fmt::format("json: cannot decode {} into {}", JsonTypeName(object), record_));
    return;
  }
  // Only the address is kept, so the Json object must outlive the reader.
  object_ = &object;
}

}  // namespace pexa
