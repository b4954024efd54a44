// The smaller conveniences: distinct placeholders for "no value", coordinates in numbers, the
// bytes of a file name, call stacks as failure reports write them, and one wait on a run loop.
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/extensions/foundation_extensions.h"
#include "platform/process_image.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/support/temp_dir.h"

namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Adds nothing of its own: it shows that an object of a subclass counts as a placeholder, also
// when held through a pointer to const.
struct Derived : KVNullDistinct {};
// The virtual destructor makes this class polymorphic, so isNull meets an unrelated type with
// run-time type information here, and with the int below a type that has none.
struct Other {
  virtual ~Other() = default;
};

TEST(NullDistinct, EachPlaceholderIsAnObjectOfItsOwnAndKnownAsOne) {
  const std::shared_ptr<KVNullDistinct> a = KVNullDistinct::null(), b = KVNullDistinct::null();
  // Shared pointers compare by address. Both objects are held at once, so the second cannot reuse
  // the memory of the first and seem equal to it.
  EXPECT_NE(a, b);
  // As keys, two placeholders stay two entries.
  std::map<std::shared_ptr<KVNullDistinct>, int> keyed{{a, 1}, {b, 2}};
  EXPECT_EQ(keyed.size(), 2u);
  EXPECT_TRUE(KVNullDistinct::isNull(a));
  EXPECT_TRUE(KVNullDistinct::isNull(std::make_shared<Derived>()));
  EXPECT_TRUE(KVNullDistinct::isNull(std::shared_ptr<const Derived>(std::make_shared<Derived>())));
  // An empty pointer of the right static type is not a placeholder: an object has to be there.
  EXPECT_FALSE(KVNullDistinct::isNull(std::shared_ptr<KVNullDistinct>()));
  EXPECT_FALSE(KVNullDistinct::isNull(std::make_shared<Other>()));
  EXPECT_FALSE(KVNullDistinct::isNull(std::make_shared<int>(0)));
}

TEST(NumberExtensions, ACoordinateKeepsItsValueAndOtherNumbersConvert) {
  struct Case {
    const char* what;
    platform::Value number;
    double value;
  } cases[] = {
      {"a coordinate", KV::number_with_cgfloat(12.75), 12.75},
      {"a negative one", KV::number_with_cgfloat(-0.5), -0.5},
      {"the smallest step", KV::number_with_cgfloat(std::numeric_limits<double>::denorm_min()),
       std::numeric_limits<double>::denorm_min()},
      {"an integer", platform::Value(int64_t{7}), 7.0},
      {"true", platform::Value(true), 1.0},
      {"a text", platform::Value(std::string("12")), 0.0},
      {"nothing", platform::Value(), 0.0},
  };
  // The comparison is exact, not within a tolerance: the smallest step would fail if the value
  // went through a float, which would round it to 0. A text gives 0 even when it spells a number,
  // so "12" is not read as 12.
  for (const Case& c : cases) EXPECT_EQ(KV::cgfloat_value(c.number), c.value) << c.what;
  EXPECT_TRUE(KV::number_with_cgfloat(3.0).is_real()) << "not turned into an integer";
}

