// The drive page's widget-free rules: what a recursive delete removes and in
// which order, where an entry may be moved, where "up" leads, and the texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/drivelogic.h"
#include "core/drive.h"

namespace {

// Saves a folder entry (Kind "d") into doc and returns the entry as it was built, so a caller can
// change that copy and save it again.
core::DriveEntry dir(core::StateDoc& doc, const std::string& id, const std::string& name, const std::string& parent) {
  core::DriveEntry e;
  e.ID = id;
  e.Name = name;
  e.Parent = parent;
  e.Kind = "d";
  doc.SaveFile(e);
  return e;
}

// Saves a file entry whose stored Size is its plain size plus 200, so the two differ in the texts
// (5 gives 205 B in driveDetails), and whose Msha is "m-" plus the id, so BuryTree's result can be
// checked by id ("a" gives "m-a").
core::DriveEntry file(core::StateDoc& doc, const std::string& id, const std::string& name, const std::string& parent,
                      std::int64_t size) {
  core::DriveEntry e;
  e.ID = id;
  e.Name = name;
  e.Parent = parent;
  e.Kind = "f";
  e.SizePlain = size;
  e.Size = size + 200;
  e.Msha = "m-" + id;
  doc.SaveFile(e);
  return e;
}

// /proj/{a.txt, sub/{b.bin, deep/}}, /other/, /top.txt
core::StateDoc tree() {
  // Plain sizes under proj add up to 1000 + 2000 = 3000; other and top sit beside proj at the top
  // level and must stay untouched.
  core::StateDoc doc;
  dir(doc, "proj", "Projekt", "");
  file(doc, "a", "a.txt", "proj", 1000);
  dir(doc, "sub", "Unter", "proj");
  file(doc, "b", "b.bin", "sub", 2000);
  dir(doc, "deep", "Tief", "sub");
  dir(doc, "other", "Anderes", "");
  file(doc, "top", "top.txt", "", 5);
  return doc;
}

// An id that is not in v gives v.size(), because std::find then returns end(); the test at 65
// relies on this to show that "old" is absent.
std::size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(DriveTree, RecursiveBurialTakesEverythingBelowChildrenFirstAndReturnsTheManifests) {
  auto doc = tree();
  // A former child is no longer part of the folder.
  file(doc, "old", "alt.txt", "proj", 9);
  // Once DelFile has run, the entry must not show up in the live subtree of its former folder.
  doc.DelFile("old");

  std::vector<std::string> order;
  for (const auto& e : core::LiveSubtree(doc, "proj")) order.push_back(e.ID);
  // Four entries: a, sub, b and deep. proj itself is not part of its own subtree, and the deleted
  // "old" is left out.
  ASSERT_EQ(order.size(), 4u);
  // Children come before their folder, so anything below sub is listed ahead of sub.
  EXPECT_LT(indexOf(order, "b"), indexOf(order, "sub"));
  EXPECT_LT(indexOf(order, "deep"), indexOf(order, "sub"));
  EXPECT_EQ(indexOf(order, "old"), order.size());
  // A file has nothing below it.
  EXPECT_TRUE(core::LiveSubtree(doc, "a").empty());

  auto plan = app::drivePlanOf(doc, "proj");
  EXPECT_EQ(plan.files, 2);
  // Unlike LiveSubtree, the plan counts the root folder: proj, sub and deep make 3. The bytes are
  // plain sizes (1000 + 2000), not the stored ones (1200 + 2200).
  EXPECT_EQ(plan.folders, 3);
  EXPECT_EQ(plan.bytes, 3000);
  // The root comes last, and a trailing " /" marks a folder path.
  EXPECT_EQ(plan.paths.back(), "Projekt /");
  EXPECT_NE(std::find(plan.paths.begin(), plan.paths.end(), "Projekt / Unter / b.bin"), plan.paths.end());
  // 3000 bytes is shown in decimal kilobytes as "3.0 kB", as fmtSize does for 1000.
  EXPECT_EQ(app::drivePlanSummary(plan), "2 Dateien und 3 Ordner, zusammen 3.0 kB");

  // The result holds only the files' Msha values, since folders add none. It is sorted before the
  // comparison because its order is not fixed here.
  auto released = core::BuryTree(doc, "proj");
  ASSERT_TRUE(released) << released.error().message();
  std::sort(released->begin(), released->end());
  EXPECT_EQ(*released, (std::vector<std::string>{"m-a", "m-b"}));
  for (const char* id : {"proj", "a", "sub", "b", "deep"}) EXPECT_EQ(doc.Files.at(id).Gone, 1) << id;
  for (const char* id : {"other", "top"}) EXPECT_EQ(doc.Files.at(id).Gone, 0) << id;
  // A second burial of the same folder fails, because proj is already gone.
  EXPECT_FALSE(core::BuryTree(doc, "proj"));
}

TEST(DriveTree, BurialChecksEveryEntryBeforeChangingAnything) {
  auto doc = tree();
  // The entry is first saved with an Msha and then saved again with an empty one, so the document
  // holds a file with no blob reference.
  auto broken = file(doc, "nomsha", "kaputt.bin", "sub", 1);
  broken.Msha.clear();
  doc.SaveFile(broken);
  auto res = core::BuryTree(doc, "proj");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("Datei ohne Blob-Referenz"), std::string::npos);
  // The check comes before any change: one bad entry anywhere in the tree leaves every Gone at 0.
  for (const auto& [id, e] : doc.Files) EXPECT_EQ(e.Gone, 0) << id;

