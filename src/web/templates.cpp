#include "web/templates.h"

#include <kainjow/mustache.hpp>

#include "web/assets.h"

namespace qvhub::web {
namespace {

namespace km = kainjow::mustache;

km::data ToData(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object: {
            km::data d{km::data::type::object};
            for (const auto& [key, value] : v.items())
                d.set(key, ToData(value));
            return d;
        }
        case nlohmann::ordered_json::value_t::array: {
            km::data d{km::data::type::list};
            for (const auto& item : v)
                d.push_back(ToData(item));
            return d;
        }
        case nlohmann::ordered_json::value_t::string:
            return km::data{v.get<std::string>()};
        case nlohmann::ordered_json::value_t::boolean:
            return km::data{v.get<bool>()};
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded:
            return km::data{false};
        default:
            return km::data{v.dump()};
    }
}

// Looks partials up in the template set; values as the plain context does.
class SetContext : public km::basic_context<std::string> {
  public:
    SetContext(const km::data* data, const std::map<std::string, std::string, std::less<>>& texts)
        : inner_(data), texts_(texts) {}

    void push(const km::data* data) override { inner_.push(data); }
    void pop() override { inner_.pop(); }
    const km::data* get(const std::string& name) const override { return inner_.get(name); }
    const km::data* get_partial(const std::string& name) const override {
        // Bounded so that templates including each other in a cycle end.
        if (++expansions_ > kMaxExpansions) return nullptr;
        auto it = partials_.find(name);
        if (it != partials_.end()) return &it->second;
        auto t = texts_.find(name);
        if (t == texts_.end()) return inner_.get_partial(name);
        return &partials_.emplace(name, km::data{t->second}).first->second;
    }

  private:
    static constexpr int kMaxExpansions = 1000;
    km::context<std::string> inner_;
    const std::map<std::string, std::string, std::less<>>& texts_;
    mutable std::map<std::string, km::data> partials_;
    mutable int expansions_ = 0;
};

}  // namespace

Status TemplateSet::Add(std::string name, std::string text) {
    km::mustache parsed{text};
    if (!parsed.is_valid()) return Fail("template: {}: {}", name, parsed.error_message());
    texts_[std::move(name)] = std::move(text);
    return {};
}

Result<std::string> TemplateSet::Render(std::string_view name,
                                        const nlohmann::ordered_json& data) const {
    auto it = texts_.find(name);
    if (it == texts_.end()) return Fail("html/template: {:?} is undefined", name);
    km::mustache tmpl{it->second};
    const km::data values = ToData(data);
    SetContext ctx(&values, texts_);
    std::string out = tmpl.render(ctx);
    if (!tmpl.is_valid()) return Fail("template: {}: {}", name, tmpl.error_message());
    return out;
}

Result<std::shared_ptr<TemplateSet>> LoadTemplate() {
    auto set = std::make_shared<TemplateSet>();
    for (const auto& f : asset::StoredFiles()) {
        if (!f.name.ends_with(".html")) continue;
        auto bytes = asset::Asset(f.name);
        if (!bytes) continue;
        std::string name(f.name);
        if (auto pos = name.find("static/views/"); pos != std::string::npos)
            name.erase(pos, std::string_view("static/views/").size());
        if (auto s = set->Add(std::move(name), std::move(*bytes)); !s)
            return std::unexpected(s.error());
    }
    return set;
}

std::string PageDataIsland(const nlohmann::ordered_json& data) {
    const std::string text =
        data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '<') {
            out += "\\u003c";
        } else if (ch == '>') {
            out += "\\u003e";
        } else if (ch == '&') {
            out += "\\u0026";
        } else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qvhub::web
