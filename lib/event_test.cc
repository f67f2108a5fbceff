/*
 * Compares toString with fixed texts for each form, and checks the defaults of a new Event and its
 * flag setters.
 */
#include "lib/event.h"

#include <gtest/gtest.h>

TEST(EventTest, ToStringForms) {
  struct Case {
    const char* label;
    Event::Type type;
    uint32_t mode;
    uint64_t sync_id;
    const wchar_t* path;
    const wchar_t* opt;
    const wchar_t* want;
  } cases[] = {
      {"local file add", Event::EV_CREATE, 0, 0, L"/a.txt", L"",
       L"Event<EV_ADD>: [0] /a.txt (local,file) size = 5, hash = abc"},
      {"server dir expand", Event::EV_MODIFY, Event::F_SERVER | Event::F_DIR | Event::F_EXPAND, 42,
       L"/d", L"", L"Event<EV_MODIFY>: [42] /d (server,dir,expand)"},
      {"file rename", Event::EV_RENAME, 0, 7, L"/a", L"/b",
       L"Event<EV_RENAME>: from '/a', to '/b' size = 5, hash = abc"},
      {"dir rename", Event::EV_RENAME, Event::F_DIR, 7, L"/a", L"/b",
       L"Event<EV_RENAME>: from '/a', to '/b'"},
      {"empty", Event::EV_EMPTY, 0, 0, L"", L"",
       L"Event<EV_EMPTY>: [0]  (local,file) size = 5, hash = abc"},
  };
  for (const auto& c : cases) {
    Event e;
    e.m_type = c.type;
    e.m_mode = c.mode;
    e.m_syncID = c.sync_id;
    // Each case gets size 5 and hash "abc", so these appear in every case whose mode lacks F_DIR,
    // renames and the empty event included, since mode 0 counts as a local file.
    e.m_size = 5;
    e.m_hash = L"abc";
    e.m_path = c.path;
    e.m_opt = c.opt;
    EXPECT_EQ(e.toString(), c.want) << c.label;
  }
}

TEST(EventTest, NewEventIsEmptyAndFlagsToggle) {
  Event e;
  EXPECT_FALSE(e.isValid());
  EXPECT_TRUE(e.isFile());
  EXPECT_TRUE(e.isLocalEvent());
  e.setDir();
  e.setServerEvent();
  e.setExcep();
  EXPECT_TRUE(e.isDir());
  EXPECT_TRUE(e.isServerEvent());
  EXPECT_TRUE(e.isExcep());
  // setFile clears only F_DIR, so F_EXCEP and F_SERVER stay set.
  e.setFile();
  EXPECT_TRUE(e.isFile());
  EXPECT_TRUE(e.isExcep());
}