  // A single file and an empty folder go alone.
  auto one = core::BuryTree(doc, "top");
  ASSERT_TRUE(one);
  // Burying a file on its own returns only that file's manifest.
  EXPECT_EQ(*one, (std::vector<std::string>{"m-top"}));
  auto empty = core::BuryTree(doc, "other");
  ASSERT_TRUE(empty);
  // An empty folder buries without error and releases nothing.
  EXPECT_TRUE(empty->empty());
}

TEST(DriveTree, ParentCycleFromTwoDevicesEndsTheWalk) {
  core::StateDoc doc;
  dir(doc, "x", "X", "y");
  dir(doc, "y", "Y", "x");
  file(doc, "f", "f.txt", "y", 1);
  std::vector<std::string> order;
  for (const auto& e : core::LiveSubtree(doc, "x")) order.push_back(e.ID);
  // x and y name each other as parent. The walk from x returns f before y and stops instead of
  // looping; the root x is not listed.
  EXPECT_EQ(order, (std::vector<std::string>{"f", "y"}));
  auto res = core::BuryTree(doc, "x");
  ASSERT_TRUE(res);
  // Despite the cycle, all three entries are buried.
  for (const char* id : {"x", "y", "f"}) EXPECT_EQ(doc.Files.at(id).Gone, 1) << id;
}

struct MoveCase {
  const char* what;
  const char* id;
  const char* target;
  // When error is set, it is a substring that the CanMove error message must contain.
  const char* error;  // nullptr: allowed
};

