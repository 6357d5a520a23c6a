// Decoding a command's arguments: every kind of argument, the error text of
// each failure in declaration order, and work that never runs when its
// arguments fail.
#include <string>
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

// Drives the dispatcher fixture's commands with good and bad payloads and checks what comes back.
// One table-driven test sends each payload through a real call and compares the answer's JSON text
// exactly, so error wording is pinned along with decoded values. The next test uses the fixture's
// work_runs counter to show that a failed decode stops the command's work. The last one runs
// check_args and then a real call on the same payload, and expects both to agree on failure and on
// its text.
struct DecodeCase {
  const char* command;
  const char* payload;  // JSON text; nullptr for a raw byte body
  // Whether the call succeeds; when false, answer holds the error text instead of a decoded value.
  bool ok;
  // Compared character by character with the dumped answer, so spacing, key order and number
  // spelling count. An error is a JSON string, so its outer quotes belong to the text and inner
  // quotes stay escaped, as in \"240\".
  const char* answer;   // JSON text of the answer value
};

// The commands used here hand their decoded arguments back, so a passing row shows the value that
// was decoded as well as the success: rename_memo with a.md and b answers ["a.md","b"].
TEST_F(DispatcherTest, DecodesArgumentsOrAnswersTheirErrorText) {
  // Keys match by exact case and extra keys are ignored. A payload that is no object counts as
  // having no keys: a required text then reports a missing key, while an optional one becomes
  // null. A byte body fails for both. For the unsigned number, 4294967295 passes, while 4294967296
  // and -1 are an invalid value; 240.0 is an invalid type although it is whole.
  const DecodeCase cases[] = {
      // text
      {"memo_info", R"({"path":"a/b.md"})", true, R"({"path":"a/b.md"})"},
      {"memo_info", R"({"path":"a.md","x":1,"Path":2})", true, R"({"path":"a.md"})"},
      {"memo_info", R"({"path":"메모.md"})", true, R"({"path":"메모.md"})"},
      {"memo_info", R"({})", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", R"({"Path":"a.md"})", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", R"(["a.md"])", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", R"("a.md")", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", "null", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", nullptr, false,
       R"("invalid args `path` for command `memo_info`: command memo_info expected a value for key path but the IPC call used a bytes payload")"},
      {"memo_info", R"({"path":5})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: integer `5`, expected a string")"},
      {"memo_info", R"({"path":-1})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: integer `-1`, expected a string")"},
      {"memo_info", R"({"path":1.5})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: floating point `1.5`, expected a string")"},
      {"memo_info", R"({"path":true})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: boolean `true`, expected a string")"},
      {"memo_info", R"({"path":null})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: null, expected a string")"},
      {"memo_info", R"({"path":["a"]})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: sequence, expected a string")"},
      {"memo_info", R"({"path":{"a":1}})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: map, expected a string")"},
      // two named arguments: the first failure in declaration order only
      {"rename_memo", R"({})", false,
       R"("invalid args `path` for command `rename_memo`: command rename_memo missing required key path")"},
      {"rename_memo", R"({"newName":5})", false,
       R"("invalid args `path` for command `rename_memo`: command rename_memo missing required key path")"},
      {"rename_memo", R"({"path":"a.md"})", false,
       R"("invalid args `newName` for command `rename_memo`: command rename_memo missing required key newName")"},
      {"rename_memo", R"({"path":"a.md","newName":"b"})", true, R"(["a.md","b"])"},
      // optional text
      {"save_last_memo", R"({})", true, "null"},
      {"save_last_memo", R"({"path":null})", true, "null"},
      {"save_last_memo", R"([1,2])", true, "null"},
      {"save_last_memo", R"("a.md")", true, "null"},
      {"save_last_memo", R"({"path":"a.md"})", true, R"("a.md")"},
      {"save_last_memo", R"({"path":5})", false,
       R"("invalid args `path` for command `save_last_memo`: invalid type: integer `5`, expected a string")"},
      {"save_last_memo", nullptr, false,
       R"("invalid args `path` for command `save_last_memo`: command save_last_memo expected a value for key path but the IPC call used a bytes payload")"},
      // unsigned 32-bit number
      {"save_sidebar_width", R"({"width":0})", true, "0"},
      {"save_sidebar_width", R"({"width":4294967295})", true, "4294967295"},
      {"save_sidebar_width", R"({"width":-1})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid value: integer `-1`, expected u32")"},
      {"save_sidebar_width", R"({"width":4294967296})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid value: integer `4294967296`, expected u32")"},
      {"save_sidebar_width", R"({"width":1.5})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid type: floating point `1.5`, expected u32")"},
      {"save_sidebar_width", R"({"width":240.0})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid type: floating point `240.0`, expected u32")"},
      {"save_sidebar_width", R"({"width":"240"})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid type: string \"240\", expected u32")"},
      // flag
      {"set_close_guard", R"({"active":false})", true, "false"},
      {"set_close_guard", R"({"active":1})", false,
       R"("invalid args `active` for command `set_close_guard`: invalid type: integer `1`, expected a boolean")"},
      {"set_close_guard", R"({"active":"true"})", false,
       R"("invalid args `active` for command `set_close_guard`: invalid type: string \"true\", expected a boolean")"},
      // list of texts
      {"save_expanded_folders", R"({"folders":[]})", true, "[]"},
      {"save_expanded_folders", R"({"folders":["가","가/나"]})", true, R"(["가","가/나"])"},
      {"save_expanded_folders", R"({"folders":["a",1]})", false,
       R"("invalid args `folders` for command `save_expanded_folders`: invalid type: integer `1`, expected a string")"},
      {"save_expanded_folders", R"({"folders":"a"})", false,
       R"("invalid args `folders` for command `save_expanded_folders`: invalid type: string \"a\", expected a sequence")"},
      {"save_expanded_folders", R"({"folders":null})", false,
       R"("invalid args `folders` for command `save_expanded_folders`: invalid type: null, expected a sequence")"},
      // typed value: the area's own reader text
      {"set_sticky_color", R"({"color":"pink"})", true, R"("pink")"},
      {"set_sticky_color", R"({"color":"red"})", false,
       R"("invalid args `color` for command `set_sticky_color`: unknown variant `red`, expected one of `yellow`, `pink`")"},
      {"set_sticky_color", R"({})", false,
       R"("invalid args `color` for command `set_sticky_color`: command set_sticky_color missing required key color")"},
      // no named arguments: the payload is never looked at
      {"app_version", R"({})", true, R"("1.1.0")"},
      {"app_version", R"({"x":1})", true, R"("1.1.0")"},
      {"app_version", R"([1,2])", true, R"("1.1.0")"},
      {"app_version", "null", true, R"("1.1.0")"},
      {"app_version", nullptr, true, R"("1.1.0")"},
      // the raw body
      {"import_image_data", nullptr, true, R"({"bytes":3})"},
      {"import_image_data", R"([1,0,255])", true, R"({"json":[1,0,255]})"},
  };
  for (const auto& c : cases) {
    // The text "null" and a nullptr take different paths: the first parses to a JSON null payload,
    // the second sends three raw bytes. That length is what the import_image_data row expects as
    // {"bytes":3}; a body cut at its zero byte would give 1.
    Payload payload = c.payload ? Payload(Json::parse(c.payload)) : Payload(Bytes{0x61, 0x00, 0xff});
    Outcome out = call(c.command, std::move(payload));
    // Built from the row and not from payload, which was moved into the call. The nullptr case
    // needs its own label, because a null pointer must not be appended to a std::string.
    const std::string where = std::string(c.command) + " " + (c.payload ? c.payload : "<bytes>");
    // A command that was not dispatched ends the whole test here; the checks below only record a
    // failure and let the remaining rows run.
    ASSERT_TRUE(out.dispatched) << where;
    EXPECT_TRUE(out.answered_in_dispatch) << where;
    // Exactly one answer per call, for failures as well as successes: none would leave the caller
    // without a reply, and a second would be one too many.
    EXPECT_EQ(out.answers, 1) << where;
    EXPECT_EQ(out.ok, c.ok) << where;
    EXPECT_EQ(json::dump(out.value), c.answer) << where;
  }
}

