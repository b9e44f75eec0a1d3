# Third-party libraries, all from Debian 12 packages (see ./run for the package names).
find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs)

# libyuv ships neither a CMake config nor a pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
if(NOT TARGET zlk::libyuv)
  add_library(zlk::libyuv UNKNOWN IMPORTED)
  set_target_properties(zlk::libyuv PROPERTIES
    IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
endif()

# The Vulkan compute device: the loader (libvulkan-dev) and glslc, which compiles the GLSL compute
# shaders of the kernel library at build time. Without them the library has the CPU device only.
option(ZLK_VULKAN "Build the Vulkan compute device when the Vulkan loader and glslc are found" ON)
set(ZLK_HAVE_VULKAN OFF)
if(ZLK_VULKAN)
  find_package(Vulkan 1.2 QUIET COMPONENTS glslc)
  if(Vulkan_FOUND AND Vulkan_glslc_FOUND)
    set(ZLK_HAVE_VULKAN ON)
  else()
    message(STATUS "Vulkan loader or glslc not found: building without the Vulkan compute device")
  endif()
endif()
