#pragma once

// WebDAV properties as plain values, shared by the property code and the XML bodies.

#include <string>
#include <vector>

namespace qvhub::webdav {

inline constexpr const char* kDavNs = "DAV:";

struct XmlName {
    std::string space;
    std::string local;
    bool operator==(const XmlName&) const = default;
    auto operator<=>(const XmlName&) const = default;
};

struct Property {
    XmlName name;
    std::string lang;
    std::string innerXML;  // raw XML; empty when only the name is meant
    bool operator==(const Property&) const = default;
};

struct Proppatch {
    bool remove = false;
    std::vector<Property> props;
    bool operator==(const Proppatch&) const = default;
};

struct Propstat {
    std::vector<Property> props;
    int status = 0;
    std::string xmlError;  // raw XML inside an error element, or empty
    std::string responseDescription;
};

}  // namespace qvhub::webdav
