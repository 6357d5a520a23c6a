#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "result.h"

namespace vellox {
namespace {

using R = Result<int, std::string>;

R parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  return c - '0';
}

// Two digits through VELLOX_TRY: the second is read only when the first is good.
struct Trace {
  std::vector<char> read;
  R parse(char c) {
    read.push_back(c);
    return parse_digit(c);
  }
};
R two_digits(Trace& trace, char a, char b) {
  const int high = VELLOX_TRY(trace.parse(a));
  const int low = VELLOX_TRY(trace.parse(b));
  return high * 10 + low;
}

TEST(ResultTryTest, PassesTheValueOnAndStopsAtTheFirstError) {
  struct Case {
    char a, b;
    bool ok;
    int value;
    std::string error;
    std::vector<char> read;
  };
  const Case cases[] = {
      {'4', '2', true, 42, "", {'4', '2'}},
      {'x', '2', false, 0, "not a digit: x", {'x'}},  // the second call never runs
      {'4', 'y', false, 0, "not a digit: y", {'4', 'y'}},
  };
  for (const auto& c : cases) {
    Trace trace;
    const R r = two_digits(trace, c.a, c.b);
    ASSERT_EQ(r.ok(), c.ok) << c.a << c.b;
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(trace.read, c.read) << c.a << c.b;
  }
}

// The void form, a move-only value and an expression with a comma in it.
Result<void, std::string> check(bool good) {
  if (!good) return err(std::string("refused"));
  return {};
}
Result<std::unique_ptr<int>, std::string> boxed(int v) { return std::make_unique<int>(v); }
template <class A, class B>
Result<std::pair<A, B>, std::string> pair_of(A a, B b) { return std::pair<A, B>{a, b}; }

Result<int, std::string> sum_checked(bool good) {
  VELLOX_TRY(check(good));
  std::unique_ptr<int> box = VELLOX_TRY(boxed(5));
  const auto pair = VELLOX_TRY(pair_of<int, int>(1, 2));
  return *box + pair.first + pair.second;
}

TEST(ResultTryTest, VoidResultsMoveOnlyValuesAndCommas) {
  auto good = sum_checked(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);
  auto bad = sum_checked(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "refused");
}

// The mapping form converts the error on its way up, and only then.
Result<int, AppError> read_size(bool fail) {
  auto io = [&]() -> Result<int, IoError> {
    if (fail) return err(IoError::from_errno(ENOSPC));
    return 7;
  };
  return VELLOX_TRY_MAP(io(), app_error_from_io) * 2;
}

TEST(ResultTryTest, MapConvertsTheErrorOnly) {
  auto good = read_size(false);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 14);
  auto bad = read_size(true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::DiskFull);
}

// Inside a lambda the error leaves the lambda, not the function around it.
TEST(ResultTryTest, ReturnsFromTheInnermostFunction) {
  std::vector<std::string> seen;
  for (char c : std::string("1a2")) {
    auto step = [&]() -> Result<void, std::string> {
      const int d = VELLOX_TRY(parse_digit(c));
      seen.push_back(std::to_string(d));
      return {};
    };
    auto r = step();
    if (!r) seen.push_back(r.error());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "not a digit: a", "2"}));
}

}  // namespace
}  // namespace vellox
