#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "relay/registry.h"
#include "web/engine.h"

namespace qvhub::relay::brserver {

// The registry's records, shared by the listener and the expiry sweep.
registry::Registry& Records();

// The registry's own router: request log, CORS, the token filter and the seven routes.
std::shared_ptr<web::Engine> InitRouter(registry::Registry& records);

void InitBrServer(std::stop_token stop);
bool StartBrServer(std::int64_t port);
bool StopBrServer();

}  // namespace qvhub::relay::brserver
