// The media framework's console messages: an error at level 1, a warning at level 2, each made
// into its text before the level is looked at, with "%@" taking an object's description.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "media/medium/media_log.h"
#include "tests/support/log_capture.h"

namespace {

// An object that describes itself and counts how often it was asked to.
struct Described {
  std::string text;
  mutable int asked = 0;
  std::string description() const {
    ++asked;
    return text;
  }
};

TEST(MediaConsoleLog, ErrorsAndWarningsAreFormattedThenWrittenAtTheirLevel) {
  const Described disk{"sdb1 <Data>"};
  const auto shared = std::make_shared<Described>(Described{"sdb2 <EFI>"});
  struct Case {
    const char* what;
    void (*log)(const Described&, const std::shared_ptr<Described>&);
    std::string printed;
  } cases[] = {
      {"an error with text and a number",
       [](const Described&, const std::shared_ptr<Described>&) { KVLogError("%s: Cannot read %d tables", "KVMediaController", 2); },
       "[1] KVMediaController: Cannot read 2 tables\n"},
      {"a warning",
       [](const Described&, const std::shared_ptr<Described>&) { KVLogWarning("%s", "EFI legacy mode detected"); },
       "[2] EFI legacy mode detected\n"},
      {"objects by reference and by shared pointer",
       [](const Described& d, const std::shared_ptr<Described>& s) { KVLogError("%@ and %@ are busy", d, s); },
       "[1] sdb1 <Data> and sdb2 <EFI> are busy\n"},
      // The message is one text: a directive that it carries is not read again.
      {"a percent sign in an argument",
       [](const Described&, const std::shared_ptr<Described>&) { KVLogWarning("%s", "100%d done"); },
       "[2] 100%d done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::LogCapture log(4);
    c.log(disk, shared);
    EXPECT_EQ(log.text(), c.printed);
  }
}

TEST(MediaConsoleLog, TheTextIsMadeBeforeTheLevelIsLookedAt) {
  struct Case {
    int threshold;
    std::string printed;
  } cases[] = {
      {0, ""},
      {1, "[1] volume Data\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    const Described volume{"Data"};
    qmtest::LogCapture log(c.threshold);
    KVLogError("volume %@", volume);
    EXPECT_EQ(log.text(), c.printed);
    EXPECT_EQ(volume.asked, 1) << "described whether or not it is written";
  }
  // A warning below the threshold is formatted too, and not written.
  const Described volume{"Data"};
  qmtest::LogCapture log(1);
  KVLogWarning("volume %@", volume);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(volume.asked, 1);
}

}  // namespace
