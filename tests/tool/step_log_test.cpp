/*
 * Pins down the text and nesting of the step log. A LogScope writes a started line, indents what
 * is printed inside it and, when destroyed, writes completed unless fail was called; the indent
 * lives in the LogContext that nested scopes share. The tests let their scopes end before they
 * compare the whole log, which is why the inner braces matter. Errors stored by set_error are
 * tested here too, as a record kept apart from the log.
 */
#include "tool/step_log.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/step_log_file.h"
#include "tool/tool_error.h"

namespace {

// A context with a log file of its own.
class StepLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return log_.lines(); }

  // Has to stay ahead of context_, which is bound to this object's context: members are
  // initialised in the order of their declaration.
  qmtest::StepLogFile log_;
  LogContext& context_ = *log_.context();
};

// Stands for a step called by another. After fail the scope still ends through its destructor,
// which brings the indent back to the caller's.
bool nested_step(LogContext* context, bool fail) {
  LogScope scope(context, "find_recovery");
  LogContext::print(context, 3, "searching %d volumes", 2);
  if (fail) {
    scope.fail("%s", "no image");
    return false;
  }
  return true;
}

TEST_F(StepLogTest, NestedScopesIndentByTwoSpacesPerLevel) {
  {
    LogScope scope(&context_, "auto");
    LogContext::print(&context_, 3, "source app %s", "/Volumes/A/App.app");
    // A scope moves the indent by two: from -1 to 0 for its started line, then to 1 for what is
    // inside. The nested step therefore starts at 2, four spaces in, and prints at 3, six spaces
    // in.
    EXPECT_EQ(context_.indent, 1);
    nested_step(&context_, false);
    LogContext::print(&context_, 2, "back in %s", "auto");
  }
  EXPECT_EQ(context_.indent, -1);
  const std::vector<std::string> expected = {
      "[I] auto started",
      "[I]   source app /Volumes/A/App.app",
      "[I]     find_recovery started",
      "[I]       searching 2 volumes",
      "[I]       completed",
      "[W]   back in auto",
      "[I]   completed",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(StepLogTest, AFailedScopeWritesOneFailedLineAndNoCompleted) {
  {
    LogScope scope(&context_, "auto");
    nested_step(&context_, true);
    LogContext::print(&context_, 3, "after");
    scope.fail("step %s failed", "find_recovery");
    // The failed line is written at indent 1, then fail steps back to 0; the destructor takes the
    // last step to -1 and writes nothing.
    EXPECT_EQ(context_.indent, 0);
  }
  EXPECT_EQ(context_.indent, -1);
  const std::vector<std::string> expected = {
      "[I] auto started",
      "[I]     find_recovery started",
      "[I]       searching 2 volumes",
      "[E]       failed: no image",
      "[I]   after",
      "[E]   failed: step find_recovery failed",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(StepLogTest, AScopeLeftByAnExceptionCompletesAndRestoresTheIndent) {
  try {
    // Unwinding destroys the scope before the handler runs, and the destructor writes completed as
    // on a normal exit. A step that wants a failed line has to call fail itself.
    LogScope scope(&context_, "clone_dmg");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(context_.indent, -1);
  const std::vector<std::string> expected = {"[I] clone_dmg started", "[I]   completed"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(StepLogTest, FailingTwiceLogsBothButMovesTheIndentOnce) {
  {
    LogScope scope(&context_, "inject_app");
    scope.fail("first");
    // The first call already moved the indent from 1 to 0, so this line has no spaces in front.
    // Moving it again would let the scope end below -1.
    scope.fail("second");
  }
  EXPECT_EQ(context_.indent, -1);
  const std::vector<std::string> expected = {"[I] inject_app started", "[E]   failed: first", "[E] failed: second"};
  EXPECT_EQ(lines(), expected);
}

TEST(StepLogWithoutFile, NothingIsWrittenButIndentAndErrorsStillWork) {
  LogContext context;
  std::shared_ptr<KV::Error> error;
  {
    LogScope scope(&context, "find_dest");
    EXPECT_EQ(context.indent, 1);
    LogContext::print(&context, 3, "%s", "dropped");
    set_error(&error, ToolError::destination_not_found, "Failed to find clone destination.");
    scope.fail("no destination");
  }
  EXPECT_EQ(context.indent, -1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 7);
  // Print, the scope and its fail all have to accept a null context.
  LogContext::print(nullptr, 3, "no context");
  LogScope no_context(nullptr, "none");
  no_context.fail("still no context");
}

// Lines printed before the log opens wait for it: they come first, as they were printed (their
// level and indent), and later lines follow them.
TEST_F(StepLogTest, LinesHeldUntilTheLogOpensAreWrittenFirst) {
  kvlog* log = context_.log;
  context_.log = nullptr;
  context_.holding = true;
  {
    LogScope scope(&context_, "auto");
    nested_step(&context_, true);
    // The log must be back in the context before the held lines are written to it. The indent is 1
    // by now, yet "find_recovery started" keeps the four spaces it had when printed.
    context_.log = log;
    write_held_lines(&context_);
    EXPECT_FALSE(context_.holding);
    LogContext::print(&context_, 3, "source: %s", "/Volumes/A");
  }
  const std::vector<std::string> expected = {
      "[I] auto started",
      "[I]     find_recovery started",
      "[I]       searching 2 volumes",
      "[E]       failed: no image",
      "[I]   source: /Volumes/A",
      "[I]   completed",
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_TRUE(context_.held.empty());
}

TEST(SetError, StoresAToolErrorAndReplacesThePrevious) {
  std::shared_ptr<KV::Error> error;
  set_error(&error, ToolError::destination_not_opened, "Failed to open disk (%s)", "/dev/sdb3");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, "KV::OSXQuillmore");
  EXPECT_EQ(error->code, 805);
  EXPECT_EQ(error->message.str(), "Failed to open disk (/dev/sdb3)");
  EXPECT_TRUE(error->user_info.empty());

  std::shared_ptr<KV::Error> first = error;
  set_error(&error, ToolError::user_canceled, "User canceled.");
  // The pointers differ because a new record is made, so whoever holds the earlier one keeps its
  // contents.
  EXPECT_NE(error, first);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->message.str(), "User canceled.");
  EXPECT_EQ(first->code, 805);  // the earlier record itself is untouched

  EXPECT_NO_THROW(set_error(nullptr, ToolError::mount_failed, "Failed to mount with output: %s\n", "x"));
}

TEST(SetError, KeepsTheErrorWhenTheMessageIsNotUtf8) {
  std::shared_ptr<KV::Error> error;
  // The byte E9 opens a three-byte UTF-8 sequence that the full stop cannot continue. That one
  // byte becomes U+FFFD (EF BF BD) and the full stop stays.
  set_error(&error, ToolError::source_app_not_found, "Invalid mount point for %s.", "/Volumes/Caf\xE9");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(error->message.str(), "Invalid mount point for /Volumes/Caf\xEF\xBF\xBD.");
}

}  // namespace