// Covers both ways a required text can fail, a missing key and a value of the wrong type.
TEST_F(DispatcherTest, AFailedArgumentKeepsTheWorkFromRunning) {
  EXPECT_FALSE(call_json("memo_info", "{}").ok);
  EXPECT_FALSE(call_json("memo_info", R"({"path":5})").ok);
  EXPECT_EQ(work_runs, 0);
  // The same command with a good argument must move the counter from 0 to 1; without this, a
  // counter that never counts would also pass the check for 0.
  EXPECT_TRUE(call_json("memo_info", R"({"path":"a.md"})").ok);
  EXPECT_EQ(work_runs, 1);
}

// No row states whether it should pass; the real call decides that, and the check has to match it.
// The counter is read after the loop, so work run by check_args would add to the runs of the real
// calls and push the total past 2.
TEST_F(DispatcherTest, CheckingArgumentsGivesTheAnswerTextOfAFailureAndNeverRunsTheWork) {
  const CommandTable& commands = dispatcher->table();
  const AppHandle& app = dispatcher->app();
  struct Case {
    std::string command;
    Payload payload;
  };
  const std::vector<Case> cases = {
      {"memo_info", Json::object()},
      {"memo_info", Json{{"path", 5}}},
      {"memo_info", Json{{"path", "a.md"}}},
      {"memo_info", Bytes{1, 2}},
      {"save_sidebar_width", Json{{"width", -1}}},
      {"set_sticky_color", Json{{"color", "red"}}},
      {"state_first", Json{{"path", "a.md"}}},
      {"app_version", Json(nullptr)},
      {"import_image_data", Bytes{1}},
  };
  for (const auto& c : cases) {
    // The label shows the JSON payload itself, or the word bytes for a raw body, since
    // std::get<Json> throws when the variant holds Bytes.
    const std::string where = c.command + " " + json::dump(std::holds_alternative<Json>(c.payload)
                                                                 ? std::get<Json>(c.payload)
                                                                 : Json("bytes"));
    // The result of find is used directly, so each row has to name a command that is in the table.
    // The check comes before the call and asks about the same command and payload.
    const auto checked = commands.find(c.command)->check_args(Invoke{c.command, c.payload, "main", {}}, app);
    const Outcome out = call(c.command, c.payload);
    // A value in checked means failure, the reverse of ok, hence the negation: for width -1
    // checked holds a text and ok is false.
    EXPECT_EQ(checked.has_value(), !out.ok) << where;
    if (checked) {
      // The bare text is wrapped as a JSON string to compare it with the answer value. For
      // {"path":5} both read: invalid args `path` for command `memo_info`: invalid type: integer
      // `5`, expected a string.
      EXPECT_EQ(Json(*checked), out.value) << where;
    }
  }
  // Only the calls above that decoded ran: memo_info once, app_version once.
  EXPECT_EQ(work_runs, 2);
}

}  // namespace
}  // namespace vellox
