// Handler modules register their routes as the program starts; the fuzzer calls the
// parsers itself, so registering does nothing here.
#include "web/handlers.h"

namespace qvhub::web {
HandlerRegistrar::HandlerRegistrar(std::string_view, Handler) {}
}  // namespace qvhub::web