TEST(StringExtensions, TheFileSystemRepresentationIsTheNameOrNothing) {
  using namespace std::string_literals;
  // The two cases with a NUL need the s suffix, which keeps the literal's full length. Without it
  // the string would end at the NUL and the case would test an ordinary, valid path.
  struct Case {
    const char* what;
    std::string text;
    // No value means the text was refused. That differs from an empty string, which is the proper
    // answer to an empty text.
    std::optional<std::string> bytes;
  } cases[] = {
      {"a path", "/Volumes/Recovery HD/BaseSystem.dmg", "/Volumes/Recovery HD/BaseSystem.dmg"},
      // Names are kept as they are written: composed and decomposed forms name different files.
      {"composed", "/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
      {"decomposed", "/tmp/cafe\xcc\x81", "/tmp/cafe\xcc\x81"},
      {"empty", "", ""},
      {"a NUL inside", "/tmp/safe\0/../../etc/passwd"s, std::nullopt},
      {"a NUL at the end", "/tmp/name\0"s, std::nullopt},
      {"no UTF-8", "/tmp/\xff\xfe", std::nullopt},
      {"a cut character", "/tmp/caf\xc3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KV::safe_file_system_representation(c.text), c.bytes) << c.what;
}

TEST(CallStack, AddressesThenTheLoadAddress) {
  // Each address becomes hexadecimal text with a 0x prefix and no padding, in the order given, and
  // the load address comes last.
  EXPECT_EQ(KV::formatted_call_stack_return_addresses({0x1, 0x7f12deadbeef}, 0x555555554000),
            (std::vector<std::string>{"0x1", "0x7f12deadbeef", "0x555555554000"}));
  // An unknown load address still takes its line, written as 64 one bits, so the last line is the
  // load address even when the stack is empty.
  EXPECT_EQ(KV::formatted_call_stack_return_addresses({}, std::nullopt),
            std::vector<std::string>{"0xffffffffffffffff"});

  // The load address is the start of the first mapping the kernel lists for this process.
  std::ifstream maps("/proc/self/maps");
  std::string first;
  ASSERT_TRUE(std::getline(maps, first));
  // A line begins with "start-end" in hexadecimal without a prefix, so the digits before the first
  // dash are read in base 16.
  const uint64_t start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
  ASSERT_EQ(platform::process_load_address(), start);
  const std::vector<uintptr_t> stack = platform::call_stack_return_addresses();
  ASSERT_GE(stack.size(), 2u);
  // The kernel lists mappings by rising address, so the first start is the lowest and no return
  // address can lie below it.
  for (const uintptr_t address : stack) EXPECT_GE(address, start);
  // Without a second argument the formatter puts in the load address of this process, which the
  // check of the last line confirms.
  const std::vector<std::string> lines = KV::formatted_call_stack_return_addresses(stack);
  ASSERT_EQ(lines.size(), stack.size() + 1);
  // In base 16 stoull accepts the 0x prefix, so the formatted lines can be read back as they are.
  EXPECT_EQ(std::stoull(lines.back(), nullptr, 16), start);
  EXPECT_EQ(std::stoull(lines.front(), nullptr, 16), stack.front());
  EXPECT_EQ(platform::call_stack_return_addresses(1).size(), 1u);
}

TEST(CallStack, AMapsFileWithoutAMappingGivesNoLoadAddress) {
  qmtest::TempDir dir;
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    std::optional<uint64_t> start;
  } cases[] = {
      {"a mapping", "55d0c0a1b000-55d0c0a1d000 r--p 00000000 fe:00 12 /usr/bin/x\n", 0x55d0c0a1b000},
      {"a mapping without a name", "7f0000000000-7f0000001000 rw-p 00000000 00:00 0\n", 0x7f0000000000},
      {"no file", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"no dash", "55d0c0a1b000 r--p\n", std::nullopt},
      {"no address", "-55d0c0a1d000 r--p\n", std::nullopt},
      {"not hexadecimal", "55d0zz-55d0c0a1d000 r--p\n", std::nullopt},
      {"too long a number", "1ffffffffffffffff-2 r--p\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("maps");
    // The cases share one path. Without the removal, the "no file" case would read what the case
    // before it had written.
    std::remove(path.c_str());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is read.
    if (c.text) std::ofstream(path) << c.text;
    // The number that is too long has 17 hexadecimal digits and needs 65 bits: it gives no value
    // rather than a wrapped or clamped one.
    EXPECT_EQ(platform::lowest_mapping_start(path.c_str()), c.start) << c.what;
  }
}

TEST(RunLoopExtensions, OneWaitEndsWithTheFirstEventOrTheTimeOut) {
  // On the fake clock the waits take no real time, and the time passed can be compared for
  // equality.
  rt::testing::ScopedRuntime runtime(rt::testing::ClockMode::fake);
  rt::RunLoop& loop = *rt::RunLoop::current();

  // Nothing comes: the whole time passes.
  platform::Clock::time_point begin = platform::Clock::now();
  EXPECT_EQ(KV::wait_for_event_with_timeout(loop, 5), rt::RunResult::timed_out);
  EXPECT_EQ(platform::Clock::now() - begin, 5s);

  // A timer due before the end: the wait ends when it has run.
  bool fired = false;
  // The timer is due after 1 s of a 5 s wait. The clock must stand at 1 s afterwards, which shows
  // that the wait does not use up its remaining time.
  loop.perform_after(1s, [&] { fired = true; });
  begin = platform::Clock::now();
  EXPECT_EQ(KV::wait_for_event_with_timeout(loop, 5), rt::RunResult::handled);
  EXPECT_TRUE(fired);
  EXPECT_EQ(platform::Clock::now() - begin, 1s);

  // Work posted from another thread while the loop waits.
  bool posted = false;
  rt::start_thread("poster", [&] {
    rt::RunLoop::main()->post([&] { posted = true; });
  });
  // The result is handled only once the posted work has run, so the flag can be read straight
  // after; the 60 s are just an upper bound.
  EXPECT_EQ(KV::wait_for_event_with_timeout(loop, 60), rt::RunResult::handled);
  EXPECT_TRUE(posted);

  // No time, or no number: one look, without waiting.
  begin = platform::Clock::now();
  EXPECT_EQ(KV::wait_for_event_with_timeout(loop, 0), rt::RunResult::timed_out);
  EXPECT_EQ(KV::wait_for_event_with_timeout(loop, -3), rt::RunResult::timed_out);
  EXPECT_EQ(KV::wait_for_event_with_timeout(loop, std::numeric_limits<double>::quiet_NaN()), rt::RunResult::timed_out);
  // The clock has not moved over all three calls, so zero, a negative number and NaN each return
  // at once.
  EXPECT_EQ(platform::Clock::now(), begin);

  // Only the loop's own thread waits on it.
  rt::RunResult elsewhere = rt::RunResult::handled;
  // Waiting for the thread to finish makes its write to the result visible here. The result starts
  // as handled, so not_owner can only have come from the call.
  rt::start_thread("other", [&] { elsewhere = KV::wait_for_event_with_timeout(loop, 1); })->wait_until_finished();
  EXPECT_EQ(elsewhere, rt::RunResult::not_owner);
}

}  // namespace
