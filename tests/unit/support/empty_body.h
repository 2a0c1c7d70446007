#pragma once

// A request body with nothing in it, for handlers run without a connection.

#include "web/context.h"

namespace qvhub::test {

class EmptyBody : public web::BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

}  // namespace qvhub::test
