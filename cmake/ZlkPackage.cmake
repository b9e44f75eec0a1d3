# Debian packages, one per install component (`./run package`: cpack -G DEB in the release build,
# which installs under /usr, so the plugin lands in the system's GStreamer folder and the library
# where the loader looks without an rpath).
#
#   libzlk<soversion>     libzlk.so                         (component runtime)
#   libzlk-dev            headers, CMake package, zlk.pc    (development)
#   gstreamer1.0-zlk      the zlkeffects plugin              (gstreamer)
#   obs-zlk               the OBS Studio filter module       (obs)
#   python3-zlk           the Python module                  (python)
#   zlkfx                 the command-line tool and its manual page (tool)
#   libzlk-objc<soversion>, libzlk-objc-dev   the Objective-C interface (objc, objc_development)
#   zlk-examples          the examples and the samples they read (examples)
#
# Each package carries the licences in /usr/share/doc/<package>/copyright. Run-time dependencies
# on system libraries come from dpkg-shlibdeps; those on libzlk are stated with the exact version.
include(GNUInstallDirs)

set(zlk_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(zlk_runtime_package libzlk${zlk_soversion})
set(zlk_objc_package libzlk-objc${zlk_soversion})
set(zlk_package_names
  runtime ${zlk_runtime_package}
  development libzlk-dev
  gstreamer gstreamer1.0-zlk
  obs obs-zlk
  python python3-zlk
  tool zlkfx
  objc ${zlk_objc_package}
  objc_development libzlk-objc-dev
  examples zlk-examples)

# The README, with the pictures and pages it links to, goes with the development files.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzlk-dev
  COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzlk-dev
  COMPONENT development)
# The examples as a tree of their own, laid out as in the source (examples/, and samples/ beside it),
# so that the commands of examples/README.md run from a copy of it. examples/CMakeLists.txt only
# builds them inside the library's own build and stays out.
set(zlk_examples_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/zlk-examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/README.md DESTINATION ${zlk_examples_doc}/examples COMPONENT examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/cpp ${PROJECT_SOURCE_DIR}/examples/objc
  DESTINATION ${zlk_examples_doc}/examples COMPONENT examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/python/blur_video.py DESTINATION ${zlk_examples_doc}/examples/python
  COMPONENT examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/gstreamer/virtual_camera.sh
  DESTINATION ${zlk_examples_doc}/examples/gstreamer COMPONENT examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples DESTINATION ${zlk_examples_doc} COMPONENT examples)

get_cmake_property(zlk_installed_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
while(zlk_package_names)
  list(POP_FRONT zlk_package_names component package)
  if(NOT component IN_LIST zlk_installed_components)
    continue()  # an integration that is not built here
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()
list(REMOVE_ITEM zlk_installed_components ${CPACK_COMPONENTS_ALL})
if(zlk_installed_components)
  message(FATAL_ERROR "install components with no package: ${zlk_installed_components}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zlk)
set(CPACK_PACKAGE_VENDOR "the zlk developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the zlk developers")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libzlk.so and libzlk_objc.so in the build tree; the packages that load them
# state their dependency on them below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/api ${PROJECT_BINARY_DIR}/src/platform/apple)
set(zlk_needs_runtime "${zlk_runtime_package} (= ${PROJECT_VERSION})")
# Each description: a synopsis line, then the long description.
set(zlk_description "real-time video effects")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${zlk_description} library
The zlk library (libzlk.so): give it video frames one at a time (BGRA, RGBA or NV12) and it
returns them with the effects applied: background blur, replacement or removal, background
denoise, skin beautification, colour correction (.cube tables, a reference picture or
automatic), smart zoom, low-light adjustment and sharpening. The networks it uses are inside it.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
# libzlk.so opens libcrypto.so.3 when it first decrypts a model instead of linking it, so
# dpkg-shlibdeps does not see it; CPack adds what dpkg-shlibdeps finds after this.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${zlk_needs_runtime}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${zlk_description} library - development files
The C++ headers of the zlk library, its CMake package (find_package(zlk) gives zlk::zlk) and its
pkg-config file (zlk.pc).")

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_DEPENDS "${zlk_needs_runtime}")
set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "${zlk_description} - GStreamer element
zlkeffects, a GStreamer video filter for raw video (BGRA, RGBA and NV12 as they are, I420, YUY2
and the other usual formats converted) that applies the zlk library's effects inside any pipeline,
for example from a camera to a v4l2loopback virtual camera.")

set(CPACK_DEBIAN_OBS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_OBS_PACKAGE_DEPENDS "${zlk_needs_runtime}")
set(CPACK_DEBIAN_OBS_PACKAGE_ENHANCES "obs-studio")
set(CPACK_DEBIAN_OBS_DESCRIPTION "${zlk_description} - OBS Studio filter
zlk-obs adds the filter named zlk effects to OBS Studio's camera and media sources: the zlk
library's effects on NV12, I420, BGRA and RGBA frames.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "${zlk_needs_runtime}, python3 (>= ${ZLK_PYTHON_VERSION}), python3 (<< ${ZLK_PYTHON_VERSION}.99), python3-numpy")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "${zlk_description} - Python 3 module
import zlk: the zlk library's effects on NumPy frames.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${zlk_needs_runtime}")
# zlkfx opens FFmpeg's device library (--camera) and SDL2 (--show) only when asked, and says which
# is missing; dpkg-shlibdeps does not see them, and files alone need neither.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "libavdevice59, libsdl2-2.0-0")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "${zlk_description} - command-line tool
zlkfx applies the zlk library's effects to photos, videos, directories of pictures and cameras.")

set(CPACK_DEBIAN_OBJC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_OBJC_PACKAGE_DEPENDS "${zlk_needs_runtime}")
set(CPACK_DEBIAN_OBJC_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_OBJC_DESCRIPTION "${zlk_description} library - Objective-C interface
libzlk_objc.so: the zlk library for Objective-C++ applications on GNUstep, with GL texture input
and output over EGL/GLES.")

set(CPACK_DEBIAN_OBJC_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_OBJC_DEVELOPMENT_PACKAGE_DEPENDS
  "libzlk-dev (= ${PROJECT_VERSION}), ${zlk_objc_package} (= ${PROJECT_VERSION}), libgnustep-base-dev")
set(CPACK_DEBIAN_OBJC_DEVELOPMENT_DESCRIPTION "${zlk_description} library - Objective-C development files
The Objective-C headers of the zlk library (zlk/ZOLTSDK.h, zlk/EAGLContext.h). Programs that
include them are compiled as Objective-C++ with GCC, which needs the package gobjc++.")
# Compilers are not dependencies of -dev packages; the description and this say what is needed.
set(CPACK_DEBIAN_OBJC_DEVELOPMENT_PACKAGE_SUGGESTS "gobjc++")

set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SUGGESTS "libzlk-dev, python3-zlk, gstreamer1.0-zlk, libzlk-objc-dev")
set(CPACK_DEBIAN_EXAMPLES_DESCRIPTION "${zlk_description} - examples
Small programs to copy from, in /usr/share/doc/zlk-examples/examples: a picture through background
blur or replacement in C++, a camera or clip blurred with OpenCV in Python, a GStreamer virtual
camera (virtual_camera.sh) and an Objective-C program, with the sample portrait, clip, colour table
and background they read in /usr/share/doc/zlk-examples/samples.")

include(CPack)
