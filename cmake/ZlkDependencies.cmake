# Third-party libraries, all from Debian 12 packages (see ./run for the package names).
find_package(Threads REQUIRED)
# The library links OpenCV's core and imgproc only (and dnn for the model runtime's fallback,
# cmake/ZlkModelRuntime.cmake): Debian's imgcodecs pulls GDAL, HDF5, GDCM and OpenEXR, and chooses
# its decoder by content. Tests and benchmarks use imgcodecs to write their fixtures.
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs)

# Pictures are decoded with the format libraries themselves (src/sys/coreimage): libjpeg-turbo
# (libjpeg62-turbo-dev), libpng (libpng-dev) and libwebp (libwebp-dev, no CMake config).
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZLK_WEBP REQUIRED IMPORTED_TARGET libwebp)
if(NOT TARGET zlk::webp)
  add_library(zlk::webp ALIAS PkgConfig::ZLK_WEBP)
endif()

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
