// The delegate's defaults live here, so that its type information and virtual table are
// made once, inside the library, for every host.
#include "quorvel/QuorvelKestro.h"

namespace quorvel {

QuorvelKestroDelegate::~QuorvelKestroDelegate() = default;
void QuorvelKestroDelegate::quorvelKestroEventOccurred(QuorvelKestro*, const Value&) {}
void QuorvelKestroDelegate::quorvelKestroErrorOccurred(QuorvelKestro*, const Value&) {}

} // namespace quorvel
