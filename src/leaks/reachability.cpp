// Reachability of the live blocks (see reachability.hpp). Until the scan is in place every live
// block counts as directly lost, which is what the exit gate has always reported.
#include "leaks/reachability.hpp"

namespace qv::detail {

bool classify_reachability(LiveBlock *blocks, size_t count) {
    for (size_t at = 0; at < count; ++at) {
        blocks[at].reach = Reach::direct;
    }
    return true;
}

void note_thread() {}

} // namespace qv::detail
