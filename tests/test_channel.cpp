// The message format of the command channel: what the shell takes from a
// page's message, and the reply around an answer.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dispatch/invoke.h"
#include "host/channel.h"

namespace vellox::host {
namespace {

// The texts with no id still parse, and so does the command "x": neither an id nor a known command
// name is needed here.
TEST(Channel, ACallOfTheBridgeGivesItsCommandAndPayload) {
  struct Case {
    const char* text;
    const char* command;
    // What the parsed payload must equal: an absent payload becomes {}, while an explicit null
    // stays null.
    Json payload;
  };
  const Case cases[] = {
      {R"({"id":1,"command":"app_version","payload":{}})", "app_version", Json::object()},
      {R"({"id":2,"command":"open_storage","payload":{"path":"/m","createIfEmpty":true}})", "open_storage",
       Json{{"path", "/m"}, {"createIfEmpty", true}}},
      {R"({"command":"import_image_data","payload":{"$bytes":"AAE="}})", "import_image_data",
       Json{{"$bytes", "AAE="}}},
      {R"({"id":3,"command":"app_version"})", "app_version", Json::object()},  // no payload: {}
      {R"({"command":"x","payload":null})", "x", Json(nullptr)},
  };
  for (const auto& c : cases) {
    auto call = parse_page_call(c.text);
    // Stops the test on an empty result, since the next lines dereference it.
    ASSERT_TRUE(call) << c.text;
    EXPECT_EQ(call->command, c.command) << c.text;
    EXPECT_EQ(call->payload, c.payload) << c.text;
  }
}

TEST(Channel, AnythingElseIsNoCall) {
  const std::string deep(60000, '[');
  // As many closings as openings, so the brackets balance and only the nesting, 60000 deep, can be
  // the ground for refusal.
  const std::string deeper = deep + std::string(60000, ']');
  const std::string texts[] = {
      "",
      "not json",
      "[]",
      R"("app_version")",
      R"({"id":1,"payload":{}})",
      R"({"command":5})",
      R"({"command":"app_version","payload":)" + deeper + "}",
      R"({"command":"app_version","payload":{"x":)" + deeper + R"(,"y":1}})",
      R"({"command":"app_version","payload":{"x":1e400}})",
  };
  // Cut to 60 characters, as the nested texts run past 120000.
  for (const auto& text : texts) EXPECT_FALSE(parse_page_call(text)) << text.substr(0, 60);
}

TEST(Channel, TheReplyWrapsTheAnswerTextAsItStands) {
  // The answer is already JSON text: the string brings its own quotes and must not be quoted or
  // escaped again.
  EXPECT_EQ(channel_reply_text(true, R"("1.1.0")"), R"({"ok":true,"value":"1.1.0"})");
  EXPECT_EQ(channel_reply_text(false, R"({"code":"IO"})"), R"({"ok":false,"value":{"code":"IO"}})");
  EXPECT_EQ(channel_reply_text(true, "null"), R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace vellox::host
