/*
 * Exercises the delivery of notifications by the default center and the distributed one: on which
 * thread handlers run, when they run relative to the post, which observers a post reaches, and how
 * removal, a timeout or a reset cuts delivery short. Most tests register handlers that append to a
 * list, post from the main thread or a started one, and compare the list with what should have
 * been heard. What another thread posts is delivered once the main loop runs, so those tests run
 * the loop before they expect results.
 */
#include "platform/runtime/notification_center.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/semaphore.h"
#include "platform/runtime/distributed_notification_center.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/support/test_name.h"
#include "tests/platform/runtime/runtime_fixture.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClockMode;

// A sample object to post. The tests compare shared pointers to it, so two with the same name
// still count as different objects.
struct Medium {
  std::string name;
};

class NotificationCenterTest : public qmtest::RuntimeTest {
 protected:
  NotificationCenter& center_ = NotificationCenter::default_center();
  std::vector<std::string> heard_;  // main thread only

  // Records what an observer hears, and fails when it hears it anywhere but on the main thread.
  NotificationCenter::Handler recorder(std::string who) {
    // The handler keeps a pointer to the fixture and its own copy of the label, so it must not be
    // called after the fixture is gone. The list has no lock, which is why a call off the main
    // thread counts as a failure.
    return [this, who](const Notification& notification) {
      EXPECT_TRUE(is_main_thread()) << who << " heard " << notification.name << " off the main thread";
      heard_.push_back(who + ":" + notification.name);
    };
  }
};

TEST_F(NotificationCenterTest, PostsFromOtherThreadsArriveOnTheMainThreadInPostingOrderWhileItRunsItsLoop) {
  center_.add_observer("", nullptr, recorder("any"));
  auto poster = start_thread("poster", [&] {
    for (std::string name : {"Appeared", "Mounted", "Unmounted"}) center_.post({name});
  });
  // All three posts have been made by the time this returns, so the empty list below shows that
  // delivery waits for the loop, not that the poster was slow.
  poster->wait_until_finished();
  EXPECT_TRUE(heard_.empty());

  // A run of no length still delivers what is already queued.
  main_->run_for(0s);
  EXPECT_EQ(heard_, (std::vector<std::string>{"any:Appeared", "any:Mounted", "any:Unmounted"}));
}

TEST_F(NotificationCenterTest, APostOnTheMainThreadIsDeliveredDuringThePost) {
  center_.add_observer("Probed", nullptr, recorder("probe"));
  center_.post({"Probed"});
  EXPECT_EQ(heard_, std::vector<std::string>{"probe:Probed"});
}

// One combination of what is observed and what is posted. An empty observed name stands for any
// name.
struct FilterCase {
  std::string what;
  std::string observed_name;
  // When false, the observer asks for no particular object and hears posts about any.
  bool observe_first_medium;
  std::string posted_name;
  // When false, the second medium is posted, not a null object; together with an observer of the
  // first, that checks matching by identity.
  bool post_first_medium;
  bool heard;
};

class NotificationFilterTest : public NotificationCenterTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(NotificationFilterTest, ObserversHearTheNameAndObjectTheyAskedFor) {
  const FilterCase& c = GetParam();
  auto first = std::make_shared<Medium>(Medium{"disk2"});
  auto second = std::make_shared<Medium>(Medium{"disk2"});  // equal, but another object
  center_.add_observer(c.observed_name, c.observe_first_medium ? first.get() : nullptr, recorder("o"));
  center_.post({c.posted_name, c.post_first_medium ? first : second});
  EXPECT_EQ(!heard_.empty(), c.heard);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationFilterTest,
    ::testing::Values(FilterCase{"any name any object", "", false, "Mounted", false, true},
                      FilterCase{"its name any object", "Mounted", false, "Mounted", false, true},
                      FilterCase{"another name", "Unmounted", false, "Mounted", false, false},
                      FilterCase{"its object", "Mounted", true, "Mounted", true, true},
                      FilterCase{"an equal object that is another one", "Mounted", true, "Mounted", false, false},
                      FilterCase{"any name its object", "", true, "Renamed", true, true}),
    [](const auto& info) { return qmtest::test_name_of(info.param.what); });

TEST_F(NotificationCenterTest, TheObjectAndUserInformationReachTheObserverTyped) {
  auto medium = std::make_shared<Medium>(Medium{"disk3s1"});
  auto child = std::make_shared<Medium>(Medium{"disk3s2"});
  std::shared_ptr<Medium> seen_object;
  std::shared_ptr<Medium> seen_child;
  int64_t seen_error = 0;
  bool wrong_type_is_null = false;
  center_.add_observer("ChildChange", nullptr, [&](const Notification& n) {
    seen_object = n.object.get<Medium>();
    // Asking for a type other than the posted one must give null.
    wrong_type_is_null = n.object.get<std::string>() == nullptr;
    seen_child = n.user_objects.at("add").get<Medium>();
    seen_error = n.user_info.at("error").int_or(0);
  });
  // The fields in order: name, object, plain values by key, shared objects by key. The handler
  // looks the keys up with at(), which throws if one is missing.
  center_.post({"ChildChange", medium, {{"error", 16}}, {{"add", child}}});
  EXPECT_EQ(seen_object, medium);
  EXPECT_TRUE(wrong_type_is_null);
  EXPECT_EQ(seen_child, child);
  EXPECT_EQ(seen_error, 16);
}

