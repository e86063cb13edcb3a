/*
 * Converts UUIDs between text and sixteen bytes, and reads them from JSON through the same parser.
 * The bytes keep the order of the text, so comparing two values sorts them like their canonical
 * strings.
 */
#include "platform/uuid.h"

namespace pexa {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::string_view body = text;
  // The lengths are 36 plus the nine-character prefix, or plus two braces. The prefix is matched
  // in all lower or all upper case, not mixed.
  if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body = body.substr(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  // Reports the length of the text as given, wrapper included.
  if (body.size() != 36) return Failf("invalid UUID length: {}", text.size());
  if (body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-') return Fail("invalid UUID format");
  Uuid out;
  size_t byte = 0;
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexValue(body[i]);
    int lo = HexValue(body[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    out.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string Uuid::ToString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 make the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Status DecodeValue(const Json& value, Uuid& out) {
  // Null counts as success and leaves `out` with the value it had.
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Fail("json: cannot decode " + JsonTypeName(value) + " into a UUID");
  out = PEXA_TRY(Uuid::Parse(value.get_ref<const std::string&>()));
  return Ok();
}

}  // namespace pexa
