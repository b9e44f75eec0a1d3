# Libraries of the model runtime and the model decryption (Debian 12 packages libssl-dev,
# libonnx-dev, libprotobuf-dev, libopencv-dev).
#
# The library does not link libcrypto: it opens libcrypto.so.3 when it first decrypts a model
# (src/resources/crypto_library.h), so starting a program that loads libzlk.so does not map it.
# OpenSSL's headers still give the functions' types (ZLK_OPENSSL_INCLUDE_DIRS); the host tool that
# encrypts the models and the tests link OpenSSL::Crypto as usual. dlopen is in the C library from
# glibc 2.34 on (Debian 12 has 2.36); ZLK_DL_LIBRARIES is libdl where it is not, so that no empty
# libdl.so.2 is loaded where it is.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
set(ZLK_OPENSSL_INCLUDE_DIRS ${OPENSSL_INCLUDE_DIR})
include(CheckSymbolExists)
check_symbol_exists(dlopen dlfcn.h ZLK_DLOPEN_IN_LIBC)
set(ZLK_DL_LIBRARIES "")
if(NOT ZLK_DLOPEN_IN_LIBC)
  set(ZLK_DL_LIBRARIES ${CMAKE_DL_LIBS})
endif()
find_package(Protobuf REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core dnn)

# The generated ONNX protobuf classes, and ONNX's own model checker (libonnx: operator schemas,
# graph order); the ONNX package's own CMake config also lists tools that Debian does not ship, so
# the libraries are found directly.
find_path(ZLK_ONNX_INCLUDE_DIR onnx/onnx_pb.h REQUIRED)
find_library(ZLK_ONNX_PROTO_LIBRARY onnx_proto REQUIRED)
find_library(ZLK_ONNX_LIBRARY onnx REQUIRED)
if(NOT TARGET zlk::onnx_proto)
  add_library(zlk::onnx_proto UNKNOWN IMPORTED GLOBAL)
  set_target_properties(zlk::onnx_proto PROPERTIES
    IMPORTED_LOCATION "${ZLK_ONNX_PROTO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZLK_ONNX_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ONNX_ML=1;ONNX_NAMESPACE=onnx"
    INTERFACE_LINK_LIBRARIES "protobuf::libprotobuf")
endif()
if(NOT TARGET zlk::onnx_checker)
  add_library(zlk::onnx_checker UNKNOWN IMPORTED GLOBAL)
  set_target_properties(zlk::onnx_checker PROPERTIES
    IMPORTED_LOCATION "${ZLK_ONNX_LIBRARY}"
    INTERFACE_LINK_LIBRARIES "zlk::onnx_proto")
endif()

# XNNPACK (Debian 12 libxnnpack-dev, with libpthreadpool-dev for the header it includes) runs the
# models whose operators it has. Neither package ships a CMake config or a .pc file; XNNPACK's shared
# library brings cpuinfo and pthreadpool along, but the model runtime calls pthreadpool itself.
find_path(ZLK_XNNPACK_INCLUDE_DIR xnnpack.h REQUIRED)
find_path(ZLK_PTHREADPOOL_INCLUDE_DIR pthreadpool.h REQUIRED)
find_library(ZLK_XNNPACK_LIBRARY XNNPACK REQUIRED)
find_library(ZLK_PTHREADPOOL_LIBRARY pthreadpool REQUIRED)
if(NOT TARGET zlk::xnnpack)
  add_library(zlk::pthreadpool UNKNOWN IMPORTED GLOBAL)
  set_target_properties(zlk::pthreadpool PROPERTIES
    IMPORTED_LOCATION "${ZLK_PTHREADPOOL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZLK_PTHREADPOOL_INCLUDE_DIR}")
  add_library(zlk::xnnpack UNKNOWN IMPORTED GLOBAL)
  set_target_properties(zlk::xnnpack PROPERTIES
    IMPORTED_LOCATION "${ZLK_XNNPACK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZLK_XNNPACK_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "zlk::pthreadpool")
endif()
