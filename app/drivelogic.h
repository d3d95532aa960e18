#pragma once
// The widget-free half of the drive page: what a row and the details say, what
// a recursive delete removes, where an entry may be moved and where "up" leads.
// Pure functions over the state document, tested without a display.
#include <cstdint>
#include <string>
#include <vector>

#include "core/statedoc.h"

namespace app {

// The row texts of a drive entry: "📁 name" with no second line, or
// "📄 name" with the plain size.
struct DriveRowText {
  std::string first, second;
  bool folder = false;
};
DriveRowText driveRowText(const core::DriveEntry& e);

// The live entry under id, if there is one.
const core::DriveEntry* liveDriveEntry(const core::StateDoc& doc, const std::string& id);

// The folder one level above folder parent: the parent of that folder as the
// list shows it, empty at (and directly below) the top level.
std::string driveUpOf(const core::StateDoc& doc, const std::string& parent);

// The details of a live entry: name, sizes, type and path of a file; the
// number of entries and the path of a folder.
std::string driveDetails(const core::StateDoc& doc, const core::DriveEntry& e);

// What deleting entry id removes: the entry and, for a folder, everything
// below it, as paths relative to the entry's folder, children before their
// folder (the order they are buried in).
struct DrivePlan {
  std::vector<std::string> paths;
  std::int64_t files = 0, folders = 0;
  std::int64_t bytes = 0;  // plain sizes of the files
};
DrivePlan drivePlanOf(const core::StateDoc& doc, const std::string& id);
// "2 Dateien und 1 Ordner, zusammen 1.2 MiB"
std::string drivePlanSummary(const DrivePlan& p);

// A folder an entry may be moved into: its id (empty for the top level) and
// its path ("/" for the top level, else "/a / b").
struct DriveTarget {
  std::string id, path;
};
// Every folder entry id may move into, the top level first, then by path;
// the folder it is in now is left out.
std::vector<DriveTarget> driveMoveTargets(const core::StateDoc& doc, const std::string& id);

}  // namespace app
