#pragma once

// The name search of the file manager: a depth-first walk below one folder that collects
// the entries whose names contain a keyword, up to a hit limit, as listing rows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/listing.h"

namespace qvhub::files {

struct SearchOptions {
    // The hit limit, asked again at every hit (a changed setting counts from the next).
    std::function<int()> maxHits = [] { return 100; };
    // Bounds on the work of one search; reaching one ends it as incomplete.
    std::int64_t maxEntries = 2'000'000;
    std::chrono::milliseconds maxTime{30'000};
};

struct SearchResult {
    int code = 0;  // 0 complete, 1 stopped (hit limit or a bound), -1 no path
    std::string message = "success";
    std::vector<FileInfo> rows;
};

// FindFiles: path is a folder that passed the path gate (cleaned, absolute). The folder
// comes first, then everything below it depth first, names of a folder in byte order;
// links to folders are listed but not entered, nor are pseudo file systems (/proc, /sys,
// /dev ...). Unreadable folders are skipped whole. The match is a byte-wise substring
// of the name; hidden names count like all others.
SearchResult FindFiles(const std::string& path, std::string_view keyword,
                       const SearchOptions& options = {});

// The bounds of a search as set in conf/service.json ("fileSearch": {"maxEntries": n,
// "maxMillis": ms}); defaults where missing.
SearchOptions SearchBounds();

}  // namespace qvhub::files
