#include "core/json_read.hpp"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string id;
};
void read(json_read::Object& o, Inner& i) {
  o.req("id", i.id);
}

struct Outer {
  std::vector<Inner> items;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::string> note;
  std::uint8_t small = 0;
};
void read(json_read::Object& o, Outer& t) {
  o.req("items", t.items);
  o.opt("counts", t.counts);
  o.opt("note", t.note);
  o.opt("small", t.small);
}

TEST(JsonRead, StrictRecords) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"items":[{"id":"a"}],"unknown":1})", true},
      {R"({"items":[],"note":null})", true},
      {R"({"items":[{"id":"a"}],"counts":{"x":1}})", true},
      {R"({"items":[{"id":5}]})", false},
      {R"({"items":[{}]})", false},
      {R"({"items":null})", false},
      {R"({"note":"x"})", false},
      {R"({"items":[],"counts":{"x":1.5}})", false},
      {R"({"items":[],"small":300})", false},
      {R"({"items":[],"small":-1})", false},
      {R"({"items":[{"id":"a","id":"b"}]})", false},
      {R"({"items":[]} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_read::from_text<Outer>(c.text).has_value(), c.ok) << c.text;
  auto err = json_read::from_text<Outer>(R"({"items":[{"id":5}]})").error();
  EXPECT_NE(err.find("items"), std::string::npos) << err;
  EXPECT_EQ(json_read::from_text<Outer>(R"({"items":[],"items":[]})").error(), "duplicate field `items`");
}

TEST(JsonRead, FreeFormValuesAcceptDuplicates) {
  EXPECT_TRUE(json_read::from_text<nlohmann::json>(R"({"a":1,"a":2})"));
}

}  // namespace
