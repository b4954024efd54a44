// A test that lacks a prerequisite must never pass unnoticed: skipped with the need named on a
// developer's machine, failed under CI. scripts/tally-tests reads these messages.
#include "tests/support/environment.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qmtest {
namespace {

// Sets or unsets CI for its lifetime.
class CiVariable {
 public:
  explicit CiVariable(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value)
      setenv("CI", value, 1);
    else
      unsetenv("CI");
  }
  ~CiVariable() {
    if (old_)
      setenv("CI", old_->c_str(), 1);
    else
      unsetenv("CI");
  }

 private:
  std::optional<std::string> old_;
};

// What QM_REQUIRE records when `met` is false and CI is `ci` (null: unset).
std::vector<::testing::TestPartResult> required(bool met, const char* ci) {
  CiVariable variable(ci);
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    [met] { QM_REQUIRE(met, "the program " + std::string("nowhere-7")); }();
  }
  std::vector<::testing::TestPartResult> recorded;
  for (int i = 0; i < results.size(); ++i) recorded.push_back(results.GetTestPartResult(i));
  return recorded;
}

TEST(Environment, AMissingPrerequisiteIsASkipOnlyOutsideCi) {
  struct Case {
    const char* ci;
    ::testing::TestPartResult::Type type;
    const char* message;
  } cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip, "needs the program nowhere-7"},
      {"", ::testing::TestPartResult::kSkip, "needs the program nowhere-7"},
      {"false", ::testing::TestPartResult::kSkip, "needs the program nowhere-7"},
      {"0", ::testing::TestPartResult::kSkip, "needs the program nowhere-7"},
      {"true", ::testing::TestPartResult::kFatalFailure,
       "needs the program nowhere-7 (a missing prerequisite fails under CI)"},
      {"1", ::testing::TestPartResult::kFatalFailure,
       "needs the program nowhere-7 (a missing prerequisite fails under CI)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci ? std::string("CI=") + c.ci : "CI unset");
    const std::vector<::testing::TestPartResult> results = required(false, c.ci);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type(), c.type);
    EXPECT_THAT(results[0].message(), ::testing::HasSubstr(c.message));
  }
}

TEST(Environment, AMetPrerequisiteRecordsNothing) {
  for (const char* ci : {static_cast<const char*>(nullptr), "true"}) EXPECT_TRUE(required(true, ci).empty());
}

}  // namespace
}  // namespace qmtest
