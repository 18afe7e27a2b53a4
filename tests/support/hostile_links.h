// What a hostile local user leaves on the way to a server's folder: a
// folder every user may write (mode 1777, as /tmp), a link of theirs
// (uid 65534) in it aimed at a folder only root may use, and that folder
// with a root-only file. Making a link of another user needs root.
#pragma once

#include <string>

namespace qrx::test {

constexpr unsigned kOtherUid = 65534;
constexpr char kRootOnly[] = "root only\n";

// Makes `dir` (and its parents) and gives it mode 1777; false on failure.
bool MakePublicFolder(const std::string& dir);
// Makes `dir` with mode 0700 holding a file `name` (0600) of kRootOnly.
bool MakeVault(const std::string& dir, const std::string& name);
// A symbolic link at `at` to `target`, owned by kOtherUid; false on failure.
bool PlantOthersLink(const std::string& at, const std::string& target);
// Swaps the folder `at` for another user's link to `target`: the folder
// keeps its contents under `at` + ".was". False on failure.
bool SwapForOthersLink(const std::string& at, const std::string& target);

}  // namespace qrx::test
