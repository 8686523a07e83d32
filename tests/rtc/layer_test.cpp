#include "rtc/layer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambrel::rtc {
namespace {

enum class S { New, Up, Closed, Failed };

bool notFinal(S now) { return now != S::Closed && now != S::Failed; }

// A table of changes from a start state, with the final states refused: what
// the state becomes and what the callback is told.
TEST(LayerState, ChangesAndWhatTheCallbackIsTold) {
  struct Case {
    const char* what;
    S start, next;
    bool finalRule;
    S after;
    bool told;
  };
  const Case cases[] = {
      {"a new state", S::New, S::Up, true, S::Up, true},
      {"the same state again", S::Up, S::Up, true, S::Up, false},
      {"out of a final state, refused", S::Failed, S::Up, true, S::Failed, false},
      {"closed after failed, refused", S::Failed, S::Closed, true, S::Failed, false},
      {"out of a final state, allowed", S::Failed, S::Closed, false, S::Closed, true},
  };
  for (const auto& c : cases) {
    LayerState<S> st(c.start);
    std::vector<S> told;
    st.onChange([&](S s) { told.push_back(s); });
    const bool changed = c.finalRule ? st.set(c.next, notFinal) : st.set(c.next);
    EXPECT_EQ(changed, c.told) << c.what;
    EXPECT_EQ(st.get(), c.after) << c.what;
    EXPECT_EQ(told, c.told ? std::vector<S>{c.next} : std::vector<S>{}) << c.what;
  }
}

// The callback runs with no lock held: it may read the state, make another
// change and replace itself; a change taken with change() is told only when
// the caller runs it, and says where it came from.
TEST(LayerState, CallbackRunsOutsideTheLockAndWhereTheCallerChooses) {
  LayerState<S> st(S::New);
  std::vector<std::string> log;
  st.onChange([&](S s) {
    log.push_back("told " + std::to_string(int(s)) + " reading " + std::to_string(int(st.get())));
    if (s == S::Up) st.set(S::Closed);  // re-entering from the callback
    if (s == S::Closed) st.onChange(nullptr);
  });
  auto c = st.change(S::Up);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c.hasCallback());
  EXPECT_EQ(c.from(), S::New);
  EXPECT_EQ(c.state(), S::Up);
  EXPECT_EQ(st.get(), S::Up);
  EXPECT_TRUE(log.empty());  // not told yet
  c();
  EXPECT_EQ(log, (std::vector<std::string>{"told 1 reading 1", "told 2 reading 2"}));
  EXPECT_EQ(st.get(), S::Closed);
  // The callback dropped itself: later changes are made, and told to nobody.
  auto later = st.change(S::Failed);
  EXPECT_TRUE(later);
  EXPECT_FALSE(later.hasCallback());
  later();
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace ambrel::rtc
