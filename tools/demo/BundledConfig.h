#pragma once
// The sample configuration document (tools/demo/config.json), compiled in.
#include <string>

namespace kestro_demo {

/// The document's text; "@COLLECTION_HOST@" stands where the collection host goes.
std::string bundledConfiguration();

} // namespace kestro_demo