TEST_F(NotificationCenterTest, ObserversRemovedDuringADeliveryHearNothingMoreAndNewOnesWaitForTheNext) {
  // Declared ahead of the first observer, whose handler needs an id that exists only after the
  // second is registered. The handler captures the variable by reference and so reads the id at
  // delivery; a copy would still be 0.
  ObserverId second = 0;
  ObserverId first = center_.add_observer("Unmounted", nullptr, [&](const Notification& n) {
    heard_.push_back("first");
    center_.remove_observer(second);
    center_.add_observer("Unmounted", nullptr, recorder("late"));
  });
  second = center_.add_observer("Unmounted", nullptr, recorder("second"));
  ObserverId self = 0;
  self = center_.add_observer("Unmounted", nullptr, [&](const Notification&) {
    heard_.push_back("self");
    center_.remove_observer(self);
  });

  // The first handler removes "second" before its turn and adds "late", which must not join the
  // delivery in progress. "self" still runs, then removes itself.
  center_.post({"Unmounted"});
  EXPECT_EQ(heard_, (std::vector<std::string>{"first", "self"}));
  EXPECT_TRUE(center_.remove_observer(first));
  EXPECT_FALSE(center_.remove_observer(first));
  // Of the observers only "late" is left: "second" and "self" went during the first post, and
  // "first" was removed just above.
  center_.post({"Unmounted"});
  EXPECT_EQ(heard_.back(), "late:Unmounted");
}

TEST_F(NotificationCenterTest, AnOwnerRemovesAllItsObservers) {
  // Only its address matters, as the owner the three observers are registered under; "other" has
  // no owner and must survive the removal.
  int controller = 0;
  for (std::string name : {"Unmounted", "ChildChange", "OpFailure"})
    center_.add_observer(name, nullptr, recorder("controller"), &controller);
  center_.add_observer("Unmounted", nullptr, recorder("other"));
  EXPECT_EQ(center_.remove_observers(&controller), 3u);
  for (std::string name : {"Unmounted", "ChildChange", "OpFailure"}) center_.post({name});
  EXPECT_EQ(heard_, std::vector<std::string>{"other:Unmounted"});
}

TEST_F(NotificationCenterTest, PostAndWaitReturnsOnceTheMainThreadHasDelivered) {
  center_.add_observer("WillUnmount", nullptr, recorder("o"));
  bool returned_after_delivery = false;
  auto poster = start_thread("unmounter", [&] {
    center_.post_and_wait({"WillUnmount"});
    returned_after_delivery = true;  // read by the main thread only after the join below
    // Posted after post_and_wait has returned, so the run below cannot end before the waiting
    // thread has been released.
    main_->post([&] { main_->stop(); });
  });
  main_->run();
  poster->wait_until_finished();
  EXPECT_TRUE(returned_after_delivery);
  EXPECT_EQ(heard_, std::vector<std::string>{"o:WillUnmount"});

  // On the main thread it cannot wait for itself: it delivers at once.
  center_.post_and_wait({"WillUnmount"});
  // One entry from the other thread's post and one from the post just above, which needed no run
  // of the loop.
  EXPECT_EQ(heard_.size(), 2u);
}

TEST_F(NotificationCenterTest, APostAndWaitThatTimesOutIsWithdrawn) {
  center_.add_observer("WillUnmount", nullptr, recorder("o"));
  dispatch::Semaphore finished;
  // Starts as true, so the false expected below can come only from post_and_wait. The semaphore
  // orders that write before the main thread's read.
  bool delivered = true;
  start_thread("unmounter", [&] {
    delivered = center_.post_and_wait({"WillUnmount"}, Clock::now() + 1s);
    finished.signal();
  });
  // The main thread does not run its loop meanwhile.
  ASSERT_TRUE(finished.wait_for(10s));
  EXPECT_FALSE(delivered);
  // Gives a post left in the queue the chance to be delivered: without the withdrawal the observer
  // would hear it here, after its sender had given up.
  main_->run_for(1s);
  EXPECT_TRUE(heard_.empty());
}

TEST_F(NotificationCenterTest, TheDistributedCenterLoopsBackOnTheMainThreadNeverDuringThePost) {
  DistributedNotificationCenter& distributed = DistributedNotificationCenter::shared();
  std::vector<std::string> heard;
  // No object given means any object; the second observer names "disk4" and must not hear of
  // "disk5".
  distributed.add_observer("DidReleaseClaim", std::nullopt, [&](const DistributedNotification& n) {
    EXPECT_TRUE(is_main_thread());
    heard.push_back("any:" + n.object);
  });
  distributed.add_observer("DidReleaseClaim", "disk4", [&](const DistributedNotification& n) {
    heard.push_back("disk4:" + n.object);
  });
  distributed.post({"DidReleaseClaim", "disk4"});
  // Waiting for the thread fixes the order of the two posts and makes the emptiness check below
  // meaningful.
  start_thread("releaser", [&] { distributed.post({"DidReleaseClaim", "disk5"}); })->wait_until_finished();
  EXPECT_TRUE(heard.empty());
  main_->run_for(0s);
  // Posts come in posting order, and within a post the observers in the order they were
  // registered.
  EXPECT_EQ(heard, (std::vector<std::string>{"any:disk4", "disk4:disk4", "any:disk5"}));
}

TEST_F(NotificationCenterTest, AResetForgetsObserversAndUndeliveredPosts) {
  center_.add_observer("", nullptr, [](const Notification&) { ADD_FAILURE() << "an observer outlived a reset"; });
  start_thread("poster", [&] { center_.post({"Appeared"}); })->wait_until_finished();
  // The post from the other thread is still queued here. The run that follows would deliver it if
  // it survived the reset, and the last post, made on the main thread, would reach a surviving
  // observer at once.
  testing::reset(ClockMode::fake);
  main_->run_for(1s);
  center_.post({"Appeared"});
}

}  // namespace
}  // namespace platform::runtime
