/*
 * Checks a weak reference that can serve as a key in a hashed set, and the helpers that join path
 * components or look up applications. The reference is followed past the end of its object: the
 * hash must stay, while equality is lost.
 */
#include <cerrno>
#include <memory>
#include <unordered_set>

#include <gtest/gtest.h>

#include "media/extensions/url_extensions.h"
#include "media/extensions/weak_object_reference.h"

namespace KV {
namespace {

struct Medium {
  int id;
};

TEST(WeakObjectReference, KeepsItsHashWhenTheObjectGoes) {
  auto medium = std::make_shared<Medium>(Medium{1});
  auto other = std::make_shared<Medium>(Medium{2});
  const WeakObjectReference<Medium> a(medium), a_again(medium), b(other);
  const size_t hash = a.hash();
  EXPECT_EQ(a, a_again);
  EXPECT_FALSE(a == b);
  // The set holds only the first reference; the second finds it because references to the same
  // living object are equal and hash alike.
  std::unordered_set<WeakObjectReference<Medium>, WeakObjectReference<Medium>::Hash> set{a};
  EXPECT_EQ(set.count(a_again), 1u);

  // This was the only owner, so the object dies here; the references do not keep it alive.
  medium.reset();
  EXPECT_EQ(a.object(), nullptr);
  EXPECT_EQ(a.hash(), hash);
  EXPECT_FALSE(a == a_again) << "a reference whose object is gone equals none";
  EXPECT_EQ(b.object(), other);
}

TEST(UrlExtensions, AppendsComponentsInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
    std::string expected;
  } cases[] = {
      {"/media/Recovery", {"System", "Library", "CoreServices"}, "/media/Recovery/System/Library/CoreServices"},
      {"/media/Recovery/", {"Install.app"}, "/media/Recovery/Install.app"},
      {"/", {"tmp"}, "/tmp"},
      {"/x", {}, "/x"},
      {"/x", {"", "y"}, "/x/y"},
  };
  // An empty component adds no slash: "/x" with "" and "y" gives "/x/y".
  for (const Case& c : cases) EXPECT_EQ(url_by_appending_path_components(c.path, c.components), c.expected) << c.path;
}

TEST(UrlExtensions, NoApplicationRegistryOnThisSystem) {
  int error = 0;
  EXPECT_TRUE(urls_for_bundle_identifier("com.example.finder", &error).empty());
  EXPECT_EQ(error, ENOENT);
  // Cleared so that the second call has to set the error itself.
  error = 0;
  EXPECT_EQ(url_for_default_application_opening("/tmp/a.txt", &error), "");
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace KV
