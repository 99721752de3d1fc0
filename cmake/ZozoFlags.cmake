# Compile flags shared by all of the system's code. Renders must be bit-identical between runs, instances,
# block sizes and builds on one machine: no fast-math, no contraction into fused multiply-adds, and a
# portable x86-64 baseline instead of the build machine's own instruction set.
add_library(zozo_flags INTERFACE)
target_compile_options(zozo_flags INTERFACE -ffp-contract=off -fno-fast-math)
target_compile_features(zozo_flags INTERFACE cxx_std_17)

if(ZOZO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(ZOZO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# Warnings of the system's own targets; CI builds make them errors (ZOZO_WERROR=ON).
option(ZOZO_WERROR "Treat warnings in the system's code as errors" OFF)
set(ZOZO_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(ZOZO_WERROR)
    list(APPEND ZOZO_WARNINGS -Werror)
endif()
