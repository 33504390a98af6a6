// The query search in web content: web areas are not walked but asked for the elements that
// match the query, which are attached with the chain of ancestors that joins them to the tree,
// with small subtrees around them when the agent asked for context.
#pragma once

#include <deque>
#include <vector>

#include "error.h"
#include "macos/ax/pass.h"

namespace macos::ax {

// One search round over the web areas collected since the previous round. The children of the
// areas that cannot be searched are queued so that the walk goes on into them. False when the
// walk must stop.
Result<bool> search(Pass& pass, const std::vector<NodeId>& areas, const Scope::Query& query,
                    std::deque<Queued>& queue);

// Puts each node at the position it has in its parent's recorded children list (stable; nodes
// attached in no list last), ahead of the depth-first assembly.
void order_for_query(Pass& pass);

}  // namespace macos::ax
