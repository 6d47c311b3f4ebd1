// Header fields: order, replacement and removal, and copies that share storage with their
// original.

#include "web/http/headers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "unit/web/header_model.h"

namespace tarnwell::web {
namespace {

using test_fields::Contents;
using test_fields::Model;
using test_fields::Wire;

// Checks Headers against a plain list of name and value pairs that goes through the same
// operations. ModelSet and ModelDel give the expected effect of Set and Del, Contents turns the
// real object into such a list, and Wire computes the size it should report. Each change to an
// object has to be repeated on its list, or the two drift apart. Names match without regard to
// case, here as in the model.
bool Same(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

// The reference behaviour, on a plain list.
void ModelSet(Model& m, const std::string& name, const std::string& value) {
  // Set once the first match has taken the new value; later matches are then dropped.
  bool placed = false;
  Model out;
  for (auto& f : m) {
    if (!Same(f.first, name)) {
      out.push_back(f);
    } else if (!placed) {
      placed = true;
      // Keeps the spelling already stored and takes only the value: setting "SET-cookie" to 3 over
      // "set-cookie" leaves "set-cookie: 3".
      out.emplace_back(f.first, value);
    }
  }
  // Without a match the field goes to the end, spelled as the caller gave it.
  if (!placed) out.emplace_back(name, value);
  m = out;
}

void ModelDel(Model& m, const std::string& name) {
  // Removes every match, not just the first; a name that is absent changes nothing.
  std::erase_if(m, [&](const auto& f) { return Same(f.first, name); });
}

TEST(HeadersTest, KeepsOrderAndCaseAndReplacesAtTheFirstPlace) {
  Headers h;
  h.Add("Host", "h");
  h.Add("set-cookie", "1");
  h.Add("X-A", "a");
  h.Add("Set-Cookie", "2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.Has("x-a"));
  EXPECT_FALSE(h.Has("x-b"));
  // An absent field reads as empty, so only Has can tell it from a field with an empty value.
  EXPECT_EQ(h.Get("x-b"), "");

  h.Set("SET-cookie", "3");
  EXPECT_EQ(Contents(h), (Model{{"Host", "h"}, {"set-cookie", "3"}, {"X-A", "a"}}));
  h.Del("host");
  // Goes to the end, not into the place that "host" left.
  h.Add("Via", "1.1 p");
  EXPECT_EQ(Contents(h), (Model{{"set-cookie", "3"}, {"X-A", "a"}, {"Via", "1.1 p"}}));
  EXPECT_EQ(h.Size(), 3u);
  // Each field counts name, value and 4 bytes for colon, space and CRLF: 15 + 8 + 12 = 35 here.
  EXPECT_EQ(h.WireSize(), Wire(Contents(h)));

  Headers moved = std::move(h);
  EXPECT_EQ(moved.Size(), 3u);
  EXPECT_TRUE(h.Empty());  // NOLINT(bugprone-use-after-move): a moved-from Headers is empty
  EXPECT_EQ(Contents(h), Model{});
  moved.Clear();
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(moved.WireSize(), 0u);
}

// Long names and values need lengths of several bytes; empty ones none at all.
TEST(HeadersTest, StoresFieldsOfAnyLength) {
  // 127 is the largest length that fits in seven bits, 128 the first that does not, 16384 the
  // first to need fifteen bits, and 70000 is beyond sixteen.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", ""},
      {std::string(127, 'n'), std::string(128, 'v')},
      {std::string(300, 'm'), std::string(70000, 'w')},
      {"b", std::string(16384, 'x')}};
  Headers h;
  for (const auto& [k, v] : cases) h.Add(k, v);
  EXPECT_EQ(Contents(h), Model(cases.begin(), cases.end()));
  EXPECT_EQ(h.WireSize(), Wire(Contents(h)));
}

// A copy shares the original's storage: changing either must never show in the other.
TEST(HeadersTest, CopiesAreIndependent) {
  Headers original;
  // Gives F0 eight fields and F1 to F6 seven each, so the Set and Del calls below meet repeated
  // names.
  for (int i = 0; i < 50; ++i) original.Add("F" + std::to_string(i % 7), std::to_string(i));
  const Model before = Contents(original);

  Headers copy = original;
  copy.Del("F1");
  copy.Set("F2", "two");
  copy.Add("F3", "late");
  copy.Set("F3", "three");
  // Checked before the original is changed itself, so a difference can only come from the copy.
  EXPECT_EQ(Contents(original), before);

  // Now the other direction: these changes must not reach the copy.
  original.Set("F4", "four");
  original.Add("New", "n");
  Model expected = before;
  ModelDel(expected, "F1");
  ModelSet(expected, "F2", "two");
  expected.emplace_back("F3", "late");
  ModelSet(expected, "F3", "three");
  EXPECT_EQ(Contents(copy), expected);

  Model originalNow = before;
  ModelSet(originalNow, "F4", "four");
  originalNow.emplace_back("New", "n");
  EXPECT_EQ(Contents(original), originalNow);
  EXPECT_EQ(copy.WireSize(), Wire(expected));
  EXPECT_EQ(original.WireSize(), Wire(originalNow));
}

// A value may come from the same object (or its shared storage) that the call changes.
TEST(HeadersTest, ValuesTakenFromTheObjectItself) {
  Headers h;
  h.Add("A", std::string(300, 'a'));
  h.Add("B", "b");
  // The value passed in lies in the storage that Add may replace, so it has to be copied before
  // the old block goes.
  for (int i = 0; i < 40; ++i) h.Add("A", h.Get("A"));  // each append may grow the block
  h.Set("B", h.Get("A"));
  // Drops one of 300 bytes and collapses the 41 fields named A into one, leaving two fields in
  // all.
  h.Set("A", h.Get("B").substr(1));
  EXPECT_EQ(h.Get("A"), std::string(299, 'a'));
  EXPECT_EQ(h.Get("B"), std::string(300, 'a'));
  EXPECT_EQ(h.Size(), 2u);

  Headers copy = h;
  // The value now lies in a block that h shares as well; h must keep its 299 bytes.
  copy.Add("C", copy.Get("B"));
  copy.Set("A", copy.Get("C"));
  EXPECT_EQ(copy.Get("A"), std::string(300, 'a'));
  EXPECT_EQ(h.Get("A"), std::string(299, 'a'));
}

// Random operations on an object, its copies and copies of copies, against the plain list.
TEST(HeadersTest, RandomOperationsMatchAPlainList) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261216);
  // Pairs that differ only in case make Set and Del hit existing fields; the two long names are
  // what RemoveIf removes.
  const std::vector<std::string> names = {"a", "B", "c", "A", "b", "Connection", "x-long-name"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    std::vector<Headers> objects(1);
    std::vector<Model> models(1);
    for (int step = 0; step < 60; ++step) {
      const std::size_t k = pick(objects.size());
      const std::string name = names[pick(names.size())];
      // One value in three has 200 bytes, the others 0 to 4, so empty values occur too.
      const std::string value(pick(3) == 0 ? 200 : pick(5), static_cast<char>('0' + step % 10));
      switch (pick(6)) {
        case 0:
        case 1:
          objects[k].Add(name, value);
          models[k].emplace_back(name, value);
          break;
        case 2:
          objects[k].Set(name, value);
          ModelSet(models[k], name, value);
          break;
        case 3:
          objects[k].Del(name);
          ModelDel(models[k], name);
          break;
        case 4:
          if (objects.size() < 6) {
            objects.push_back(objects[k]);
            models.push_back(models[k]);
          }
          break;
        case 5:
          objects[k].RemoveIf([&](std::string_view n) { return n.size() > 1; });
          std::erase_if(models[k], [](const auto& f) { return f.first.size() > 1; });
          break;
      }
      // Looks at all objects, not just the changed one, because a write leaking through shared
      // storage shows up in another.
      for (std::size_t i = 0; i < objects.size(); ++i) {
        ASSERT_EQ(Contents(objects[i]), models[i]) << "round " << round << " step " << step;
        ASSERT_EQ(objects[i].Size(), models[i].size());
        ASSERT_EQ(objects[i].WireSize(), Wire(models[i]));
      }
    }
  }
}

// Fields spread over several chunks of storage; giving back the spare room keeps them all.
TEST(HeadersTest, ShrinkKeepsTheFields) {
  Headers h;
  for (int i = 0; i < 20000; ++i) h.Add("n" + std::to_string(i), std::string(i % 50, 'v'));
  const Model before = Contents(h);
  h.ShrinkToFit();
  // An append right after the shrink, when no spare room can be counted on, must still leave the
  // earlier fields intact.
  h.Add("Via", "1.1 x");
  Model expected = before;
  expected.emplace_back("Via", "1.1 x");
  EXPECT_EQ(Contents(h), expected);
}

}  // namespace
}  // namespace tarnwell::web
