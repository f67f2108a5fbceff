/*
 * Checks EventList through its public calls. A case table pushes events, checks each result and
 * replaced id, then drains to check order; other tests cover whole replacement, path lookup and
 * removal, the empty list and Clear.
 */
#include "client/event_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sets only type, path and sync id; every other field keeps its Event default.
Event Ev(const wchar_t* path, Event::Type type = Event::EV_MODIFY, uint64_t id = 0) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  e.m_syncID = id;
  return e;
}

// Pops until -1, rendering each event as path#id, so order and which event survived compare as one
// vector.
std::vector<std::wstring> Drain(EventList* list) {
  std::vector<std::wstring> out;
  Event e;
  while (list->Pop(&e) == 0) {
    out.push_back(e.m_path + L"#" + std::to_wstring(e.m_syncID));
  }
  return out;
}

TEST(EventListTest, PushKeepsOnePerPathInFirstPosition) {
  struct Step {
    Event e;
    int want;              // Push result
    uint64_t want_old_id;  // the replaced event's id when want is 0
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::wstring> drained;
  } cases[] = {
      {"newer /x replaces at the head",
       {{Ev(L"/x", Event::EV_CREATE, 1), 1, 0},
        {Ev(L"/y", Event::EV_CREATE, 2), 1, 0},
        {Ev(L"/x", Event::EV_REMOVE, 3), 0, 1}},
       {L"/x#3", L"/y#2"}},
      {"paths compare exactly",
       {{Ev(L"/A", Event::EV_CREATE, 1), 1, 0}, {Ev(L"/a", Event::EV_CREATE, 2), 1, 0}},
       {L"/A#1", L"/a#2"}},
      {"rename keyed by source path",
       {{Ev(L"/dst", Event::EV_MODIFY, 1), 1, 0},
        {[] {
           // The rename's m_opt is /dst but its key is /src, so the /dst event stays apart and the
           // later /src modify replaces the rename, giving old id 2.
           Event r = Ev(L"/src", Event::EV_RENAME, 2);
           r.m_opt = L"/dst";
           return r;
         }(),
         1, 0},
        {Ev(L"/src", Event::EV_MODIFY, 3), 0, 2}},
       {L"/dst#1", L"/src#3"}},
  };
  for (auto& c : cases) {
    EventList list(4096);
    for (const auto& s : c.steps) {
      Event old;
      EXPECT_EQ(list.Push(s.e, &old), s.want) << c.label;
      if (s.want == 0) {
        EXPECT_EQ(old.m_syncID, s.want_old_id) << c.label;
      }
    }
    EXPECT_EQ(list.Size(), static_cast<int>(c.drained.size())) << c.label;
    EXPECT_EQ(Drain(&list), c.drained) << c.label;
    EXPECT_TRUE(list.IsEmpty()) << c.label;
  }
}

TEST(EventListTest, ReplacementIsWhole) {
  EventList list(4);
  Event first = Ev(L"/f", Event::EV_CREATE, 1);
  // Flags, hash and opt are set only on the first event; seeing them empty after the pop shows the
  // second overwrote it whole.
  first.m_mode = Event::F_DIR | Event::F_EXCEP;
  first.m_hash = L"h1";
  first.m_opt = L"/other";
  list.Push(first);
  Event second = Ev(L"/f", Event::EV_MODIFY, 2);
  second.m_size = 9;
  list.Push(second);
  Event got;
  ASSERT_EQ(list.Pop(&got), 0);
  EXPECT_EQ(got.m_type, Event::EV_MODIFY);
  EXPECT_EQ(got.m_mode, 0u);
  EXPECT_EQ(got.m_hash, L"");
  EXPECT_EQ(got.m_opt, L"");
  EXPECT_EQ(got.m_size, 9u);
}

TEST(EventListTest, PopAndLookupByPath) {
  EventList list(2);  // capacity is not a limit
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list.Push(Ev((L"/p" + std::to_wstring(i)).c_str(), Event::EV_CREATE, i)), 1);
  }
  EXPECT_EQ(list.Size(), 5);

  Event got = Ev(L"/untouched", Event::EV_CREATE, 77);
  // /P2 differs only in case and /p is a mere prefix; both miss and leave got as it was.
  EXPECT_EQ(list.Pop(L"/P2", &got), -1);
  EXPECT_EQ(list.Get(L"/p", &got), -1);
  EXPECT_EQ(got.m_path, L"/untouched");

  ASSERT_EQ(list.Get(L"/p2", &got), 0);
  EXPECT_EQ(got.m_syncID, 2u);
  EXPECT_EQ(list.Size(), 5);
  ASSERT_EQ(list.Pop(L"/p2", &got), 0);
  EXPECT_EQ(got.m_syncID, 2u);
  EXPECT_EQ(list.Pop(L"/p2", &got), -1);
  // The index stays in step with the queue after a removal from the middle.
  EXPECT_EQ(list.Push(Ev(L"/p3", Event::EV_REMOVE, 30)), 0);
  // /p3#30 is third, where /p3#3 was queued, not at the tail.
  EXPECT_EQ(Drain(&list), (std::vector<std::wstring>{L"/p0#0", L"/p1#1", L"/p3#30", L"/p4#4"}));

  got = Ev(L"/untouched", Event::EV_CREATE, 77);
  EXPECT_EQ(list.Pop(&got), -1);
  EXPECT_EQ(got.m_syncID, 77u);
  list.Push(Ev(L"/z"));
  // Clear also empties the index, so /z is then appended anew (1) instead of replacing (0).
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Push(Ev(L"/z")), 1);
}

}  // namespace
