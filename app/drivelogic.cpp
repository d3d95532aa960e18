/*
 * Derives the drive page's texts, delete plans and move targets from the state document, with no
 * widgets involved. Each lookup of an id goes through liveDriveEntry, which treats an entry with a
 * nonzero Gone as absent. So buried entries never become a row, a plan root or a move target, and
 * an unknown id yields an empty result. The functions only read the document.
 */
#include "app/drivelogic.h"

#include <algorithm>

#include "app/listlogic.h"
#include "base/format.h"
#include "core/drive.h"

namespace app {

namespace {

// An empty value, such as a missing MIME type, shows as a dash.
std::string orNone(const std::string& s) { return s.empty() ? "—" : s; }

std::string pathOf(const core::StateDoc& doc, const std::string& folder) {
  const std::string crumb = driveCrumbNameOf(doc, folder);
  // The top level has an empty crumb and becomes "/"; a crumb "a / b" becomes "/a / b".
  return crumb.empty() ? "/" : "/" + crumb;
}

}  // namespace

DriveRowText driveRowText(const core::DriveEntry& e) {
  // A folder has no second line, so its row hides that label.
  if (e.Kind == "d") return {"📁 " + e.Name, "", true};
  return {"📄 " + e.Name, fmtSize(e.SizePlain), false};
}

const core::DriveEntry* liveDriveEntry(const core::StateDoc& doc, const std::string& id) {
  auto it = doc.Files.find(id);
  // An unknown id, the empty id and a buried entry all give nullptr.
  if (it == doc.Files.end() || it->second.Gone != 0) return nullptr;
  return &it->second;
}

std::string driveUpOf(const core::StateDoc& doc, const std::string& parent) {
  const core::DriveEntry* e = liveDriveEntry(doc, parent);
  // An unknown or buried parent leads to "", the top level.
  if (!e) return "";
  return core::VisibleParent(doc, *e);
}

std::string driveDetails(const core::StateDoc& doc, const core::DriveEntry& e) {
  const std::string where = driveCrumbNameOf(doc, core::VisibleParent(doc, e));
  if (e.Kind == "d") {
    std::string out = "📁 " + e.Name + "\n" + plural(static_cast<std::int64_t>(driveEntriesOf(doc, e.ID).size()),
                                                      "Eintrag", "Einträge");
    out += "\nPfad: /" + where;
    return out;
  }
  std::string out = "📄 " + e.Name + "\n" +
                    base::format("Größe: %s · gespeichert (verschlüsselt): %s", fmtSize(e.SizePlain), fmtSize(e.Size)) +
                    "\nTyp: " + orNone(e.Mime);
  // Unlike a folder's, a file's path line is left out when it lies at the top level.
  if (!where.empty()) out += "\nPfad: /" + where;
  return out;
}

DrivePlan drivePlanOf(const core::StateDoc& doc, const std::string& id) {
  DrivePlan p;
  const core::DriveEntry* root = liveDriveEntry(doc, id);
  // A missing or buried root gives an empty plan with all counts at zero.
  if (!root) return p;
  auto add = [&p](const core::DriveEntry& e, const std::string& path) {
    p.paths.push_back(path);
    if (e.Kind == "d") {
      p.folders++;
    } else {
      p.files++;
      p.bytes += e.SizePlain;
    }
  };
  for (const auto& e : core::LiveSubtree(doc, id)) {
    // The path below the deleted entry: names up to (and including) it.
    std::vector<std::string> names{e.Name};
    std::string cur = e.Parent;
    // Walks up at most 64 parents and stops at the root or the top level; the cap bounds the loop
    // should Parent links form a cycle. For an entry x in folder y inside root A, names grows from
    // ["x"] to ["y", "x"], and the path becomes "A / y / x".
    for (int step = 0; step < 64 && !cur.empty() && cur != id; ++step) {
      auto it = doc.Files.find(cur);
      if (it == doc.Files.end()) break;
      names.insert(names.begin(), it->second.Name);
      cur = it->second.Parent;
    }
    std::string path = root->Name;
    for (const auto& n : names) path += " / " + n;
    add(e, path + (e.Kind == "d" ? " /" : ""));
  }
  // The root itself is added last, after every entry beneath it.
  add(*root, root->Name + (root->Kind == "d" ? " /" : ""));
  return p;
}

std::string drivePlanSummary(const DrivePlan& p) {
  std::string out = plural(p.files, "Datei", "Dateien") + " und " + plural(p.folders, "Ordner", "Ordner");
  return out + ", zusammen " + fmtSize(p.bytes);
}

std::vector<DriveTarget> driveMoveTargets(const core::StateDoc& doc, const std::string& id) {
  std::vector<DriveTarget> out;
  const core::DriveEntry* e = liveDriveEntry(doc, id);
  if (!e) return out;
  const std::string now = core::VisibleParent(doc, *e);
  // The top level is offered only when the entry is not already there.
  if (!now.empty()) out.push_back({"", "/"});
  std::vector<DriveTarget> folders;
  for (const auto& [fid, f] : doc.Files) {
    if (f.Gone != 0 || f.Kind != "d" || fid == now) continue;
    // Whether the move itself is allowed is left entirely to core::CanMove.
    if (!core::CanMove(doc, id, fid)) continue;
    folders.push_back({fid, pathOf(doc, fid)});
  }
  // Sorted by path string; stable_sort keeps the map's order among equal paths.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const DriveTarget& a, const DriveTarget& b) { return a.path < b.path; });
  out.insert(out.end(), folders.begin(), folders.end());
  return out;
}

}  // namespace app
