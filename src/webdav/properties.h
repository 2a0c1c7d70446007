#pragma once

// Live WebDAV properties computed from the file: type, size, times, content type,
// entity tag and lock support. No dead property is kept; PROPPATCH may only set
// DAV:getlastmodified to Unix seconds.

#include <string>
#include <string_view>
#include <vector>

#include "webdav/file_system.h"
#include "webdav/property.h"

namespace qvhub::webdav {

// The values of the named properties: a group "200" and a group "404".
FsResult<std::vector<Propstat>> Props(FileSystem& fs, std::string_view name,
                                      const std::vector<XmlName>& names,
                                      std::string_view requestPath, std::string_view label);
FsResult<std::vector<XmlName>> Propnames(FileSystem& fs, std::string_view name);
FsResult<std::vector<Propstat>> Allprop(FileSystem& fs, std::string_view name,
                                        const std::vector<XmlName>& include,
                                        std::string_view requestPath, std::string_view label);
// The same for an object whose information a folder walk has already looked up: no
// second open per entry of a large listing.
FsResult<std::vector<Propstat>> PropsOfInfo(FileSystem& fs, std::string_view name,
                                            const FileInfo& info, const std::vector<XmlName>& names,
                                            std::string_view requestPath, std::string_view label);
FsResult<std::vector<Propstat>> AllpropOfInfo(FileSystem& fs, std::string_view name,
                                              const FileInfo& info,
                                              std::string_view requestPath, std::string_view label);
FsResult<std::vector<Propstat>> Patch(FileSystem& fs, std::string_view name,
                                      const std::vector<Proppatch>& patches);

FsResult<std::string> FindETag(FileSystem& fs, std::string_view name, const FileInfo& info);
FsResult<std::string> FindContentType(FileSystem& fs, std::string_view name,
                                      const FileInfo& info);

// Media type by extension: our table, then /etc/mime.types; empty when unknown.
std::string TypeByExtension(std::string_view name);
// The type of content from its first bytes (up to 512).
std::string SniffContentType(std::string_view head);

std::string EscapeXML(std::string_view text);

}  // namespace qvhub::webdav
