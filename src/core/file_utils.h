#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::core {

// Folder of the running executable, without a trailing "/"; empty when unknown.
std::string GetExePath();

// -1 missing or unreadable, 0 directory, 1 anything else (links are followed).
int IsObjectAttribute(const std::string& path);

// Size in bytes; 0 for a directory, -1 when missing or unreadable.
std::int64_t GetFileAttr(const std::string& path);

// One decimal and a binary unit letter: "512", "1.5K", "1024.0K", "1.0M" ... "T", "E"
// (E follows T and stands for 2^50).
std::string FormatInterFileSize(std::int64_t size);

// A size text back to bytes: "10k" is 10240, "1E" 2^50, "2048" 2048 bytes. With a unit
// letter the number must lie in 0..1024 ("0~1024" otherwise).
Result<std::int64_t> FormatStrRetBytes(std::string_view text);

// Text after the last "."; "null" when there is none.
std::string GetNameExt(std::string_view name);

// Category code 0..9 of a file name by its extension (0 picture ... 9 other).
int GetFileType(std::string_view name);

// Disk-space text of the disk holding the path; "path is NULL" for an empty path.
std::string GetDirSize(const std::string& path);

// Where a file about to be deleted is kept: root/recycle/YYYYMMDDHH/<its folder>/<name>
// (local hour; ":" and "\" of the folder become "/", ".." never leads out), the folder
// created first (0700, as is root/recycle: what users deleted stays theirs). A name taken already in that hour gets "_1", "_2" ... before its
// extension, so a later copy never replaces an earlier one. A path without a name is an
// error.
Result<std::string> GetRecylePath(const std::string& root, const std::string& file);
Result<std::string> GetRecylePath(const std::string& root, const std::string& file,
                                  std::chrono::system_clock::time_point now);

// mkdir -p for the service's own temporary folders: every folder made is 0700.
Status MkdirPrivate(const std::string& path);

// Creates the file, or empties it.
Status CreateFile(const std::string& path);

// Copies a file's bytes and permission bits; the target is replaced as one step.
Status CopyFile(const std::string& source, const std::string& target);

// Copies a folder tree, entries in name order, links as links; the first error ends the
// copy and what was copied stays. A target inside the source is refused.
Status CopyDir(const std::string& source, const std::string& target);

// Decodes the text as a URL query component only when it holds an encoded "/" ("%2f").
Result<std::string> QueryUnescape(std::string_view text);

// The identifier in conf/qvhub.xml beside the executable (the last text of an element
// whose local name is "id").
Result<std::string> GetXmlID();
Result<std::string> GetXmlIDFrom(const std::string& file);

}  // namespace qvhub::core
