# The one version number of the suite: the project's VERSION, given to every program through
# the generated header tx_version.h (target tx_version) and to the packages.

include_guard(GLOBAL)

set(TX_VERSION ${PROJECT_VERSION})
set(TX_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${TX_GENERATED_DIR}/tx_version.h CONTENT
"// Generated from the project's version; do not edit.
#pragma once

#define TX_VERSION \"${TX_VERSION}\"
")

add_library(tx_version INTERFACE)
target_include_directories(tx_version INTERFACE ${TX_GENERATED_DIR})
