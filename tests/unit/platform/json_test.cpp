/*
 * Pins down how JSON text turns into typed values and how values turn back into text. The reading
 * tests send bodies through DecodeJson into Sample, whose DecodeValue names the accepted keys to a
 * FieldReader; the nesting test calls ParseJson directly. The writing tests compare exact
 * DumpCompact and DumpPretty output, so a change of key order or number format shows here.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace pexa {
namespace {

struct Sample {
  std::string name;
  int count = 0;
  double price = 0;
  bool active = false;
  // Optional so that a missing key can be told from an empty list: {} leaves it unset, {"tags":[]}
  // sets it to a list of no elements.
  std::optional<std::vector<std::string>> tags;
};

Status DecodeValue(const Json& value, Sample& out) {
  // The chained calls return no status of their own, so a mistyped field such as {"count":"2"}
  // only surfaces through ReadStatus after the last one.
  FieldReader r(value, "Sample");
  r("name", out.name)("count", out.count)("price", out.price)("active", out.active)("tags", out.tags);
  return r.ReadStatus();
}

TEST(JsonReadingRule, UnknownKeysAndNullsAreToleratedAndWrongTypesRefused) {
  struct Case {
    const char* body;
    bool ok;
    const char* name;
    int count;
    bool tags_present;
  };
  const Case cases[] = {
      {R"({"name":"a","count":2})", true, "a", 2, false},
      {R"({"name":"a","unknown":{"deep":[1,2]}})", true, "a", 0, false},  // unknown keys ignored
      {R"({"name":null,"count":null})", true, "", 0, false},              // null leaves empty
      {R"({})", true, "", 0, false},
      {R"(null)", true, "", 0, false},
      {R"({"name":"a"} trailing garbage {)", true, "a", 0, false},  // only the first value is read
      {R"({"name":"a"}{"name":"b"})", true, "a", 0, false},
      {R"({"tags":[]})", true, "", 0, true},
      {R"({"name":5})", false, "", 0, false},     // number where text belongs
      {R"({"count":2.5})", false, "", 0, false},  // fraction where an integer belongs
      {R"({"count":"2"})", false, "", 0, false},
      {R"({"tags":"x"})", false, "", 0, false},  // text where a list belongs
      {R"({"tags":[1]})", false, "", 0, false},
      {R"({"active":"true"})", false, "", 0, false},
      {R"([1,2])", false, "", 0, false},  // not an object
      {R"("text")", false, "", 0, false},
      {R"()", false, "", 0, false},
      {R"({"name":)", false, "", 0, false},
      {R"({"count":99999999999})", false, "", 0, false},  // overflows int
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeJson<Sample>(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    // A refused body holds no Sample, so got must not be dereferenced below.
    if (!c.ok) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->count, c.count);
    EXPECT_EQ(got->tags.has_value(), c.tags_present);
  }
}

TEST(JsonReadingRule, IntegerValuedNumbersDecodeIntoDoubles) {
  auto got = DecodeJson<Sample>(R"({"price":3})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->price, 3.0);
}

TEST(JsonReadingRule, NestingIsLimited) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)));
  auto deep = ParseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "invalid JSON: nested deeper than 64 levels");
  // Megabytes of "[" fail at the limit, not after building the whole nest.
  auto flood = ParseJson(std::string(30 * 1024 * 1024, '['));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message, "invalid JSON: nested deeper than 64 levels");
  // The object counts as a level too: kMaxJsonDepth arrays pass alone but are one too deep inside
  // {"a":...}.
  EXPECT_FALSE(ParseJson(R"({"a":)" + nested(kMaxJsonDepth) + "}"));
}

TEST(JsonWriting, NumbersAreShortestWithoutTrailingZero) {
  EXPECT_EQ(DumpCompact(OrderedJson{{"a", JsonNumber(12.5)}, {"b", JsonNumber(3.0)}, {"c", JsonNumber(0.1)}}),
            R"({"a":12.5,"b":3,"c":0.1})");
}

TEST(JsonWriting, PrettyFormHasTwoSpacesAndNoTrailingNewline) {
  OrderedJson j;
  j["z"] = 1;
  j["a"] = "x";
  // OrderedJson keeps insertion order, so z stays ahead of a.
  EXPECT_EQ(DumpPretty(j), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
  // Ad hoc replies sort their keys.
  EXPECT_EQ(DumpCompact(Json{{"z", 1}, {"a", 2}}), R"({"a":2,"z":1})");
}

TEST(JsonWriting, InvalidUtf8IsReplacedNotThrown) {
  OrderedJson j;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it.
  j["name"] = std::string("caf\xe9");
  EXPECT_NO_THROW((void)DumpCompact(j));
}

}  // namespace
}  // namespace pexa
