// KV::Error and its helpers.
#include "foundation/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using korvane::u8string;

TEST(ErrorRecord, DomainsAndKeys) {
  struct Case {
    const char* name;
    const std::string& value;
    const char* expected;
  };
  // The expected texts are written out instead of taken from the constants, so a changed spelling
  // fails here.
  const Case cases[] = {
      {"system domain", KV::error_domain_system, "KV::SYSTEM"},
      {"item-layer domain", KV::error_domain_fs, "KV::FS"},
      {"partitioning domain", KV::error_domain_disk_imager, "KV::DiskImager"},
      {"tool domain", KV::error_domain_osx_quillmore, "KV::OSXQuillmore"},
      {"sub-error key", KV::error_key_suberr, "kv.error.suberr"},
      {"unset properties key", KV::error_key_unset_pids, "kv.fs.item.unset_pids"},
      {"copy source key", KV::error_key_copy_source, "kv.fs.copy_source"},
      {"copy destination key", KV::error_key_copy_dest, "kv.fs.copy_dest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
}

TEST(ErrorRecord, ConstructionAndCopy) {
  // This record ends up inside e twice, directly and as a value in a map, so that copying is
  // tested for both kinds of stored value.
  auto inner = std::make_shared<KV::Error>(KV::error_domain_fs, u8string("/a/b"), -999998);
  auto e = std::make_shared<KV::Error>(KV::error_domain_fs, u8string("Unknown error."), -999999);
  EXPECT_TRUE(e->user_info.empty());
  EXPECT_FLOAT_EQ(e->user_info.max_load_factor(), 1.0f);
  e->add_user_info(*inner, KV::error_key_suberr);
  e->add_user_info(std::map<int, KV::Error>{{7, *inner}}, KV::error_key_unset_pids);

  KV::Error copy(*e);
  EXPECT_EQ(copy.domain, "KV::FS");
  EXPECT_EQ(copy.message.str(), "Unknown error.");
  EXPECT_EQ(copy.code, -999999);
  EXPECT_FLOAT_EQ(copy.user_info.max_load_factor(), 1.0f);
  ASSERT_EQ(copy.user_info.size(), 2u);

  // Each user-info value is cloned: changing the copy's leaves the original's alone.
  boost::any_cast<KV::Error&>(copy.user_info.at(KV::error_key_suberr)).code = 1;
  // Still -999998 although the copy's value was just set to 1, so the two records do not share
  // what they store.
  EXPECT_EQ(boost::any_cast<const KV::Error&>(e->user_info.at(KV::error_key_suberr)).code, -999998);
  EXPECT_EQ(boost::any_cast<const KV::Error&>(e->user_info.at(KV::error_key_suberr)).message.str(), "/a/b");
  using PerProperty = std::map<int, KV::Error>;
  // The cast needs the exact stored type, std::map<int, KV::Error>; with any other it throws and
  // the test fails.
  EXPECT_EQ(boost::any_cast<PerProperty&>(copy.user_info.at(KV::error_key_unset_pids)).at(7).code, -999998);
}

TEST(ErrorRecord, AddUserInfoKeepsTheFirstValue) {
  struct Case {
    const char* name;
    boost::any first;
    boost::any second;
  };
  // The pairs differ in type where they can, to show that the first value also wins over one of
  // another type.
  const Case cases[] = {
      {"two texts", std::string("/first"), std::string("/second")},
      {"a number, then a text", 1, std::string("two")},
      {"an error, then a number", KV::Error("KV::FS", u8string("a"), -2), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KV::Error e(KV::error_domain_fs, u8string("x"), -1);
    e.add_user_info(c.first, KV::error_key_copy_source);
    e.add_user_info(c.second, KV::error_key_copy_source);
    ASSERT_EQ(e.user_info.size(), 1u);
    // boost::any has no comparison, so the types stand in for the values. That cannot separate the
    // two texts of the first row, which is why the values themselves are read after the loop.
    EXPECT_EQ(e.user_info.at(KV::error_key_copy_source).type(), c.first.type());
  }
  KV::Error e(KV::error_domain_fs, u8string("x"), -1);
  e.add_user_info(std::string("/src"), KV::error_key_copy_source);
  e.add_user_info(std::string("/other"), KV::error_key_copy_source);
  e.add_user_info(std::string("/dst"), KV::error_key_copy_dest);
  EXPECT_EQ(boost::any_cast<std::string>(e.user_info.at(KV::error_key_copy_source)), "/src");
  EXPECT_EQ(boost::any_cast<std::string>(e.user_info.at(KV::error_key_copy_dest)), "/dst");
}

TEST(ErrorFromErrno, DomainCodeTextAndErrnoKept) {
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {
      {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EINVAL", EINVAL}, {"no error", 0},
      {"EINPROGRESS", EINPROGRESS}, {"a number the system does not know", 9999}, {"negative", -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fetched before errno is set, because strerror may itself change errno, and copied because a
    // later call may overwrite its buffer.
    std::string expected = std::strerror(c.err);
    // A value unlike any of the inputs, so that a change to errno inside error_from_errno cannot
    // go unnoticed.
    errno = 4321;
    auto e = KV::error_from_errno(c.err);
    EXPECT_EQ(errno, 4321);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, "KV::SYSTEM");
    EXPECT_EQ(e->code, c.err);
    EXPECT_EQ(e->message.str(), expected);
    EXPECT_TRUE(e->user_info.empty());
  }
  // Here errno already equals the code passed in, the usual situation in a caller, and must also
  // survive.
  errno = ENOENT;
  EXPECT_EQ(KV::error_from_errno(2)->message.str(), "No such file or directory");
  EXPECT_EQ(errno, ENOENT);
}

TEST(ErrorFopen, FailuresGoToTheSlotOnlyWhenGiven) {
  qmtest::TempDir dir;
  const std::string missing = dir.path() + "/missing";
  const std::string existing = dir.path() + "/there";
  qmtest::write_file(existing, "");
  struct Case {
    const char* name;
    std::string path;
    const char* mode;
    int err;  // 0: opens
  };
  // None of these failures rests on permission bits, so the rows give the same result when the
  // tests run as root.
  const Case cases[] = {
      {"a missing file for reading", missing, "rb", ENOENT},
      {"a file in a missing folder for writing", dir.path() + "/no/such", "wb", ENOENT},
      {"a folder for writing", dir.path(), "r+b", EISDIR},
      {"an existing file", existing, "rb", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No slot: nothing stored, null on failure.
    FILE* f = KV::fopen(u8string(c.path), c.mode, nullptr);
    EXPECT_EQ(f == nullptr, c.err != 0);
    if (f) std::fclose(f);

    // A slot holding an earlier error: replaced (and released) on failure, untouched on success.
    auto earlier = std::make_shared<KV::Error>("earlier", u8string("earlier"), 77);
    std::weak_ptr<KV::Error> watch = earlier;
    // Moving leaves the slot as the only owner. The weak pointer therefore expires as soon as the
    // slot lets go of the earlier error, which is checked in the failing cases.
    std::shared_ptr<KV::Error> slot = std::move(earlier);
    f = KV::fopen(u8string(c.path), c.mode, &slot);
    ASSERT_TRUE(slot);
    if (c.err == 0) {
      // ASSERT is used here because the stream is passed to fileno and fclose below.
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(slot->code, 77);
      // The descriptor must not be passed on to programs started by exec.
      EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
      std::fclose(f);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(slot->domain, "KV::SYSTEM");
      EXPECT_EQ(slot->code, c.err);
      EXPECT_EQ(slot->message.str(), std::strerror(c.err));
      EXPECT_TRUE(watch.expired());
    }
  }
}

TEST(ErrorPrinting, ExceptionLines) {
  struct Case {
    const char* name;
    std::function<void()> print;
    const char* expected;
  };
  // Each row wraps its call in a function, since the two printers take different arguments. The
  // number given is expected in the text after the @ sign, and the closing newline is part of the
  // comparison.
  const Case cases[] = {
      {"runtime_error at line 45", [] { KV::print_exception(std::runtime_error("it broke"), 45); },
       "Exception @ 45: it broke\n"},
      {"invalid UTF-8 at line 113", [] { KV::print_exception(utf8::invalid_utf8(uint8_t{0xFF}), 113); },
       "Exception @ 113: Invalid UTF-8\n"},
      {"unknown exception at line 110", [] { KV::print_unknown_exception(110); },
       "Unknown exception @ 110\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::StdoutCapture out;
    c.print();
    EXPECT_EQ(out.finish(), c.expected);
  }
}

TEST(ErrorLocalize, MessagesStandAsTheyAre) {
  struct Case {
    const char* name;
    const char* message;
    const char* stored;
  };
  const Case cases[] = {
      {"English", "Property is not implemented.", "Property is not implemented."},
      {"empty", "", ""},
      {"non-ASCII", "Fichier \xC3\xA9tranger", "Fichier \xC3\xA9tranger"},
      {"decomposed text is composed as every u8string", "e\xCC\x81", "\xC3\xA9"},
  };
  // The table is global, so an entry left by another test could replace one of these messages. The
  // translation test clears it for the same reason.
  ASSERT_TRUE(KV::localization_table.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::StdoutCapture out;
    u8string r = KV::localize(c.message);
    // A message without a translation is returned quietly; nothing may be printed about it.
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(r.str(), c.stored);
  }
}

TEST(ErrorLocalize, TranslationWhenTheTableHasOne) {
  // The key is the whole English message. Looking it up gives the stored text instead of the one
  // passed in.
  KV::localization_table.emplace(u8string("Unknown error."), u8string("Erreur inconnue."));
  u8string r = KV::localize("Unknown error.");
  KV::localization_table.clear();
  EXPECT_EQ(r.str(), "Erreur inconnue.");
}

TEST(ErrorLocalize, InvalidUtf8IsPrintedThenRaised) {
  qmtest::StdoutCapture out;
  // Stays -1 if nothing is thrown, so the last check also proves that the exception reached the
  // caller and was not just printed.
  int octet = -1;
  try {
    KV::localize("bad \xFF text");
  } catch (const utf8::invalid_utf8& e) {
    octet = e.utf8_octet();
  }
  // Ends the capture before any check can fail, so that the test framework's own output does not
  // land in it. The number is compared too, so it has to stay in step with what localize prints.
  EXPECT_EQ(out.finish(), "Exception @ 45: Invalid UTF-8\n");
  EXPECT_EQ(octet, 0xFF);
}

}  // namespace