TEST(DriveMove, AllowedUnlessIntoItselfOrBelowOrNowhere) {
  const MoveCase cases[] = {
      {"file into another folder", "a", "other", nullptr},
      {"file to the top level", "b", "", nullptr},
      {"folder into a sibling", "sub", "other", nullptr},
      {"folder to the top level", "sub", "", nullptr},
      {"folder into itself", "proj", "proj", "Ein Ordner kann nicht in sich selbst"},
      {"folder into its child", "proj", "sub", "Ein Ordner kann nicht in sich selbst"},
      {"folder into its grandchild", "proj", "deep", "Ein Ordner kann nicht in sich selbst"},
      {"into a file", "a", "top", "Zielordner nicht gefunden"},
      {"into a missing folder", "a", "nope", "Zielordner nicht gefunden"},
      {"a missing entry", "nope", "other", "Eintrag nicht gefunden"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh tree, so an earlier move cannot change a later case.
    auto doc = tree();
    auto st = core::CanMove(doc, c.id, c.target);
    // CanMove and MoveFile run on the same document and must agree. An empty target means the top
    // level.
    auto moved = core::MoveFile(doc, c.id, c.target);
    if (!c.error) {
      EXPECT_TRUE(st) << c.what;
      ASSERT_TRUE(moved) << c.what;
      EXPECT_EQ(doc.Files.at(c.id).Parent, c.target) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.what << ": " << st.error().message();
      EXPECT_FALSE(moved) << c.what;
    }
  }
}

TEST(DriveMove, MoveKeepsEverythingButTheParentAndRaisesTheStamp) {
  auto doc = tree();
  const auto before = doc.Files.at("b");
  ASSERT_TRUE(core::MoveFile(doc, "b", "other"));
  const auto& after = doc.Files.at("b");
  EXPECT_EQ(after.Parent, "other");
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.Msha, before.Msha);
  EXPECT_EQ(after.SizePlain, before.SizePlain);
  // Only Parent and the timestamp change. Ts must rise, while name, manifest and size stay as they
  // were.
  EXPECT_GT(after.Ts, before.Ts);
}

TEST(DriveMove, TargetsLeaveOutTheEntryItsSubtreeAndWhereItIs) {
  auto doc = tree();
  std::vector<std::string> paths;
  for (const auto& t : app::driveMoveTargets(doc, "sub")) paths.push_back(t.path);
  // "sub" is in "Projekt": the top level and "Anderes" remain.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/Anderes"}));
  paths.clear();
  for (const auto& t : app::driveMoveTargets(doc, "top")) paths.push_back(t.path);
  // top already sits at the top level, so "/" is missing and every folder, nested ones included,
  // is offered.
  EXPECT_EQ(paths, (std::vector<std::string>{"/Anderes", "/Projekt", "/Projekt / Unter", "/Projekt / Unter / Tief"}));
}

TEST(DriveNav, UpLeadsToTheFolderAboveAndDetailsCountRightly) {
  auto doc = tree();
  EXPECT_EQ(app::driveUpOf(doc, "deep"), "sub");
  EXPECT_EQ(app::driveUpOf(doc, "sub"), "proj");
  EXPECT_EQ(app::driveUpOf(doc, "proj"), "");
  // A top-level folder and the top level itself both lead up to "".
  EXPECT_EQ(app::driveUpOf(doc, ""), "");
  // A folder whose parent went on another device sits at the top level.
  doc.DelFile("proj");
  // Once proj is deleted, sub's parent no longer counts, and up leads to the top level.
  EXPECT_EQ(app::driveUpOf(doc, "sub"), "");

  auto d = tree();
  // The count is only of direct children (b and deep, not anything deeper). The path is that of
  // the parent, without the folder's own name.
  EXPECT_EQ(app::driveDetails(d, d.Files.at("sub")), "📁 Unter\n2 Einträge\nPfad: /Projekt");
  EXPECT_EQ(app::driveDetails(d, d.Files.at("deep")), "📁 Tief\n0 Einträge\nPfad: /Projekt / Unter");
  file(d, "c", "c.txt", "deep", 3);
  // One child uses the singular "Eintrag".
  EXPECT_EQ(app::driveDetails(d, d.Files.at("deep")), "📁 Tief\n1 Eintrag\nPfad: /Projekt / Unter");
  EXPECT_EQ(app::driveDetails(d, d.Files.at("top")),
            "📄 top.txt\nGröße: 5 B · gespeichert (verschlüsselt): 205 B\nTyp: —");
  EXPECT_EQ(app::driveRowText(d.Files.at("proj")).first, "📁 Projekt");
  // The row shows a.txt's plain size: 1000 bytes gives "1.0 kB".
  EXPECT_EQ(app::driveRowText(d.Files.at("a")).second, "1.0 kB");
}

}  // namespace
