# Warnings every target of the project is built with; the tree stays at zero warnings.
add_library(zlk_warnings INTERFACE)
target_compile_options(zlk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)

# The default preset (and so `./run test` and CI) turns warnings into errors, so none can land.
option(ZLK_WERROR "Treat warnings as errors" OFF)
if(ZLK_WERROR)
  target_compile_options(zlk_warnings INTERFACE -Werror)
endif()
