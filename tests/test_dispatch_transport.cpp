// What crosses between a page and the dispatcher: a page's call and its
// payload (a byte body among them), and answers written as JSON text that
// reach a text resolver byte for byte and a value resolver parsed.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "json/write.h"
#include "support/dispatcher_fixture.h"

namespace vellox {
namespace {

using testing::DispatcherTest;
using testing::Outcome;

// ---- a page's call and its payload

TEST(PayloadTest, TheBytesFormBecomesARawBody) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<Bytes> bytes;  // nullopt: stays JSON
  };
  const Case cases[] = {
      {R"({"$bytes":"AAEC"})", true, Bytes{0, 1, 2}},
      {R"({"$bytes":"AA=="})", true, Bytes{0}},
      {R"({"$bytes":"AAE="})", true, Bytes{0, 1}},
      {R"({"$bytes":""})", true, Bytes{}},
      {R"({"$bytes":"7Jes"})", true, Bytes{0xec, 0x97, 0xac}},
      {R"({"$bytes":"AAE"})", false, std::nullopt},
      {R"({"$bytes":"A=AA"})", false, std::nullopt},
      {R"({"$bytes":"AA==AAAA"})", false, std::nullopt},
      {R"({"$bytes":"AA*A"})", false, std::nullopt},
      {R"({"$bytes":5})", false, std::nullopt},
      {R"({"$bytes":"AA==","x":1})", true, std::nullopt},
      {R"({"path":"a"})", true, std::nullopt},
      {R"([1,2])", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = payload_from_transport(Json::parse(c.json));
    ASSERT_EQ(payload.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    if (c.bytes) {
      ASSERT_TRUE(std::holds_alternative<Bytes>(*payload)) << c.json;
      EXPECT_EQ(std::get<Bytes>(*payload), *c.bytes) << c.json;
    } else {
      ASSERT_TRUE(std::holds_alternative<Json>(*payload)) << c.json;
      EXPECT_EQ(std::get<Json>(*payload), Json::parse(c.json)) << c.json;
    }
  }
}

TEST(PayloadTest, APageCallNamesItsCommandAndCarriesItsPayload) {
  struct Case {
    const char* text;
    std::optional<std::string> command;  // nullopt: not a call
    Json payload;
  };
  const Case cases[] = {
      {R"({"command":"memo_info","payload":{"path":"a.md"}})", "memo_info", Json{{"path", "a.md"}}},
      {R"({"command":"app_version"})", "app_version", Json::object()},
      {R"({"payload":null,"command":""})", "", Json(nullptr)},
      {R"({"command":"x","payload":{"$bytes":"AA=="},"extra":1})", "x", Json{{"$bytes", "AA=="}}},
      {R"({"command":5})", std::nullopt, {}},
      {R"({"payload":{}})", std::nullopt, {}},
      {R"(["memo_info"])", std::nullopt, {}},
      {R"({"command":"a")", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto call = parse_page_call(c.text);
    ASSERT_EQ(call.has_value(), c.command.has_value()) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->command, *c.command) << c.text;
    EXPECT_EQ(call->payload, c.payload) << c.text;
  }
}

// ---- answers written as JSON text

TEST_F(DispatcherTest, ARawAnswerReachesATextResolverByteForByte) {
  for (const char* command : {"raw_tree", "raw_async"}) {
    TextOutcome out = call_text(command);
    EXPECT_EQ(out.answers, 1) << command;
    EXPECT_TRUE(out.ok) << command;
    EXPECT_EQ(out.text, kRawText) << command;
    EXPECT_EQ(out.answer_thread, std::this_thread::get_id()) << command;
  }
  // Value answers and errors reach the same resolver as json::dump writes them.
  TextOutcome value = call_text("rename_memo", Json{{"path", "a\"b.md"}, {"newName", "é\n"}});
  EXPECT_TRUE(value.ok);
  EXPECT_EQ(value.text, R"(["a\"b.md","é\n"])");
  TextOutcome failed = call_text("raw_failed");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"({"code":"NOT_FOUND","detail":"a/b.md","message":"파일을 찾을 수 없습니다"})");
  TextOutcome refused = call_text("memo_info", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, json::dump(call_json("memo_info", "{}").value));
  EXPECT_EQ(refused.text.front(), '"');
}

TEST_F(DispatcherTest, AValueResolverGetsARawAnswerParsed) {
  for (const char* command : {"raw_tree", "raw_async"}) {
    Outcome out = call_json(command, "{}");
    EXPECT_EQ(out.answers, 1) << command;
    EXPECT_TRUE(out.ok) << command;
    EXPECT_EQ(out.value, Json::parse(kRawText)) << command;
    // The key order of the text survives.
    EXPECT_EQ(out.value.begin().key(), "tree") << command;
  }
  // Broken text from a command still answers once, as an error.
  Outcome broken = call_json("raw_broken", "{}");
  EXPECT_EQ(broken.answers, 1);
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value, Json("invalid answer text"));
}

TEST(ResolverTest, EachFormTakesBothKindsOfAnswer) {
  std::vector<std::string> texts;
  Resolver text = Resolver::as_text([&](bool ok, std::string t) { texts.push_back((ok ? "ok " : "err ") + t); });
  text(true, RawJson{"[1,  2]"});
  text(false, Json{{"b", 1}, {"a", "\x01\xff"}});
  EXPECT_EQ(texts, (std::vector<std::string>{"ok [1,  2]", "err {\"b\":1,\"a\":\"\\u0001\xEF\xBF\xBD\"}"}));

  std::vector<Json> values;
  Resolver value = [&](bool, Json v) { values.push_back(std::move(v)); };
  value(true, RawJson{"[1,  2]"});
  value(true, Json("x"));
  EXPECT_EQ(values, (std::vector<Json>{Json::array({1, 2}), Json("x")}));

  // A function of text must be made a resolver with as_text: taken as a
  // function of values, it would get each value converted to a string.
  static_assert(!std::is_constructible_v<Resolver, std::function<void(bool, std::string)>>);
  static_assert(std::is_constructible_v<Resolver, std::function<void(bool, const Json&)>>);

  Resolver none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Resolver(nullptr));
  EXPECT_TRUE(text);
  EXPECT_TRUE(value);
}

}  // namespace
}  // namespace vellox
