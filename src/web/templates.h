#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::web {

// Named mustache templates in one name space: "{{> name}}" includes another template of
// the set. Values are HTML-escaped unless written "{{{x}}}". Read-only once built.
class TemplateSet {
  public:
    // Parses the text; a parse error names the template.
    Status Add(std::string name, std::string text);
    bool Has(std::string_view name) const { return texts_.find(name) != texts_.end(); }
    std::size_t Size() const { return texts_.size(); }
    Result<std::string> Render(std::string_view name, const nlohmann::ordered_json& data) const;

  private:
    std::map<std::string, std::string, std::less<>> texts_;
};

// Every embedded ".html" file, named by its store name with the first "static/views/"
// removed; the first template that fails to parse is the error.
Result<std::shared_ptr<TemplateSet>> LoadTemplate();

// A page's data for its scripts, the one value a template writes unescaped, as
// <script type="application/json" id="page-data">{{{pageData}}}</script>: JSON with "<",
// ">", "&", U+2028 and U+2029 as \u escapes, so no value can end the script element.
std::string PageDataIsland(const nlohmann::ordered_json& data);

}  // namespace qvhub::web
