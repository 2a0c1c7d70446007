#include "web/assets.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_map>

namespace qvhub::web::asset {
namespace {

std::string Slashes(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

const std::unordered_map<std::string_view, const StoredFile*>& NameIndex() {
    static const auto index = [] {
        std::unordered_map<std::string_view, const StoredFile*> m;
        for (const auto& f : StoredFiles())
            m.emplace(f.name, &f);
        return m;
    }();
    return index;
}

}  // namespace

const AssetTree& Tree() {
    static const AssetTree tree = [] {
        AssetTree root;
        for (const auto& f : StoredFiles()) {
            AssetTree* node = &root;
            std::string_view rest = f.name;
            while (true) {
                auto slash = rest.find('/');
                auto piece = std::string(rest.substr(0, slash));
                node = &node->Children[piece];
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            node->Func = f.accessor;
        }
        return root;
    }();
    return tree;
}

Result<std::string> DecompressAsset(std::span<const unsigned char> gz, std::string_view name) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("read {:?}: {}", name, "gzip: init");
    std::string out;
    zs.next_in = const_cast<unsigned char*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    char buf[64 * 1024];
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<unsigned char*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    const bool headerBad = zs.total_out == 0 && rc == Z_DATA_ERROR && zs.total_in < 10;
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) return out;
    if (headerBad || gz.size() < 10) return Fail("read {:?}: {}", name, "gzip: invalid header");
    if (rc == Z_BUF_ERROR) return Fail("read {:?}: {}", name, "unexpected EOF");
    return Fail("read {:?}: {}", name, zs.msg ? zs.msg : "gzip: invalid data");
}

Result<AssetRecord> ReadStored(const StoredFile& file) {
    auto bytes = DecompressAsset(file.gz, file.name);
    if (!bytes) return std::unexpected(bytes.error());
    return AssetRecord{std::move(*bytes), file.Info()};
}

const StoredFile* FindStored(std::string_view name) {
    const auto& index = NameIndex();
    auto it = index.find(Slashes(name));
    return it == index.end() ? nullptr : it->second;
}

Result<std::string> Asset(std::string_view name) {
    const StoredFile* f = FindStored(name);
    if (!f) return Fail("Asset {} not found", name);
    auto rec = f->accessor();
    if (!rec) return Fail("Asset {} can't read by error: {}", name, rec.error());
    return std::move(rec->bytes);
}

Result<StoredFileInfo> AssetInfo(std::string_view name) {
    const StoredFile* f = FindStored(name);
    if (!f) return Fail("AssetInfo {} not found", name);
    auto rec = f->accessor();
    if (!rec) return Fail("AssetInfo {} can't read by error: {}", name, rec.error());
    return std::move(rec->info);
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
    const AssetTree* node = &Tree();
    if (!name.empty()) {
        std::string_view rest;
        const std::string path = Slashes(name);
        rest = path;
        while (true) {
            auto slash = rest.find('/');
            auto it = node->Children.find(rest.substr(0, slash));
            if (it == node->Children.end()) return Fail("Asset {} not found", name);
            node = &it->second;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    if (node->Func) return Fail("Asset {} not found", name);
    std::vector<std::string> out;
    out.reserve(node->Children.size());
    for (const auto& [child, _] : node->Children)
        out.push_back(child);
    return out;
}

}  // namespace qvhub::web::asset
