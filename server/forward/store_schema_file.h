// The central store's schema (store_schema.sql), compiled into the server so that the
// forwarder can create the tables in a store that has none. The definition is generated at
// build time (cmake/EmbedFiles.cmake).
#pragma once

#include <span>

#include "server/monitor/page_assets.h"

namespace pelmora {

// One file: "/store_schema.sql".
std::span<const PageAsset> StoreSchemaFiles();

}  // namespace pelmora
