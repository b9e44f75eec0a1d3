# Objective-C++ with GCC on GNUstep base, for the Objective-C interface and its tests.
#
#   zlk_objc_sources(<target> <sources...>)  compiles the .mm sources as Objective-C++ and links
#                                            the Objective-C runtime and Foundation
#
# ZLK_OBJC_FOUND tells whether the compiler has an Objective-C++ front end (gobjc++) and GNUstep
# base is installed (libgnustep-base-dev).
set(ZLK_OBJC_FOUND OFF)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=cc1objplus
  OUTPUT_VARIABLE zlk_cc1objplus OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_path(ZLK_GNUSTEP_INCLUDE_DIR Foundation/Foundation.h PATHS /usr/include/GNUstep /usr/local/include/GNUstep)
find_library(ZLK_GNUSTEP_BASE_LIBRARY gnustep-base)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND IS_ABSOLUTE "${zlk_cc1objplus}" AND EXISTS "${zlk_cc1objplus}"
   AND ZLK_GNUSTEP_INCLUDE_DIR AND ZLK_GNUSTEP_BASE_LIBRARY)
  set(ZLK_OBJC_FOUND ON)
  if(NOT TARGET zlk::gnustep_base)
    add_library(zlk::gnustep_base INTERFACE IMPORTED)
    # What gnustep-config --objc-flags gives, less its include of "." and its own warning choices.
    set_target_properties(zlk::gnustep_base PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS "GNUSTEP;GNUSTEP_BASE_LIBRARY=1;GNU_RUNTIME=1;_NATIVE_OBJC_EXCEPTIONS"
      INTERFACE_INCLUDE_DIRECTORIES "${ZLK_GNUSTEP_INCLUDE_DIR}"
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ZLK_GNUSTEP_INCLUDE_DIR}"
      # GCC's own libobjc sits in the compiler's directory, where the driver finds it by name.
      INTERFACE_LINK_LIBRARIES "${ZLK_GNUSTEP_BASE_LIBRARY};objc")
  endif()
endif()

function(zlk_objc_sources target)
  target_sources(${target} PRIVATE ${ARGN})
  # -fobjc-call-cxx-cdtors: C++ members of Objective-C objects are constructed and destroyed.
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX
    COMPILE_OPTIONS "-x;objective-c++;-fobjc-exceptions;-fobjc-call-cxx-cdtors;-fconstant-string-class=NSConstantString;-fno-strict-aliasing")
  target_link_libraries(${target} PRIVATE zlk::gnustep_base)
endfunction()
