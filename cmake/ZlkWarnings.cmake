# Warnings every target of the project is built with; the tree stays at zero warnings.
add_library(zlk_warnings INTERFACE)
target_compile_options(zlk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
