# Builds the whole tree with one sanitizer: TX_SANITIZE=thread (ThreadSanitizer) or
# TX_SANITIZE=address (AddressSanitizer with UndefinedBehaviorSanitizer). Empty means none.
# scripts/sanitize configures a build directory of its own with this option.

include_guard(GLOBAL)

set(TX_SANITIZE "" CACHE STRING "Build with a sanitizer: empty, thread or address (ASan+UBSan)")
set_property(CACHE TX_SANITIZE PROPERTY STRINGS "" thread address)

if(TX_SANITIZE STREQUAL "")
    return()
endif()

if(TX_SANITIZE STREQUAL "thread")
    # ThreadSanitizer also wants position-independent programs, which the tree builds anyway.
    # Cap'n Proto's libraries are not instrumented; tests/tsan.supp says what that leaves.
    set(tx_sanitize_flags -fsanitize=thread)
elseif(TX_SANITIZE STREQUAL "address")
    # UBSan findings stop the test like ASan's do, instead of printing and going on.
    set(tx_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
else()
    message(FATAL_ERROR "TX_SANITIZE must be empty, thread or address, not '${TX_SANITIZE}'")
endif()

# The fuzz targets add ASan and libFuzzer themselves; ThreadSanitizer cannot be combined with
# them, and a second ASan build of them gains nothing.
if(TX_FUZZ)
    message(FATAL_ERROR "TX_SANITIZE and TX_FUZZ are separate builds; enable only one")
endif()

# -O1 keeps the instrumented tests fast enough while the stacks stay readable; it comes after
# the build type's own -O on the command line, so it is the one that counts.
add_compile_options(${tx_sanitize_flags} -O1 -g -fno-omit-frame-pointer)
add_link_options(${tx_sanitize_flags})
