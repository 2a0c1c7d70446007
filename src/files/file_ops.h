#pragma once

// The changing operations of the file manager on absolute paths that passed the path
// gate: create, delete (through the recycle folder when asked), rename, move, copy and the
// execute-permission modes. Each answers a code and a text: 0 "success", else 1 and why.
// A test and the change it guards are one step wherever the kernel allows it (exclusive
// creation, rename without replace), so a racing request never loses an entry.

#include <string>
#include <string_view>

namespace qvhub::files::oper {

struct OpResult {
    int code = 0;
    std::string message = "success";
    bool operator==(const OpResult&) const = default;
};

OpResult CreateFolder(const std::string& path);
OpResult CreateFile(const std::string& path);

// Recycle switch and the temporary storage folder, as read from the live settings.
struct RecycleOptions {
    bool on = false;
    std::string tmpStorage;
};

// With the recycle switch on the object is first kept below tmpStorage/recycle (moved
// there on the same file system, copied otherwise, its times refreshed so the cleaner
// keeps it for the full period); a failure there deletes nothing.
OpResult DeleteObject(const std::string& path, const RecycleOptions& recycle);

// Whether a text may name an entry of a folder: no separator, no NUL.
bool IsOneElement(std::string_view name);

OpResult RenameObject(const std::string& path, const std::string& newName);
OpResult MoveObject(const std::string& folder, const std::string& source,
                    const std::string& destination);
OpResult CopyObject(const std::string& folder, const std::string& source,
                    const std::string& destination);

// Try n (from 1) of the name a copy gets when its target exists: "a-副本.txt",
// "a-副本(2).txt" for a file, "photos-副本", "photos-副本(2)" otherwise.
std::string CopyName(const std::string& destination, int n, bool isFile);

// "1" adds, "2" removes execute permission; "3" adds it and starts the file as a program
// (a failure to start is answered as a failure).
OpResult OperObjectExec(const std::string& path, std::string_view mode);

}  // namespace qvhub::files::oper
