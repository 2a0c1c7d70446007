// Drives the peer sync client from the command line for the system tests:
//   sync_client_probe ADDR USER DIGEST [stat P | readdir P | mkdir P | remove P | upload P LOCAL]
// Prints the NewClient reason on the first line, then the operation's outcome as JSON.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sync/peer_client.h"

using namespace qvhub::sync::gohttp;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ADDR USER DIGEST [OP PATH [LOCAL]]\n", argv[0]);
        return 2;
    }
    auto [client, reason] = NewClient(argv[1], argv[2], argv[3]);
    std::printf("%s\n", nlohmann::json(reason).dump().c_str());
    if (!client || argc < 6) return 0;
    const std::string op = argv[4], path = argv[5];
    nlohmann::json out;
    auto fileJson = [](const File& f) {
        return nlohmann::json{{"name", f.Name()},
                              {"size", f.Size()},
                              {"isDir", f.IsDir()},
                              {"mode", f.Mode()},
                              {"modTime", std::chrono::duration_cast<std::chrono::seconds>(
                                              f.ModTime().time_since_epoch())
                                              .count()}};
    };
    if (op == "stat") {
        auto r = client->Stat(path);
        out = r ? nlohmann::json{{"ok", fileJson(*r)}} : nlohmann::json{{"err", r.error().message}};
    } else if (op == "readdir") {
        auto r = client->ReadDir(path);
        if (r) {
            out["ok"] = nlohmann::json::array();
            for (const auto& f : *r) out["ok"].push_back(fileJson(f));
        } else {
            out["err"] = r.error().message;
        }
    } else {
        qvhub::Status s;
        if (op == "mkdir") s = client->MkdirAll(path);
        else if (op == "remove") s = client->RemoveAll(path);
        else if (op == "upload" && argc > 6) s = client->UploadFile(path, argv[6]);
        else return 2;
        out = s ? nlohmann::json{{"ok", true}} : nlohmann::json{{"err", s.error().message}};
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
