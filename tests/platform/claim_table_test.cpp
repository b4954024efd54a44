// Exclusive claims of media within the process: who holds what, how a disk's claim covers its
// partitions, and how a holder is asked to give a claim up.
#include "platform/diskarb/claim_table.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace {

using platform::diskarb::ClaimTable;

// sdb with two partitions, and sdc.
ClaimTable table() {
  // The table learns the layout only through this lookup: a partition gives its disk, a disk gives
  // itself, and nullopt means that there is no such medium, which a claim reports as ENOENT.
  return ClaimTable([](const std::string& name) -> std::optional<std::string> {
    static const std::map<std::string, std::string> disks = {
        {"sdb", "sdb"}, {"sdb1", "sdb"}, {"sdb2", "sdb"}, {"sdc", "sdc"}};
    auto it = disks.find(name);
    if (it == disks.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ClaimTableTest, AClaimOfADiskCoversItsPartitions) {
  ClaimTable claims = table();
  EXPECT_EQ(claims.claim("sdb", "tool"), 0);
  EXPECT_EQ(claims.holder("sdb"), "tool");
  EXPECT_EQ(claims.holder("sdb2"), "tool");
  EXPECT_EQ(claims.holder("sdc"), std::nullopt);
  // Repeated claims do not add up: the single release below ends the claim.
  EXPECT_EQ(claims.claim("sdb", "tool"), 0) << "claimed again by its holder";

  // An owner that does not hold the claim gets the same ENOENT as one releasing a medium nobody
  // has claimed.
  EXPECT_EQ(claims.release("sdb", "someone else"), ENOENT);
  EXPECT_EQ(claims.release("sdb", "tool"), 0);
  EXPECT_EQ(claims.holder("sdb2"), std::nullopt);
  EXPECT_EQ(claims.release("sdb", "tool"), ENOENT);
}

TEST(ClaimTableTest, ClaimsOfAnotherOwnerConflictAlongTheDisk) {
  struct Case {
    const char* what;
    const char* held;
    const char* wanted;
    int status;
  };
  const Case cases[] = {
      {"the same medium", "sdb1", "sdb1", EBUSY},
      {"a partition of a claimed disk", "sdb", "sdb1", EBUSY},
      {"the disk of a claimed partition", "sdb1", "sdb", EBUSY},
      {"another partition of the same disk", "sdb1", "sdb2", 0},
      {"another disk", "sdb", "sdc", 0},
      {"a medium that does not exist", "sdb", "sdz", ENOENT},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so that a claim granted in one row cannot conflict in the next.
    ClaimTable claims = table();
    ASSERT_EQ(claims.claim(c.held, "first"), 0) << c.what;
    EXPECT_EQ(claims.claim(c.wanted, "second"), c.status) << c.what;
    EXPECT_EQ(claims.holder(c.held), "first") << c.what;
  }
}

TEST(ClaimTableTest, TheHolderDecidesWhetherToGiveAClaimUp) {
  ClaimTable claims = table();
  std::vector<std::string> asked;
  bool agree = false;
  // The third argument is asked when another owner wants the medium; its answer decides whether
  // this claim is dropped. It captures by reference, so changing agree later changes the answer.
  ASSERT_EQ(claims.claim("sdb", "first", [&](const std::string& name) {
    asked.push_back(name);
    return agree;
  }), 0);

  EXPECT_EQ(claims.claim("sdb1", "second"), EBUSY);
  EXPECT_EQ(claims.holder("sdb1"), "first");
  agree = true;
  EXPECT_EQ(claims.claim("sdb1", "second"), 0);
  EXPECT_EQ(claims.holder("sdb1"), "second");
  // Giving up is not partial: the claim on sdb goes as a whole, and the second owner gets just
  // sdb1, which leaves sdb2 free.
  EXPECT_EQ(claims.holder("sdb2"), std::nullopt) << "the disk's claim was given up";
  // The holder is asked about the medium it claimed, sdb, not about the sdb1 that was wanted, once
  // for each attempt.
  EXPECT_EQ(asked, (std::vector<std::string>{"sdb", "sdb"}));
}

TEST(ClaimTableTest, ACallbackMayUseTheTable) {
  ClaimTable claims = table();
  // The callback calls back into the table while a claim is in progress, so the table must not
  // hold a non-recursive lock around it. The claim also has to succeed when the callback has
  // already released the old one itself.
  ASSERT_EQ(claims.claim("sdc", "first", [&](const std::string& name) { return claims.release(name, "first") == 0; }),
            0);
  EXPECT_EQ(claims.claim("sdc", "second"), 0);
  EXPECT_EQ(claims.holder("sdc"), "second");
}

TEST(ClaimTableTest, ForgettingADiskDropsTheClaimsOfItsPartitions) {
  ClaimTable claims = table();
  ASSERT_EQ(claims.claim("sdb1", "first"), 0);
  ASSERT_EQ(claims.claim("sdb2", "second"), 0);
  ASSERT_EQ(claims.claim("sdc", "first"), 0);
  // Forgetting goes by disk and not by owner: both partitions lose their claims, while the first
  // owner keeps sdc.
  claims.forget("sdb");
  EXPECT_EQ(claims.holder("sdb1"), std::nullopt);
  EXPECT_EQ(claims.holder("sdb2"), std::nullopt);
  EXPECT_EQ(claims.holder("sdc"), "first");
}

TEST(ClaimTableTest, OneOfManyThreadsWinsAClaim) {
  ClaimTable claims = table();
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Even threads want sdb1 and odd ones sdb, which conflict with each other. The owner names
      // must differ, because a repeated claim by the same owner would also return 0 and be
      // counted.
      if (claims.claim(i % 2 ? "sdb" : "sdb1", "owner" + std::to_string(i)) == 0) ++granted;
    });
  for (auto& t : threads) t.join();
  // No claim has a callback and none is released, so the first one granted shuts out the other
  // seven, whatever the order.
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
