// The providers register with the dynamic DNS loop as the program starts; the fuzzer
// drives their clients itself, so registering does nothing here.
#include "ddns/frame.h"

namespace qvhub::ddns {
void RegisterProvider(ProviderLoopTarget&) {}
}  // namespace qvhub::ddns
